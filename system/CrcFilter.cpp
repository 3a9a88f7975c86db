/*
 * Passes a radio record whose crc field is nonzero up to active messages; otherwise returns the
 * same buffer, undelivered, for reuse.
 */
#include "system/CrcFilter.h"

#include "platform/pc/kernel/dbg.h"
#include "system/AMPromiscuous.h"

namespace CrcFilter {

KES_MsgPtr LowerReceive_receive(KES_MsgPtr msg) {
  if (msg->crc != 0) {
    dbg(DBG_CRC, "CrcFilter: Packet passed CRC, signaling.\n");
    return AMPromiscuous::RadioReceive_receive(msg);
  }
  dbg(DBG_CRC, "CrcFilter: Packet failed CRC.\n");
  return msg;
}

}  // namespace CrcFilter
