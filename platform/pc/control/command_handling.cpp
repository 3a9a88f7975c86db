#include "platform/pc/control/command_handling.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/hardware/adc_model.h"
#include "platform/pc/kernel/pacing.h"
#include "platform/pc/radio/radio_events.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/hardware/uart_model.h"
#include "platform/pc/control/variable_resolution.h"

namespace {

// Per mote: the record the next injected packet is copied into, and the
// receive path's exchange of it (null: the mote's own record).
KES_Msg external_comm_msgs_[KESNODES];
KES_MsgPtr external_comm_buffers_[KESNODES];

void inject(const GuiMsg& msg, const uint8_t* payLoad, bool radio) {
  const uint16_t mote = msg.moteID;
  KES_MsgPtr buffer = external_comm_buffers_[mote] != nullptr ? external_comm_buffers_[mote] : &external_comm_msgs_[mote];
  (void)kes_msg_overlay(payLoad, std::min<size_t>(msg.payLoadLen, sizeof(KES_Msg)), *buffer);
  buffer->group = KES_AM_GROUP;
  external_comm_buffers_[mote] = radio ? ORLO_received_radio(buffer) : ORLO_received_uart(buffer);
}

// A command must arrive whole by a deadline COMMAND_TIMEOUT_MS after its
// first byte, however its bytes trickle in, so that one client cannot hold
// the command thread for the others for longer than that.
//
// Reads exactly n bytes by `deadline`; false when the peer closes or fails,
// or when the deadline passes first (which is reported).
bool read_part(int fd, uint8_t* buf, size_t n, FrontEndClock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    if (!wait_readable(fd, ms_until(deadline))) {
      if (ms_until(deadline) == 0) {
        dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Command from client fd %d did not arrive whole within %d seconds\n", fd,
                  COMMAND_TIMEOUT_MS / 1000);
      }
      return false;
    }
    const ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The payload as a record of `T` (the kept payload is zero beyond the bytes
// received).
template <typename T>
T payload_as(const uint8_t* payLoad) {
  T rec{};
  (void)gui_decode_payload(payLoad, sizeof(T), rec);
  return rec;
}

// A command whose payload is shorter than its record is refused: applying it
// would take bytes the front end never sent.
bool payload_complete(const GuiMsg& msg, size_t record) {
  if (msg.payLoadLen >= record) return true;
  dbg_clear(DBG_SIM | DBG_ERROR, "SIM: command type %d for mote %d carries %d payload bytes, needs %d; ignored\n",
            msg.msgType, msg.moteID, msg.payLoadLen, static_cast<int>(record));
  return false;
}

// The time horizon of node commands. Every time in the queue is a boot time
// (below 2^53 ticks: `-b` is at most INT_MAX seconds), the time of a node
// command (at least the present, at most COMMAND_TIME_HORIZON), or the time
// of the handler that inserts the event plus a duration. Every duration is an
// `int` (the event creators take `int interval`; start_bit_clock is given
// only the constants below) and none is longer than the clock's slowest
// period:
//   clock tick (clock_model.cpp)       (interval + 1) x scale <= 256 x 125000
//   channel sample (ChannelMonC.cpp)   SAMPLE_RATE
//   radio timing (RadioTimingC.cpp)    RADIO_TIMING_DELAY, then + 0 to retire
//   bit clock (SpiByteFifoC.cpp)       RADIO_TICKS_PER_EVENT (100),
//                                      RADIO_FIRST_RX_BIT, RADIO_RESYNC_OFFSET,
//                                      RADIO_TICKS_PER_EVENT + KESH_BIT_RATE
//   ADC conversion (adc_model.cpp)     adcSamplingRates, an int8_t
//   serial send done (uart_model.cpp)  UART_SEND_DELAY
// TimerM and HPLClock count in the node's own 8- and 32-bit units and move
// simulated time only through the clock tick; KoruHighSpeedRadioM keeps
// 16-bit truncations of the time and adds nothing to it; Orlo's boot and
// start copy the time; the progress line saturates its own step.
//
// So a time lies above the horizon by no more than the durations added one
// after another since the command that reached it: the COMMAND_TIME_MARGIN of
// 2^62 ticks is about 36,500 simulated years, and at least 2^62 / 32,000,000
// (over 2^37) handled events even if every one were the longest, before any
// `time + duration` could leave int64_t. A run with `-t` stops below 2^53
// ticks. This one check at decoding is all: no handler checks its additions.
constexpr int64_t kLongestDuration = 256 * 125000;
static_assert(SAMPLE_RATE <= kLongestDuration && RADIO_TIMING_DELAY <= kLongestDuration &&
              RADIO_FIRST_RX_BIT <= kLongestDuration && RADIO_RESYNC_OFFSET <= kLongestDuration &&
              KESH_BIT_RATE + 100 <= kLongestDuration && UART_SEND_DELAY <= kLongestDuration &&
              INT8_MAX <= kLongestDuration);
static_assert(COMMAND_TIME_MARGIN / kLongestDuration > (int64_t{1} << 37));
static_assert(COMMAND_TIME_HORIZON > (int64_t{1} << 53));

// Node commands queued and not yet handled: event_command_in_create adds one
// (command thread), event_command_cleanup takes it away (main thread). Only
// the command thread queues commands, so the limit checked before a command
// is created cannot be overtaken by another one.
std::atomic<int> pending_commands{0};

// Whether the node command `msg` may be queued; says why not when it may not.
bool admit_node_command(const GuiMsg& msg) {
  if (msg.time > COMMAND_TIME_HORIZON) {
    dbg_clear(DBG_SIM | DBG_ERROR,
              "SIM: command type %d for mote %d stamped at tick %lld, past the horizon of tick %lld; refused\n",
              msg.msgType, msg.moteID, static_cast<long long>(msg.time),
              static_cast<long long>(COMMAND_TIME_HORIZON));
    return false;
  }
  if (pending_commands.load(std::memory_order_relaxed) >= COMMAND_PENDING_LIMIT) {
    dbg_clear(DBG_SIM | DBG_ERROR, "SIM: command type %d for mote %d refused: %d queued commands pending, the limit\n",
              msg.msgType, msg.moteID, COMMAND_PENDING_LIMIT);
    return false;
  }
  return true;
}

void encode_reply(uint16_t type, const void* record, std::vector<uint8_t>& reply) {
  (void)encode_gui_message(type, 65535, kes_shared_time.load(), record, reply);
}

void close_client(int clifd) {
  dbg_clear(DBG_SIM, "SIM: Closing client socket %d.\n", clifd);
  close(clifd);
}

}  // namespace

int processCommand(int clifd, int clidx, const GuiMsg& msg, const uint8_t* payLoad,
                   std::vector<uint8_t>& reply) {
  (void)clifd;
  switch (msg.msgType) {
    case AM_SETRATECOMMAND:
      if (payload_complete(msg, sizeof(SetRateCommand))) set_sim_rate(payload_as<SetRateCommand>(payLoad).rate);
      return 0;
    case AM_SETDBGCOMMAND:
      if (payload_complete(msg, sizeof(SetDBGCommand))) dbg_set(payload_as<SetDBGCommand>(payLoad).dbg);
      return 0;
    case AM_SETEVENTMASKCOMMAND:
      if (payload_complete(msg, sizeof(SetEventMaskCommand))) {
        eventMask.store(payload_as<SetEventMaskCommand>(payLoad).mask);
      }
      return 0;
    case AM_SETLINKPROBCOMMAND:
      if (payload_complete(msg, sizeof(SetLinkProbCommand))) {
        const auto cmd = payload_as<SetLinkProbCommand>(payLoad);
        set_link_prob_value(msg.moteID, cmd.moteReceiver, cmd.scaledProb / 10000.0);
      }
      return 0;
    case AM_SETADCPORTVALUECOMMAND:
      if (payload_complete(msg, sizeof(SetADCPortValueCommand))) {
        const auto cmd = payload_as<SetADCPortValueCommand>(payLoad);
        set_adc_value(msg.moteID, cmd.port, cmd.value);
      }
      return 0;
    case AM_MOTECOUNTCOMMAND: {
      const MoteCountResponse r = make_mote_count_response(static_cast<uint16_t>(kes_state.num_nodes));
      encode_reply(AM_MOTECOUNTRESPONSE, &r, reply);
      return 1;
    }
    case AM_VARIABLERESOLVECOMMAND: {
      VariableResolveResponse r{};
      r.addr = 0;
      r.length = VARIABLE_UNRESOLVED_LENGTH;
      // The name must end inside its 256 bytes; one that does not is
      // answered as a name that does not resolve.
      const auto* name = reinterpret_cast<const char*>(payLoad);
      const size_t received = std::min<size_t>(msg.payLoadLen, sizeof(VariableResolveCommand));
      if (std::memchr(name, '\0', received) == nullptr) {
        dbg_clear(DBG_SIM | DBG_ERROR, "SIM: variable name for mote %d does not end within %d bytes\n", msg.moteID,
                  static_cast<int>(received));
      } else {
        uint32_t addr = 0;
        uint32_t size = 0;
        if (orlo_variable_resolve(msg.moteID, name, &addr, &size) == 0) {
          r.addr = addr;
          r.length = size;
        }
        dbg_clear(DBG_SIM, "SIM: Resolving variable %s for mote %d: 0x%x %d\n", name, msg.moteID, r.addr,
                  static_cast<int>(r.length));
      }
      encode_reply(AM_VARIABLERESOLVERESPONSE, &r, reply);
      return 1;
    }
    case AM_VARIABLEREQUESTCOMMAND: {
      VariableRequestResponse r{};
      if (payload_complete(msg, sizeof(VariableRequestCommand))) {
        const auto cmd = payload_as<VariableRequestCommand>(payLoad);
        r.length = orlo_variable_read(cmd.addr, cmd.length, r.value);
        const uint32_t asked = variable_request_length(cmd);
        if (r.length < asked) {
          dbg_clear(DBG_SIM | DBG_ERROR,
                    "SIM: variable request for %u bytes at 0x%x: only %u lie in a variable; those are sent\n", asked,
                    cmd.addr, r.length);
        }
      }
      encode_reply(AM_VARIABLEREQUESTRESPONSE, &r, reply);
      return 1;
    }
    case AM_BEGINBATCHCOMMAND:
      if (batchState[clidx]) dbg(DBG_SIM | DBG_ERROR, "SIM: duplicate begin batch");
      dbg(DBG_SIM, "SIM: begin batch");
      batchState[clidx] = 1;
      return 0;
    case AM_ENDBATCHCOMMAND:
      if (!batchState[clidx]) dbg(DBG_SIM | DBG_ERROR, "SIM: end batch without begin");
      dbg(DBG_SIM, "SIM: end batch");
      batchState[clidx] = 0;
      return 0;
    default: {
      if (msg.msgType == AM_INTERRUPTCOMMAND && !payload_complete(msg, sizeof(InterruptCommand))) return 0;
      if (!admit_node_command(msg)) return 0;
      auto* m = new GuiMsg(msg);
      auto* p = new uint8_t[COMMAND_PAYLOAD_KEPT];
      std::memcpy(p, payLoad, COMMAND_PAYLOAD_KEPT);
      event_t* e = event_alloc();
      event_command_in_create(e, m, p);
      dbg(DBG_SIM, "SIM: Enqueuing command event 0x%lx\n", 0x1000ul + e->serial);
      queue_insert_event(&kes_state.queue, e);
      return 0;
    }
  }
}

int readVarnelCommand(int clifd, int clidx) {
  dbg_clear(DBG_SIM, "SIM: Reading command from client fd %d\n", clifd);
  const auto deadline = FrontEndClock::now() + std::chrono::milliseconds(COMMAND_TIMEOUT_MS);
  uint8_t header[GUI_MSG_HEADER_LENGTH];
  dbg_clear(DBG_SIM, "SIM: Reading in GuiMsg header of size %d with length %d\n",
            static_cast<int>(GUI_MSG_HEADER_LENGTH), 0);
  if (!read_part(clifd, header, sizeof header, deadline)) {
    close_client(clifd);
    return -1;
  }
  GuiMsg msg = decode_gui_header(header);
  dbg_clear(DBG_SIM, "SIM: Command type %d mote %d time 0x%lx payloadlen %d\n", msg.msgType, msg.moteID,
            static_cast<unsigned long>(msg.time), msg.payLoadLen);
  const int64_t now = kes_shared_time.load();
  if (msg.time < now) msg.time = now;

  // Bytes beyond the longest record are read and dropped, so the connection
  // stays in step; what is kept starts zeroed.
  uint8_t payLoad[COMMAND_PAYLOAD_KEPT] = {};
  size_t curlen = 0;
  while (curlen < msg.payLoadLen) {
    dbg(DBG_SIM, "SIM: Reading in GuiMsg payload of size %d with length %d\n", msg.payLoadLen,
        static_cast<int>(curlen));
    uint8_t chunk[COMMAND_PAYLOAD_KEPT];
    const size_t want = std::min(sizeof chunk, msg.payLoadLen - curlen);
    if (!read_part(clifd, chunk, want, deadline)) {
      close_client(clifd);
      return -1;
    }
    if (curlen < sizeof payLoad) std::memcpy(payLoad + curlen, chunk, std::min(want, sizeof payLoad - curlen));
    curlen += want;
    dbg(DBG_SIM, "SIM: Read from command port, total: %d, need %d\n", static_cast<int>(curlen),
        static_cast<int>(msg.payLoadLen - curlen));
  }

  std::vector<uint8_t> reply;
  int has_reply = 0;
  if (msg.moteID < kes_state.num_nodes) {
    has_reply = processCommand(clifd, clidx, msg, payLoad, reply);
  } else {
    dbg(DBG_SIM | DBG_ERROR, "SIM: Received command for invalid mote: %i\n", msg.moteID);
  }
  if (batchState[clidx]) {
    if (has_reply) dbg(DBG_SIM | DBG_ERROR, "SIM: unexpected command response in batch!!\n");
    return 0;
  }
  // The answer, and the client's acknowledgement of a reply, must be taken
  // within the same limit as the command.
  const auto answer_deadline = FrontEndClock::now() + std::chrono::milliseconds(COMMAND_TIMEOUT_MS);
  const uint8_t ack = 0;
  const ClientIo acked = send_within(&ack, 1, clifd, ms_until(answer_deadline));
  if (acked != ClientIo::ok) {
    if (acked == ClientIo::timed_out) {
      dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Command client fd %d did not take its acknowledgement within %d seconds\n",
                clifd, COMMAND_TIMEOUT_MS / 1000);
    }
    close_client(clifd);
    return -1;
  }
  if (has_reply) {
    dbg(DBG_SIM, "SIM: Sending %d byte reply.\n", static_cast<int>(reply.size()));
    const ClientIo replied = send_and_await_ack(reply.data(), reply.size(), clifd, ms_until(answer_deadline));
    if (replied != ClientIo::ok) {
      if (replied == ClientIo::timed_out) {
        dbg_clear(DBG_SIM | DBG_ERROR, "SIM: Command client fd %d did not acknowledge its reply within %d seconds\n",
                  clifd, COMMAND_TIMEOUT_MS / 1000);
      }
      close_client(clifd);
      return -1;
    }
  }
  return 0;
}

void event_command_in_create(event_t* event, GuiMsg* msg, uint8_t* payLoad) {
  auto* data = static_cast<incoming_command_data_t*>(event_data_alloc(event, sizeof(incoming_command_data_t)));
  data->msg = msg;
  data->payLoad = payLoad;
  event->mote = msg->moteID;
  event->force = 1;
  event->pause = 1;
  event->time = msg->time;
  event->handle = event_command_in_handle;
  event->cleanup = event_command_cleanup;
  pending_commands.fetch_add(1, std::memory_order_relaxed);
}

void event_command_in_handle(event_t* event, KES_state* state) {
  (void)state;
  const auto* data = static_cast<incoming_command_data_t*>(event->data);
  const GuiMsg& msg = *data->msg;
  dbg_clear(DBG_SIM, "SIM: Handling incoming command type %d for mote %d\n", msg.msgType, msg.moteID);
  switch (msg.msgType) {
    case AM_TURNONMOTECOMMAND:
      dbg_clear(DBG_SIM, "SIM: Turning on mote %d\n", msg.moteID);
      orlo_start_mote(msg.moteID);
      break;
    case AM_TURNOFFMOTECOMMAND:
      dbg_clear(DBG_SIM, "SIM: Turning off mote %d\n", msg.moteID);
      orlo_stop_mote(msg.moteID);
      break;
    case AM_RADIOMSGSENDCOMMAND:
      dbg_clear(DBG_SIM, "SIM: Enqueueing radio message for mote %d (payloadlen %d)\n", msg.moteID, msg.payLoadLen);
      inject(msg, data->payLoad, true);
      break;
    case AM_UARTMSGSENDCOMMAND:
      dbg_clear(DBG_SIM, "SIM: Enqueueing UART message for mote %d (payloadlen %d)\n", msg.moteID, msg.payLoadLen);
      inject(msg, data->payLoad, false);
      break;
    case AM_INTERRUPTCOMMAND: {
      const auto cmd = payload_as<InterruptCommand>(data->payLoad);
      dbg_clear(DBG_TEMP, "\nSIM: Interrupt command, id: %i.\n\n", static_cast<int>(cmd.id));
      InterruptEvent ev{};
      ev.id = cmd.id;
      sendVarnelEvent(65535, AM_INTERRUPTEVENT, kes_state.kes_time, &ev);
      break;
    }
    default:
      dbg_clear(DBG_SIM, "SIM: Unrecognizable command type received from Lumetra %i\n", msg.msgType);
      break;
  }
  event_cleanup(event);
}

void event_command_cleanup(event_t* event) {
  auto* data = static_cast<incoming_command_data_t*>(event->data);
  delete data->msg;
  delete[] data->payLoad;
  event_total_cleanup(event);
  pending_commands.fetch_sub(1, std::memory_order_relaxed);
}

int command_events_pending() { return pending_commands.load(std::memory_order_relaxed); }
