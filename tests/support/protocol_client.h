// The front-end side of the control protocol, for end-to-end tests: building
// commands, waiting for acknowledgements and replies, reading events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/AM.h"
#include "tests/support/run_varnel.h"

// A command message: the 14-byte header and `len` payload bytes.
std::vector<uint8_t> command(uint16_t type, uint16_t mote, int64_t time, const void* payload = nullptr,
                             size_t len = 0);
bool send_command(FrontEnd& fe, const std::vector<uint8_t>& c);
// Reads one acknowledgement byte.
bool got_ack(FrontEnd& fe, double timeout_s = 5);
// Sends a command, reads its acknowledgement and, when `reply` is given, the
// reply (acknowledging it).
bool query(FrontEnd& fe, const std::vector<uint8_t>& c, std::vector<uint8_t>* reply = nullptr);
// Reads and acknowledges events until the connection ends.
std::vector<std::vector<uint8_t>> drain(FrontEnd& fe, double timeout_s = 20);
// The text of a debug event (empty for other events).
std::string debug_text(const std::vector<uint8_t>& event);
// The packet record of a radio or serial packet event.
KES_Msg record_of(const std::vector<uint8_t>& event);
// How often `what` occurs in `text`.
int count_of(const std::string& text, const std::string& what);
