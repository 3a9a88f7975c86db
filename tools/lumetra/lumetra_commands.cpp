/*
 * Carries out single control operations on a running simulator through a CommandClient and words
 * the result for the user. The setters test any mote numbers they take, fill a command struct,
 * send it, and build their sentence after the command returns. Reading a variable takes two steps,
 * resolving its name to an address and length and then fetching the bytes in pieces. A flood needs
 * its sequence-number state opened first by open_seqno_state, because send_flood takes the next
 * number from that state and records the number it used there.
 */
#include "tools/lumetra/lumetra_commands.h"

#include <cinttypes>
#include <cstdio>

#include "types/sensing_messages.h"

namespace lumetra {

namespace {

// The longest variable lumetra reads; the largest the simulator has is a few
// hundred bytes, so a larger size is not a variable.
constexpr uint32_t kMaxVariableBytes = 65536;

}  // namespace

std::string turn_mote(CommandClient& c, uint16_t mote, bool on) {
  c.check_mote(mote);
  // The choice between on and off lies in the message type, so the command has no payload.
  c.command(on ? AM_TURNONMOTECOMMAND : AM_TURNOFFMOTECOMMAND, mote, nullptr);
  return "Mote " + std::to_string(mote) + " turned " + (on ? "on." : "off.");
}

std::string set_rate(CommandClient& c, uint32_t thousandths) {
  SetRateCommand cmd{};
  cmd.rate = thousandths;
  c.command(AM_SETRATECOMMAND, 0, &cmd);
  return "Rate set to " + fixed_point_text(thousandths, 3) + " times real time.";
}

std::string set_adc(CommandClient& c, uint16_t mote, uint8_t port, uint16_t value) {
  SetADCPortValueCommand cmd{};
  cmd.port = port;
  cmd.value = value;
  c.check_mote(mote);
  c.command(AM_SETADCPORTVALUECOMMAND, mote, &cmd);
  if (value == 65535) {
    return "ADC port " + std::to_string(port) + " of mote " + std::to_string(mote) + " gives random values again.";
  }
  return "ADC port " + std::to_string(port) + " of mote " + std::to_string(mote) + " set to " + std::to_string(value) +
         ".";
}

std::string set_link(CommandClient& c, uint16_t from, uint16_t to, uint32_t scaled) {
  SetLinkProbCommand cmd{};
  cmd.moteReceiver = to;
  cmd.scaledProb = scaled;
  // The command is addressed to the sending mote and the receiver travels in the payload, so both
  // ends are tested here before anything is sent.
  c.check_mote(from, "sending mote");
  c.check_mote(to, "receiving mote");
  c.command(AM_SETLINKPROBCOMMAND, from, &cmd);
  return "Loss probability of the link from mote " + std::to_string(from) + " to mote " + std::to_string(to) +
         " set to " + fixed_point_text(scaled, 4) + ".";
}

std::string set_dbg(CommandClient& c, uint64_t mask) {
  SetDBGCommand cmd{};
  cmd.dbg = mask;
  c.command(AM_SETDBGCOMMAND, 0, &cmd);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Debug modes set to 0x%016" PRIx64 ".", mask);
  return buf;
}

std::vector<uint8_t> read_variable(CommandClient& c, uint16_t mote, const std::string& name) {
  c.check_mote(mote);
  const VariableResolveResponse where = c.resolve(mote, name);
  if (where.length == VARIABLE_UNRESOLVED_LENGTH) {
    throw Error("no variable is named \"" + name.substr(0, 64) + "\" (names look like TimerM$mState)");
  }
  // The address test subtracts from the maximum because adding address and length could wrap
  // around in 32 bits and pass. The length is tested first.
  if (where.length > kMaxVariableBytes || where.addr > UINT32_MAX - where.length) {
    throw Error("the simulator resolved \"" + name.substr(0, 64) + "\" to " + std::to_string(where.length) +
                " bytes at location " + std::to_string(where.addr) + ", which lumetra does not read");
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(where.length);
  for (uint32_t off = 0; off < where.length;) {
    // A request asks for at most 256 bytes. A variable of 600 bytes is read as 256, 256 and 88
    // bytes at offsets 0, 256 and 512; one of length 0 sends no request and gives an empty vector.
    const unsigned n = where.length - off < 256 ? where.length - off : 256;
    const VariableRequestResponse r = c.request(mote, where.addr + off, n);
    if (r.length != n) {
      throw Error("the simulator returned " + std::to_string(r.length) + " of the " + std::to_string(n) +
                  " bytes at offset " + std::to_string(off) + " of \"" + name.substr(0, 64) + "\"");
    }
    bytes.insert(bytes.end(), r.value, r.value + n);
    off += n;
  }
  return bytes;
}

std::string flood_label(const FloodCommand& f) {
  switch (f.type) {
    case QUORL_TYPE_SLEEP: return "sleep";
    case QUORL_TYPE_WAKEUP: return "wakeup";
    case QUORL_TYPE_SETRATE: return "setrate " + std::to_string(f.argument);
    case QUORL_TYPE_FOCUS: return "focus " + std::to_string(f.argument);
    case QUORL_TYPE_UNFOCUS: return "unfocus";
    default: return "command " + std::to_string(f.type);
  }
}

void open_seqno_state(std::optional<SeqnoFile>& state, bool number_chosen) {
  // The state file is locked until the number is recorded, so that two
  // senders at once cannot use the same number.
  if (number_chosen) {
    // A number chosen by the user does not depend on the state, so a failure to open it is dropped
    // and `state` stays empty.
    try {
      state.emplace(seqno_state_path());
    } catch (const Error&) {
    }
  } else {
    state.emplace(seqno_state_path());
  }
}

std::string send_flood(CommandClient& c, int port, std::optional<SeqnoFile>& state, const FloodCommand& f) {
  // Asked every time: the reply carries the simulation time that tells this
  // run from the next one.
  c.mote_count();
  c.check_mote(f.mote);
  if (f.type == QUORL_TYPE_FOCUS) c.check_mote(f.argument, "mote to focus on");
  // Without this test the next line could dereference an empty `state`.
  if (!f.seqno && !state) throw Error("no sequence-number state is open for the flood");
  const int32_t seqno = f.seqno ? *f.seqno : next_seqno(state->state(), c.time(), port);
  // Must come before the cast to int16_t below, which could not hold a larger number.
  if (seqno > kMaxSeqno) {
    throw Error("sequence number " + std::to_string(seqno) +
                " is beyond what motes accept (32767); restart the simulation or pass --seqno N");
  }
  RadioMsgSendCommand cmd{};
  cmd.message = make_flood_record(static_cast<int16_t>(seqno), f.type, f.argument);
  c.command(AM_RADIOMSGSENDCOMMAND, f.mote, &cmd);
  // Recorded after the command has returned, so a flood that throws uses up no number. A chosen
  // number is recorded too when the state is open, and later floods continue from it.
  if (state) state->store(SeqnoState{seqno, c.time(), port});
  return "Flooded " + flood_label(f) + " from mote " + std::to_string(f.mote) + " with sequence number " +
         std::to_string(seqno) + ".";
}

}  // namespace lumetra
