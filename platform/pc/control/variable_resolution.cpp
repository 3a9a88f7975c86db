#include "platform/pc/control/variable_resolution.h"

#include <algorithm>
#include <cstring>

#include "QuorlM.h"
#include "lib/Broadcast/BcastM.h"
#include "lib/Queue/QueuedSendM.h"
#include "lib/Route/MultiHopEngineM.h"
#include "lib/Route/MultiHopLEPSM.h"
#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/hardware/HPLClock.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/hardware/LedsM.h"
#include "platform/pc/radio/RadioTimingC.h"
#include "platform/pc/radio/SpiByteFifoC.h"
#include "sensorboards/korusb/PhotoTempM.h"
#include "system/ADCM.h"
#include "system/AMPromiscuous.h"
#include "system/RandomLFSR.h"
#include "system/SecDedEncoding.h"
#include "system/TimerM.h"

namespace {

enum class Kind {
  Plain,        // the bytes as they are
  MsgRef,       // one reference to a record
  MsgRefs,      // an array of references to records
  EventRef,     // one reference to an event
  QueueEntries  // the send queue's entries, each holding a reference
};

struct Variable {
  const char* name;
  const unsigned char* base;  // the component's array of per-mote records
  size_t stride;              // bytes of one per-mote record
  size_t offset;              // of the variable within the record
  size_t size;                // bytes of one element as the front end sees it
  Kind kind;
};

constexpr int kLocationShift = 20;
constexpr uint32_t kLocationMask = (1u << kLocationShift) - 1;
constexpr size_t kQueueEntryImage = 12;  // address 2, length, id, xmit_count, filler 3, reference 4

#define VAR(comp, field, bytes)                                                                   \
  Variable {                                                                                      \
    #comp "$" #field, reinterpret_cast<const unsigned char*>(comp::vars), sizeof(comp::Vars),     \
        offsetof(comp::Vars, field), bytes, Kind::Plain                                           \
  }
#define REF(comp, field, bytes, kind)                                                             \
  Variable {                                                                                      \
    #comp "$" #field, reinterpret_cast<const unsigned char*>(comp::vars), sizeof(comp::Vars),     \
        offsetof(comp::Vars, field), bytes, kind                                                  \
  }

const Variable kVariables[] = {
    VAR(QuorlM, sleeping, 1), VAR(QuorlM, focused, 1), VAR(QuorlM, rebroadcast_adc_packet, 1),
    VAR(QuorlM, gMsgBuffer, 44), VAR(QuorlM, gSensorData, 2), VAR(QuorlM, gfSendBusy, 1),
    VAR(QuorlM, timer_rate, 4), VAR(QuorlM, timer_ticks, 4),
    VAR(TimerM, mState, 4), VAR(TimerM, setIntervalFlag, 1), VAR(TimerM, mScale, 1), VAR(TimerM, mInterval, 1),
    VAR(TimerM, queue_head, 1), VAR(TimerM, queue_tail, 1), VAR(TimerM, queue_size, 1), VAR(TimerM, queue, 4),
    VAR(TimerM, interval_outstanding, 2), VAR(TimerM, mTimerList, 48),
    VAR(HPLClock, set_flag, 1), VAR(HPLClock, mscale, 1), VAR(HPLClock, nextScale, 1), VAR(HPLClock, minterval, 1),
    VAR(LedsM, ledsOn, 1),
    VAR(PhotoTempM, hardwareStatus, 4), VAR(PhotoTempM, photoSensor, 4), VAR(PhotoTempM, tempSensor, 4),
    VAR(PhotoTempM, waitingForSample, 1),
    VAR(ADCM, ReqPort, 2), VAR(ADCM, ReqVector, 2), VAR(ADCM, ContReqMask, 2),
    VAR(RandomLFSR, shiftReg, 2), VAR(RandomLFSR, initSeed, 2), VAR(RandomLFSR, mask, 2),
    VAR(AMPromiscuous, state, 1), REF(AMPromiscuous, buffer, 4, Kind::MsgRef), VAR(AMPromiscuous, lastCount, 2),
    VAR(AMPromiscuous, counter, 2), VAR(AMPromiscuous, promiscuous_mode, 1), VAR(AMPromiscuous, crc_check, 1),
    VAR(KoruHighSpeedRadioM, state, 1), VAR(KoruHighSpeedRadioM, send_state, 1),
    VAR(KoruHighSpeedRadioM, tx_count, 1), VAR(KoruHighSpeedRadioM, calc_crc, 2),
    VAR(KoruHighSpeedRadioM, ack_count, 1), VAR(KoruHighSpeedRadioM, rec_count, 1),
    VAR(KoruHighSpeedRadioM, buffer, 44), REF(KoruHighSpeedRadioM, rec_ptr, 4, Kind::MsgRef),
    REF(KoruHighSpeedRadioM, send_ptr, 4, Kind::MsgRef), VAR(KoruHighSpeedRadioM, rx_count, 1),
    VAR(KoruHighSpeedRadioM, msg_length, 1), VAR(KoruHighSpeedRadioM, buf_head, 1),
    VAR(KoruHighSpeedRadioM, buf_end, 1), VAR(KoruHighSpeedRadioM, encoded_buffer, 4),
    VAR(KoruHighSpeedRadioM, enc_count, 1),
    VAR(SecDedEncoding, data1, 1), VAR(SecDedEncoding, data2, 1), VAR(SecDedEncoding, data3, 1),
    VAR(SecDedEncoding, state, 1),
    Variable{"channelMonEvents", reinterpret_cast<const unsigned char*>(ChannelMonC::events),
             sizeof(ChannelMonC::Events), offsetof(ChannelMonC::Events, channelMonEvents), 4, Kind::EventRef},
    VAR(ChannelMonC, CM_search, 4), VAR(ChannelMonC, CM_state, 1), VAR(ChannelMonC, CM_lastBit, 1),
    VAR(ChannelMonC, CM_startSymBits, 1), VAR(ChannelMonC, CM_waiting, 2),
    Variable{"radioTimingEvents", reinterpret_cast<const unsigned char*>(RadioTimingC::events),
             sizeof(RadioTimingC::Events), offsetof(RadioTimingC::Events, radioTimingEvents), 4, Kind::EventRef},
    VAR(SpiByteFifoC, nextByte, 1), VAR(SpiByteFifoC, state, 1), VAR(SpiByteFifoC, spdr, 1),
    VAR(SpiByteFifoC, radioState, 1),
    VAR(BcastM, BcastSeqno, 2), VAR(BcastM, FwdBuffer, 176), VAR(BcastM, iFwdBufHead, 1),
    VAR(BcastM, iFwdBufTail, 1),
    REF(QueuedSendM, msgqueue, 384, Kind::QueueEntries), VAR(QueuedSendM, enqueue_next, 2),
    VAR(QueuedSendM, dequeue_next, 2), VAR(QueuedSendM, retransmit, 1), VAR(QueuedSendM, fQueueIdle, 1),
    VAR(MultiHopEngineM, FwdBuffers, 704), REF(MultiHopEngineM, FwdBufList, 64, Kind::MsgRefs),
    VAR(MultiHopEngineM, iFwdBufHead, 1), VAR(MultiHopEngineM, iFwdBufTail, 1),
    VAR(MultiHopLEPSM, routeMsg, 44), VAR(MultiHopLEPSM, gfSendRouteBusy, 1), VAR(MultiHopLEPSM, BaseStation, 16),
    VAR(MultiHopLEPSM, NeighborTbl, 256), REF(MultiHopLEPSM, gpCurrentParent, 4, Kind::MsgRef),
    VAR(MultiHopLEPSM, gbCurrentHopCount, 1), VAR(MultiHopLEPSM, gCurrentSeqNo, 2),
    VAR(MultiHopLEPSM, gwEstTicks, 2), VAR(MultiHopLEPSM, gUpdateInterval, 4),
};
constexpr size_t kVariableCount = sizeof kVariables / sizeof kVariables[0];
static_assert(kVariableCount == 91);

#undef VAR
#undef REF

uint32_t location(size_t index, int mote, size_t byte) {
  return (static_cast<uint32_t>(index + 1) << kLocationShift) |
         static_cast<uint32_t>(static_cast<size_t>(mote) * kVariables[index].size + byte);
}

const unsigned char* element_address(const Variable& v, int mote) {
  return v.base + v.stride * static_cast<size_t>(mote) + v.offset;
}

// The location of the byte `p` points to, when it lies in a plain variable
// of the table; 0 otherwise.
uint32_t location_of(const void* p) {
  if (p == nullptr) return 0;
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < kVariableCount; ++i) {
    const Variable& v = kVariables[i];
    if (v.kind != Kind::Plain || b < v.base + v.offset) continue;
    const size_t from_first = static_cast<size_t>(b - (v.base + v.offset));
    const size_t mote = from_first / v.stride;
    const size_t within = from_first % v.stride;
    if (mote < KESNODES && within < v.size) return location(i, static_cast<int>(mote), within);
  }
  return 0;
}

void put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T read_field(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The element image of `mote` as the front end sees it.
void element_image(const Variable& v, int mote, uint8_t* out) {
  const unsigned char* at = element_address(v, mote);
  switch (v.kind) {
    case Kind::Plain:
      std::memcpy(out, at, v.size);
      break;
    case Kind::MsgRef:
      put32(out, location_of(read_field<const void*>(at)));
      break;
    case Kind::MsgRefs:
      for (size_t i = 0; i < v.size / 4; ++i) put32(out + 4 * i, location_of(read_field<const void*>(at + i * sizeof(void*))));
      break;
    case Kind::EventRef: {
      const auto* e = read_field<const event_t*>(at);
      put32(out, e != nullptr ? e->serial + 1 : 0);
      break;
    }
    case Kind::QueueEntries:
      for (size_t i = 0; i < v.size / kQueueEntryImage; ++i) {
        const auto& entry = reinterpret_cast<const QueuedSendM::_msgq_entry*>(at)[i];
        uint8_t* o = out + i * kQueueEntryImage;
        o[0] = static_cast<uint8_t>(entry.address);
        o[1] = static_cast<uint8_t>(entry.address >> 8);
        o[2] = entry.length;
        o[3] = entry.id;
        o[4] = entry.xmit_count;
        o[5] = o[6] = o[7] = 0;
        put32(o + 8, location_of(entry.pMsg));
      }
      break;
  }
}

}  // namespace

int orlo_variable_resolve(int mote, const char* varname, uint32_t* addr, uint32_t* size) {
  if (mote < 0 || mote >= KESNODES) return -1;
  for (size_t i = 0; i < kVariableCount; ++i) {
    if (std::strcmp(kVariables[i].name, varname) != 0) continue;
    *addr = location(i, mote, 0);
    *size = static_cast<uint32_t>(kVariables[i].size);
    return 0;
  }
  return -1;
}

uint32_t orlo_variable_read(uint32_t addr, uint8_t length, uint8_t value[256]) {
  const uint32_t n = length == 0 ? 256 : length;
  const uint32_t index_plus_one = addr >> kLocationShift;
  if (index_plus_one == 0 || index_plus_one > kVariableCount) return 0;
  const Variable& v = kVariables[index_plus_one - 1];
  const uint32_t rel = addr & kLocationMask;
  const size_t mote = rel / v.size;
  const size_t byte = rel % v.size;
  if (mote >= KESNODES) return 0;
  uint8_t image[1024];
  element_image(v, static_cast<int>(mote), image);
  const auto count = static_cast<uint32_t>(std::min<size_t>(n, v.size - byte));
  std::memcpy(value, image + byte, count);
  return count;
}

size_t orlo_variable_count() { return kVariableCount; }
const char* orlo_variable_name(size_t index) { return index < kVariableCount ? kVariables[index].name : nullptr; }
