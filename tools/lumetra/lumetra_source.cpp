/*
 * Hands out simulation events one at a time, from a running simulator or from a recording;
 * EventSource::open picks which. Both kinds pass a message to saw() before returning it, so
 * run_info() and ended() already cover the event the caller has just received. Failures come back
 * as Lost, with the reason kept for error().
 */
#include "tools/lumetra/lumetra_source.h"

namespace lumetra {

namespace {

class LiveSource : public EventSource {
 public:
  // name_ is built from events_.peer(), so events_ must stay declared before name_: members are
  // initialised in the order of their declaration.
  explicit LiveSource(int port)
      : events_(Connection::to_simulator(port, "event")), name_("the simulator at " + events_.peer()) {}

  EventStatus next(EventMessage& msg, const sigset_t* wait_mask) override {
    // The event before this one is acknowledged only now, after the caller
    // has taken it. A failed acknowledgement means the simulator has gone;
    // the read that follows tells that apart from a message on its way.
    if (pending_ack_) (void)events_.ack();
    pending_ack_ = false;
    const EventStatus st = events_.next(msg, wait_mask);
    if (st == EventStatus::Message) {
      pending_ack_ = true;
      ++messages_;
      saw(msg);
    } else if (st == EventStatus::End && messages_ == 0) {
      // A stream that ends before its first message is turned into Lost with a reason of its own;
      // after at least one message, End passes through unchanged.
      error_ = name_ + " " + kEventSlotsTaken;
      return EventStatus::Lost;
    } else if (st == EventStatus::Lost) {
      error_ = events_.error();
    }
    return st;
  }
  const std::string& error() const override { return error_; }
  const std::string& name() const override { return name_; }
  bool recorded() const override { return false; }

 private:
  EventStream events_;
  std::string name_;
  std::string error_;
  bool pending_ack_ = false;
  uint64_t messages_ = 0;
};

class RecordedSource : public EventSource {
 public:
  explicit RecordedSource(const std::string& path) : reader_(path), name_(path) {}

  EventStatus next(EventMessage& msg, const sigset_t*) override {
    // A failure is final: later calls repeat Lost with the first error instead of reading on from
    // the damaged spot.
    if (failed_) return EventStatus::Lost;
    try {
      if (!reader_.next(msg)) return EventStatus::End;
      saw(msg);
      return EventStatus::Message;
    } catch (const Error& e) {
      failed_ = true;
      error_ = e.what();
      return EventStatus::Lost;
    }
  }
  const std::string& error() const override { return error_; }
  const std::string& name() const override { return name_; }
  bool recorded() const override { return true; }

 private:
  RecordReader reader_;
  std::string name_;
  std::string error_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<EventSource> EventSource::open(const std::string& recording, int event_port) {
  if (!recording.empty()) return std::make_unique<RecordedSource>(recording);
  return std::make_unique<LiveSource>(event_port);
}

}  // namespace lumetra
