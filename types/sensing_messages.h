// The sensing messages' formats, as the shipped sensing image sends them and
// the front ends read them: the kind byte that opens a reading's payload and
// a flooded command's, and a reading's payload length. They belong to the
// messages, not to an image: any image may send them, and lumetra reads them
// whichever image ran.
#pragma once

#include <cstdint>

constexpr uint8_t QUORL_TYPE_SENSORREADING = 0;
constexpr uint8_t QUORL_TYPE_ROOTBEACON = 1;
constexpr uint8_t QUORL_TYPE_SETRATE = 2;
constexpr uint8_t QUORL_TYPE_SLEEP = 3;
constexpr uint8_t QUORL_TYPE_WAKEUP = 4;
constexpr uint8_t QUORL_TYPE_FOCUS = 5;
constexpr uint8_t QUORL_TYPE_UNFOCUS = 6;
constexpr uint16_t QUORL_MSG_LENGTH = 7;  // payload bytes of a reading
