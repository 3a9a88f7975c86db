// The control operations of lumetra, shared by its subcommands and by the
// browser bridge: each checks its arguments against the simulator (mote
// numbers, names), sends one command or query, waits for the answer and
// returns the line that tells the user what happened. Failures are
// lumetra::Error with a one-line message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_seqno.h"

namespace lumetra {

std::string turn_mote(CommandClient& c, uint16_t mote, bool on);
// `thousandths` of real time, 1 or more.
std::string set_rate(CommandClient& c, uint32_t thousandths);
// `value` 65535: random values again.
std::string set_adc(CommandClient& c, uint16_t mote, uint8_t port, uint16_t value);
// `scaled`: loss probability times 10000.
std::string set_link(CommandClient& c, uint16_t from, uint16_t to, uint32_t scaled);
std::string set_dbg(CommandClient& c, uint64_t mask);
// The bytes of the variable `name` (1 to 255 characters) of `mote`.
std::vector<uint8_t> read_variable(CommandClient& c, uint16_t mote, const std::string& name);

// The motes' timers take no repeating interval below 3 ticks or above
// 2147483392; a set-rate flood with such a rate stops the sampling of every
// mote that obeys it.
constexpr uint32_t kMinSamplingTicks = 3;
constexpr uint32_t kMaxSamplingTicks = 2147483392;
inline bool stops_sampling(uint32_t ticks) { return ticks < kMinSamplingTicks || ticks > kMaxSamplingTicks; }

struct FloodCommand {
  uint8_t type = 0;       // QUORL_TYPE_SLEEP, ...
  uint32_t argument = 0;  // the rate of a set-rate, the mote of a focus
  uint16_t mote = 0;      // the mote it is injected into
  std::optional<int32_t> seqno;  // a number chosen by the user
};

// "sleep", "setrate 1024", "focus 3", ...
std::string flood_label(const FloodCommand& f);

// Opens and locks the sequence-number state for one flood. With a chosen
// number the state is only updated when it can be opened, so `state` may
// stay empty; without one, a state that cannot be opened is an error.
void open_seqno_state(std::optional<SeqnoFile>& state, bool number_chosen);

// Floods `f` through the simulator on `port` (the port identifies the run
// in the state file), numbered from `state` unless `f.seqno` is set, and
// records the number used.
std::string send_flood(CommandClient& c, int port, std::optional<SeqnoFile>& state, const FloodCommand& f);

}  // namespace lumetra
