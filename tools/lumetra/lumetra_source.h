// Where the result subcommands (stats, energy, pcap) take their events from:
// a running simulator's event port, acknowledging each event once the caller
// has taken it (the simulation waits for that), or a recording made with
// `lumetra record`.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_record.h"

namespace lumetra {

class EventSource {
 public:
  // A recording when `recording` is not empty (an unreadable or foreign
  // file is an Error), else the simulator on `event_port`.
  static std::unique_ptr<EventSource> open(const std::string& recording, int event_port);
  virtual ~EventSource() = default;

  // The next event. Message; End at the end of the run or of the file;
  // Interrupted when a signal arrived while waiting for the simulator
  // (`wait_mask`: see read_exact); Lost when the connection failed or the
  // file is damaged, with error() telling why. The events before that stay
  // good.
  virtual EventStatus next(EventMessage& msg, const sigset_t* wait_mask) = 0;
  virtual const std::string& error() const = 0;
  // "the simulator at 127.0.0.1:10585" or the file's name.
  virtual const std::string& name() const = 0;
  // Whether the events come from a recording.
  virtual bool recorded() const = 0;
  // Whether the events so far held the simulator's run information, and its
  // end-of-run event. A simulator that sends the one ends every run that
  // reaches its end with the other: with run information but no end, the
  // events ended because the simulator was killed or crashed (or the
  // recording was stopped before the end).
  bool run_info() const { return run_info_; }
  bool ended() const { return ended_; }

 protected:
  // Notes what `msg`, just read, tells about the run.
  void saw(const EventMessage& msg) {
    run_info_ = run_info_ || msg.header.msgType == AM_VARNELRUNINFOEVENT;
    ended_ = ended_ || msg.header.msgType == AM_VARNELENDEVENT;
  }

 private:
  bool run_info_ = false;
  bool ended_ = false;
};

}  // namespace lumetra
