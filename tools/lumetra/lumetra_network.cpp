/*
 * Turns the simulator's event stream into a per-mote picture and writes it out as JSON updates.
 * Events enter through apply(): a start-up event resets the run, the others change motes and go
 * into the log, and all of them pass through follow() to find lost readings. Changed motes are
 * stamped with version_, while log entries, flashes and drops take running sequence numbers in
 * fixed-size rings. update() compares these numbers with a Cursor, writes what is newer and moves
 * the cursor on. Before the first start-up event there are no motes, so packets, LEDs and
 * conversions change none.
 */
#include "tools/lumetra/lumetra_network.h"

#include "types/sensing_messages.h"
#include "tools/lumetra/lumetra_packet.h"
#include "tools/lumetra/lumetra_watch.h"

namespace lumetra {

using nlohmann::json;

namespace {

constexpr int64_t kTicksPerMinute = 60 * TICKS_PER_SECOND;

// The simulated minute of `time`; negative times (never sent by the
// simulator, but a recording may hold anything) count to minute -1 and below.
int64_t minute_of(int64_t time) { return time >= 0 ? time / kTicksPerMinute : -1 - (-(time + 1)) / kTicksPerMinute; }

// Negative values are the view's mark for "unknown", so they reach the page as null and not as -1.
json nullable(int64_t v) { return v < 0 ? json(nullptr) : json(v); }

const char* kind_name(uint16_t type) {
  switch (type) {
    case AM_DEBUGMSGEVENT: return "debug";
    case AM_RADIOMSGSENTEVENT: return "radio";
    case AM_UARTMSGSENTEVENT: return "serial";
    case AM_ADCDATAREADYEVENT: return "adc";
    case AM_LEDEVENT: return "leds";
    case AM_INTERRUPTEVENT: return "interrupt";
    default: return "other";
  }
}

json packet_fields(const DecodedPacket& p) {
  json f = {{"addr", p.addr}, {"type", p.type}, {"group", p.group}, {"length", p.length}};
  switch (p.kind) {
    case PacketKind::Reading:
    case PacketKind::Route:
      f["am"] = p.kind == PacketKind::Reading ? "reading" : "route";
      f["source"] = p.source;
      f["origin"] = p.origin;
      f["seqno"] = p.seqno;
      f["hops"] = p.hops;
      f["parent"] = p.parent;
      if (p.kind == PacketKind::Reading) {
        f["value"] = p.value;
      } else {
        // Each estimate becomes a two-element array [id, estimate], in the order in which the
        // packet lists them.
        json est = json::array();
        for (const auto& [id, e] : p.estimates) est.push_back({id, e});
        f["estimates"] = std::move(est);
      }
      break;
    case PacketKind::Command:
      f["am"] = "command";
      f["flood_seqno"] = p.flood_seqno;
      f["command"] = command_name(p.command);
      f["argument"] = p.argument;
      break;
    case PacketKind::Other:
      f["am"] = "other";
      f["data"] = hex_bytes(p.data);
      break;
  }
  return f;
}

}  // namespace

const char* mote_state_name(MoteState s) {
  switch (s) {
    case MoteState::Booting: return "booting";
    case MoteState::On: return "on";
    case MoteState::Asleep: return "asleep";
    case MoteState::Off: return "off";
  }
  return "off";
}

// The rings get their full size here because entries are stored by index modulo that size and
// never appended.
NetworkView::NetworkView() : log_(kLogKept), flashes_(kFlashesKept), drops_(kDropsKept) { links_.keep_losses(); }

// Null for an id outside the current run. The pointer is into motes_, which start() refills, so it
// must not be kept across a start-up event.
MoteView* NetworkView::mote_of(uint16_t id) { return id < motes_.size() ? &motes_[id] : nullptr; }

// A payload that does not decode returns before anything is reset, so the run before goes on.
void NetworkView::start(const EventMessage& msg) {
  VarnelInitEvent ev{};
  if (gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) != GUI_OK) return;
  // The simulator runs at most 1000 motes; a larger count is no simulator's.
  const int32_t count = ev.numMotes;
  const int32_t n = count < 0 ? 0 : count > 1000 ? 1000 : count;
  started_ = true;
  // A changed run number makes update() treat every cursor of the earlier run as needing a full
  // update.
  ++run_;
  motes_.assign(static_cast<size_t>(n), MoteView{});
  links_ = RunStats();
  links_.keep_losses();
  if (!motes_.empty()) {
    motes_[0].parent = KES_UART_ADDR;
    motes_[0].hops = 0;
  }
  // Fresh motes have `changed` 0; the stamp gives them the version that apply() has just raised.
  for (MoteView& m : motes_) touch(m);
  radio_model_ = ev.radioModel;
  rate_ = ev.rate;
  // apply() counts the start-up event after this, so a new run stands at 1 event.
  events_ = 0;
  delivery_version_ = version_;
  // A new run shows none of the log and packets of the one before.
  run_log_from_ = log_seq_ + 1;
  // Sequence numbers go on across runs. If flash_seq_ is 40, the new run begins at 41, and the
  // older flashes still in the ring fall below that bound.
  run_flash_from_ = flash_seq_ + 1;
  run_drop_from_ = drop_seq_ + 1;
}

void NetworkView::apply(const EventMessage& msg) {
  const GuiMsg& h = msg.header;
  // Raised before any change, so that touch() stamps motes with a number above that of every
  // cursor written so far. It rises even for an event that changes no mote.
  ++version_;
  if (h.msgType == AM_VARNELINITEVENT) start(msg);
  ++events_;
  time_ = h.time;
  // Looked up only after start(), which may have replaced all of motes_.
  MoteView* m = mote_of(h.moteID);
  switch (h.msgType) {
    case AM_RADIOMSGSENTEVENT: {
      RadioMsgSentEvent ev{};
      if (m != nullptr && gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK) {
        radio_sent(*m, h.moteID, ev.message);
      }
      break;
    }
    case AM_UARTMSGSENTEVENT: {
      UARTMsgSentEvent ev{};
      if (m != nullptr && gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK) {
        flash(h.moteID, true, ev.message);
        serial_sent(h.moteID, ev.message, h.time);
      }
      break;
    }
    case AM_ADCDATAREADYEVENT: {
      ADCDataReadyEvent ev{};
      // Conversions of other ports do not touch the mote, but they are still logged.
      if (m != nullptr && gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK && ev.port == 1) {
        m->light = ev.data;
        touch(*m);
      }
      break;
    }
    case AM_LEDEVENT: {
      LedEvent ev{};
      if (m != nullptr && gui_decode_payload(msg.payload.data(), msg.payload.size(), ev) == GUI_OK) {
        // Red and yellow on with green off gives 1 | 0 | 4 = 5; mote_json() takes the bits apart
        // again.
        m->leds = static_cast<uint8_t>(ev.red | (ev.green << 1) | (ev.yellow << 2));
        touch(*m);
      }
      break;
    }
    default:
      break;
  }
  // The start-up event itself is not logged; every other type is, even when its payload did not
  // decode above.
  if (h.msgType != AM_VARNELINITEVENT) log(msg);
  follow(msg);
}

// Feeds the event to links_ and turns the losses this brings to light into drops and per-mote
// counts.
void NetworkView::follow(const EventMessage& msg) {
  links_.add(msg);
  for (const RunStats::Loss& l : links_.losses()) {
    // Entry n sits in slot (n - 1) % kDropsKept, so entry 1001 overwrites entry 1.
    Drop& d = drops_[drop_seq_ % kDropsKept];
    d.seq = ++drop_seq_;
    d.kind = l.kind;
    d.from = l.from;
    d.to = l.to;
    // A reading broadcast for want of a parent counts against its sender, and one taken but not
    // passed on against the mote that took it. A loss on the link itself counts against neither,
    // hence the null below.
    const uint16_t at = l.kind == RunStats::LossKind::NoParent ? l.from : l.to;
    if (MoteView* m = l.kind == RunStats::LossKind::Link ? nullptr : mote_of(at)) {
      ++(l.kind == RunStats::LossKind::NoParent ? m->no_parent : m->not_passed_on);
      touch(*m);
    }
  }
  // Cleared after each event, or the next call would count the same losses again.
  links_.clear_losses();
}

// Reads a mote's state, parent, hop count and own readings out of one packet it sent by radio.
void NetworkView::radio_sent(MoteView& m, uint16_t id, const KES_Msg& rec) {
  flash(id, false, rec);
  const DecodedPacket p = decode_packet(rec);
  // A mote that transmits is running. Asleep is left alone, since only a forwarded wake-up ends
  // it.
  if (m.state == MoteState::Booting || m.state == MoteState::Off) m.state = MoteState::On;
  if (p.kind == PacketKind::Command) {
    // Comes after the step to On, so a booting mote that forwards a sleep command ends up Asleep.
    if (p.command == QUORL_TYPE_SLEEP) m.state = MoteState::Asleep;
    if (p.command == QUORL_TYPE_WAKEUP && m.state == MoteState::Asleep) m.state = MoteState::On;
  }
  // The header speaks for this mote only when it is the source of the hop. Node 0 is left out to
  // keep the serial parent and hop count 0 that start() gave it.
  if (id != 0 && (p.kind == PacketKind::Route || p.kind == PacketKind::Reading) && p.source == id) {
    if (p.hops == 255) {
      m.parent = -1;
      m.hops = -1;
    } else {
      m.hops = p.hops;
      // A route update names the sender's parent. The parent field of a reading is the origin's,
      // so for readings the next hop is taken instead: mote 5 passing on a reading of mote 9 to
      // mote 2 has parent 2. A broadcast address names no parent, so the last known one stays.
      if (p.kind == PacketKind::Route) {
        m.parent = p.parent;
      } else if (p.addr != KES_BCAST_ADDR) {
        m.parent = p.addr;
      }
    }
  }
  // Forwarded readings have another origin and do not count. Only the last number is compared: own
  // packets with seqno 7, 7, 8 add two to `sent`.
  if (p.kind == PacketKind::Reading && p.origin == id && p.source == id && p.seqno != m.last_own_seqno) {
    m.last_own_seqno = p.seqno;
    ++m.sent;
  }
  touch(m);
}

// Counts a delivery for the mote that made the reading, not for node 0, which hands it to the
// serial port.
void NetworkView::serial_sent(uint16_t id, const KES_Msg& rec, int64_t time) {
  const DecodedPacket p = decode_packet(rec);
  if (id != 0 || p.kind != PacketKind::Reading) return;
  MoteView* origin = mote_of(p.origin);
  if (origin == nullptr) return;
  // Node 0's own readings are counted as sent here, because the serial packet is also what shows
  // that it is running.
  if (p.origin == 0) {
    ++origin->sent;
    if (origin->state == MoteState::Booting || origin->state == MoteState::Off) origin->state = MoteState::On;
  }
  ++origin->delivered;
  origin->last_reading = p.value;
  origin->last_reading_time = time;
  // The first reading of a minute creates its entry at zero; minutes without deliveries have no
  // entry, and delivery_json() fills them in.
  ++origin->delivered_per_minute[minute_of(time)];
  touch(*origin);
  // Tells delivery_pending() and update() that the counts are newer than those sent before.
  delivery_version_ = version_;
}

// Stores the event undecoded; log_json() decodes it when an update carries it. Entry 2001
// overwrites entry 1.
void NetworkView::log(const EventMessage& msg) {
  LogEntry& e = log_[log_seq_ % kLogKept];
  e.seq = ++log_seq_;
  e.msg.header = msg.header;
  e.msg.payload.assign(msg.payload.begin(), msg.payload.end());
}

void NetworkView::flash(uint16_t mote, bool serial, const KES_Msg& rec) {
  Flash& f = flashes_[flash_seq_ % kFlashesKept];
  f.seq = ++flash_seq_;
  f.mote = mote;
  f.serial = serial;
  f.type = rec.type;
  f.to = rec.addr;
}

// The only source of the Off state. It raises version_ itself because no event comes with the
// change, and an unknown id changes nothing. The mote's counts stay as they are.
void NetworkView::set_power(uint16_t id, bool on) {
  MoteView* m = mote_of(id);
  if (m == nullptr) return;
  ++version_;
  m->state = on ? MoteState::Booting : MoteState::Off;
  // Node 0 keeps the serial port as its parent even while it is off.
  if (id != 0) {
    // A mote turned off has no parent, and one turned on starts again without one.
    m->parent = -1;
    m->hops = -1;
  }
  touch(*m);
}

void NetworkView::set_light_fixed(uint16_t id, int32_t value) {
  MoteView* m = mote_of(id);
  if (m == nullptr) return;
  ++version_;
  m->light_fixed = value;
  touch(*m);
}

// No mote is touched, since every update carries the rate.
void NetworkView::set_rate(uint32_t thousandths) {
  ++version_;
  rate_ = thousandths;
}

// Does not check `id`, which must be below motes_.size(), as in the loop of update().
json NetworkView::mote_json(int id) const {
  const MoteView& m = motes_[static_cast<size_t>(id)];
  return {{"id", id},
          {"state", mote_state_name(m.state)},
          {"leds", {(m.leds & 1) != 0, (m.leds & 2) != 0, (m.leds & 4) != 0}},
          {"parent", nullable(m.parent)},
          {"hops", nullable(m.hops)},
          {"sent", m.sent},
          {"not_passed_on", m.not_passed_on},
          {"no_parent", m.no_parent},
          {"delivered", m.delivered},
          {"last_reading", nullable(m.last_reading)},
          {"last_reading_time", nullable(m.last_reading_time)},
          {"light", nullable(m.light)},
          {"light_fixed", nullable(m.light_fixed)}};
}

// When the payload does not decode, the entry still goes out, with empty text and null fields.
json NetworkView::log_json(const LogEntry& e) const {
  const GuiMsg& h = e.msg.header;
  json j = {{"seq", e.seq},
            {"time", h.time},
            {"time_text", format_time(h.time)},
            {"mote", h.moteID},
            {"kind", kind_name(h.msgType)},
            {"fields", nullptr}};
  const std::vector<uint8_t>& pl = e.msg.payload;
  std::string text;
  switch (h.msgType) {
    case AM_DEBUGMSGEVENT: {
      DebugMsgEvent ev{};
      if (gui_decode_payload(pl.data(), pl.size(), ev) == GUI_OK) text = one_line(ev.debugMessage);
      break;
    }
    case AM_RADIOMSGSENTEVENT:
    case AM_UARTMSGSENTEVENT: {
      RadioMsgSentEvent ev{};
      if (gui_decode_payload(pl.data(), pl.size(), ev) == GUI_OK) {
        const DecodedPacket p = decode_packet(ev.message);
        text = packet_summary(p);
        j["fields"] = packet_fields(p);
      }
      break;
    }
    case AM_ADCDATAREADYEVENT: {
      ADCDataReadyEvent ev{};
      if (gui_decode_payload(pl.data(), pl.size(), ev) == GUI_OK) {
        text = "ADC port " + std::to_string(ev.port) + ": " + std::to_string(ev.data);
        j["fields"] = {{"port", ev.port}, {"value", ev.data}};
      }
      break;
    }
    case AM_LEDEVENT: {
      LedEvent ev{};
      if (gui_decode_payload(pl.data(), pl.size(), ev) == GUI_OK) {
        text = std::string("LEDs: red ") + (ev.red ? "on" : "off") + ", green " + (ev.green ? "on" : "off") +
               ", yellow " + (ev.yellow ? "on" : "off");
        j["fields"] = {{"red", ev.red != 0}, {"green", ev.green != 0}, {"yellow", ev.yellow != 0}};
      }
      break;
    }
    case AM_INTERRUPTEVENT: {
      InterruptEvent ev{};
      if (gui_decode_payload(pl.data(), pl.size(), ev) == GUI_OK) {
        text = "interrupt " + std::to_string(ev.id);
        j["fields"] = {{"id", ev.id}};
      }
      break;
    }
    default:
      text = "event of type " + std::to_string(h.msgType);
      break;
  }
  j["text"] = std::move(text);
  return j;
}

// Gives each mote with deliveries a row with one count per minute, up to the minute of the latest
// event. Motes without any are left out.
json NetworkView::delivery_json() const {
  const int64_t last = minute_of(time_);
  // With 30 minutes kept, last = 45 gives first = 16, and last = 10 gives first = 0 and a row of
  // 11. A negative last gives that one minute.
  const int64_t first = last >= kDeliveryMinutes - 1 ? last - (kDeliveryMinutes - 1) : (last < 0 ? last : 0);
  json counts = json::object();
  for (size_t id = 0; id < motes_.size(); ++id) {
    const auto& per = motes_[id].delivered_per_minute;
    if (per.empty()) continue;
    json row = json::array();
    for (int64_t minute = first; minute <= last; ++minute) {
      const auto it = per.find(minute);
      row.push_back(it == per.end() ? 0 : it->second);
    }
    counts[std::to_string(id)] = std::move(row);
  }
  return {{"first_minute", first}, {"counts", std::move(counts)}};
}

bool NetworkView::delivery_pending(const Cursor& cursor) const {
  return cursor.run != run_ || delivery_version_ > cursor.delivery_version;
}

// Changes nothing in the view, only `cursor`, so several browsers can be served from one view,
// each with its own cursor.
bool NetworkView::update(Cursor& cursor, bool full, bool with_delivery, json& out) const {
  // A cursor of another run forces a full update, whatever the caller asked for, because its
  // positions say nothing about this run.
  full = full || cursor.run != run_;
  out["motes_count"] = motes_.size();
  out["radio"] = started_ ? json(radio_model_name(radio_model_)) : json(nullptr);
  // The rate is kept in thousandths, so 1500 goes out as 1.5.
  out["rate"] = rate_ < 0 ? json(nullptr) : json(static_cast<double>(rate_) / 1000.0);
  json motes = json::array();
  for (size_t id = 0; id < motes_.size(); ++id) {
    if (full || motes_[id].changed > cursor.version) motes.push_back(mote_json(static_cast<int>(id)));
  }
  out["motes"] = std::move(motes);

  // The newest entries of this run the ring still holds, at most `limit` of them.
  const auto first_new = [](uint64_t newest, uint64_t seen, size_t kept, size_t limit, uint64_t run_from) {
    // With newest 2500, seen 100, kept 2000, limit 200 and a run from 1, `from` goes from 101 to
    // 501 (the oldest still held) to 2301, which leaves 200 entries. With nothing new it is newest
    // + 1 and the loops do not run.
    uint64_t from = seen + 1 > run_from ? seen + 1 : run_from;
    if (newest >= kept && from < newest - kept + 1) from = newest - kept + 1;
    if (newest >= limit && from < newest - limit + 1) from = newest - limit + 1;
    return from;
  };
  const uint64_t log_seen = full ? 0 : cursor.log_seq;
  const uint64_t log_from = first_new(log_seq_, log_seen, kLogKept, full ? kFullLog : kLogPerUpdate, run_log_from_);
  json log = json::array();
  for (uint64_t s = log_from; s <= log_seq_; ++s) log.push_back(log_json(log_[(s - 1) % kLogKept]));
  out["log"] = std::move(log);
  const uint64_t log_first_unseen = log_seen + 1 > run_log_from_ ? log_seen + 1 : run_log_from_;
  // Tells how many unseen entries were skipped: 2301 - 101 = 2200 in the case above.
  if (!full && log_from > log_first_unseen) out["log_dropped"] = log_from - log_first_unseen;

  json flashes = json::array();
  // A full update sends no flashes, yet the cursor still moves past them below, so old packets are
  // not replayed later.
  if (!full) {
    for (uint64_t s = first_new(flash_seq_, cursor.flash_seq, kFlashesKept, kFlashesPerUpdate, run_flash_from_);
         s <= flash_seq_; ++s) {
      const Flash& f = flashes_[(s - 1) % kFlashesKept];
      flashes.push_back({{"mote", f.mote}, {"kind", f.serial ? "serial" : "radio"}, {"type", f.type}, {"to", f.to}});
    }
  }
  out["flashes"] = std::move(flashes);

  // Links whose figures changed, and the losses since the cursor.
  json links = json::array();
  if (full || links_.link_changes() > cursor.link_version) {
    for (const auto& [key, l] : links_.links()) {
      if (full || l.version > cursor.link_version) links.push_back({l.from, l.to, l.sent, l.handed, l.lost, l.died});
    }
  }
  out["links"] = std::move(links);
  json drops = json::array();
  // As with the flashes, a full update skips past the drops; the per-mote and link figures still
  // include them.
  if (!full) {
    for (uint64_t s = first_new(drop_seq_, cursor.drop_seq, kDropsKept, kDropsPerUpdate, run_drop_from_); s <= drop_seq_; ++s) {
      const Drop& d = drops_[(s - 1) % kDropsKept];
      const char* kind = d.kind == RunStats::LossKind::Link ? "link"
                         : d.kind == RunStats::LossKind::NotPassedOn ? "not_passed_on" : "no_parent";
      drops.push_back({{"from", d.from}, {"to", d.to}, {"kind", kind}});
    }
  }
  out["drops"] = std::move(drops);

  // The delivery version moves only when the counts are really sent, so deliveries held back by
  // `with_delivery` stay pending.
  if (full || (with_delivery && delivery_version_ > cursor.delivery_version)) {
    out["delivery"] = delivery_json();
    cursor.delivery_version = delivery_version_;
  }
  // Moved on only after all the comparisons above, which need the old positions.
  cursor.version = version_;
  cursor.log_seq = log_seq_;
  cursor.flash_seq = flash_seq_;
  cursor.link_version = links_.link_changes();
  cursor.drop_seq = drop_seq_;
  cursor.run = run_;
  return full;
}

}  // namespace lumetra
