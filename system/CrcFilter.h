// CrcFilter: between the radio packet layer and active messages; drops radio
// records whose checksum failed.
#pragma once

#include "system/AM.h"

namespace CrcFilter {

KES_MsgPtr LowerReceive_receive(KES_MsgPtr msg);

}  // namespace CrcFilter
