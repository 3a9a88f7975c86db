// Events as the simulator sends them, built from records for the tests of
// lumetra's views of a run: the start-up event, packets sent on the radio and
// to the serial port, debug messages, LEDs and ADC conversions, and the
// packet records of the network (readings, route updates, floods).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "types/sensing_messages.h"
#include "lib/Broadcast/BcastM.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "tools/lumetra/lumetra_client.h"

namespace lumetra_events {

inline constexpr int64_t kSecond = 4000000;

inline lumetra::EventMessage event(uint16_t type, uint16_t mote, int64_t time, const void* record) {
  std::vector<uint8_t> wire;
  EXPECT_EQ(encode_gui_message(type, mote, time, record, wire), GUI_OK);
  lumetra::EventMessage m;
  const uint8_t* payload = nullptr;
  EXPECT_EQ(decode_gui_message(wire.data(), wire.size(), m.header, payload), GUI_OK);
  m.payload.assign(payload, payload + m.header.payLoadLen);
  return m;
}

// The run-info event with `json` as its text.
inline lumetra::EventMessage run_info(const char* json, int64_t time = 0) {
  VarnelRunInfoEvent rec{};
  std::strncpy(rec.text, json, sizeof rec.text - 1);
  return event(AM_VARNELRUNINFOEVENT, 0, time, &rec);
}

inline lumetra::EventMessage run_end(int64_t time, uint32_t reason = VARNEL_END_TIME_LIMIT) {
  const VarnelEndEvent rec{reason};
  return event(AM_VARNELENDEVENT, 65535, time, &rec);
}

inline lumetra::EventMessage start_up(int motes, int64_t time = 0) {
  VarnelInitEvent init{};
  init.numMotes = motes;
  init.radioModel = 1;
  init.rate = 2500;
  return event(AM_VARNELINITEVENT, 0, time, &init);
}

inline lumetra::EventMessage radio(uint16_t mote, int64_t time, const KES_Msg& rec) {
  RadioMsgSentEvent ev{};
  ev.message = rec;
  return event(AM_RADIOMSGSENTEVENT, mote, time, &ev);
}

inline lumetra::EventMessage serial(uint16_t mote, int64_t time, const KES_Msg& rec) {
  UARTMsgSentEvent ev{};
  ev.message = rec;
  return event(AM_UARTMSGSENTEVENT, mote, time, &ev);
}

inline lumetra::EventMessage debug(uint16_t mote, int64_t time, const char* text) {
  DebugMsgEvent ev{};
  std::strncpy(ev.debugMessage, text, sizeof ev.debugMessage - 1);
  return event(AM_DEBUGMSGEVENT, mote, time, &ev);
}

inline lumetra::EventMessage leds(uint16_t mote, int64_t time, bool red, bool green, bool yellow) {
  LedEvent ev{};
  ev.red = red;
  ev.green = green;
  ev.yellow = yellow;
  return event(AM_LEDEVENT, mote, time, &ev);
}

inline KES_Msg multihop_record(uint8_t type, uint16_t addr, uint16_t source, uint16_t origin, int16_t seqno, uint8_t hops) {
  KES_Msg m{};
  m.addr = addr;
  m.type = type;
  m.group = KES_DEFAULT_AM_GROUP;
  multihop::set_sourceaddr(&m, source);
  multihop::set_originaddr(&m, origin);
  multihop::set_seqno(&m, seqno);
  multihop::set_hopcount(&m, hops);
  return m;
}

// A reading of `origin`, sent on this hop by `source` to `addr`.
inline KES_Msg reading(uint16_t source, uint16_t origin, uint16_t addr, int16_t seqno, uint8_t hops, uint16_t value,
                uint16_t parent) {
  KES_Msg m = multihop_record(AM_QUORLMSG, addr, source, origin, seqno, hops);
  m.length = MULTIHOP_HEADER_LENGTH + QUORL_MSG_LENGTH;
  uint8_t* q = multihop::payload(&m);
  q[0] = QUORL_TYPE_SENSORREADING;
  multihop::put16(q + 1, value);
  multihop::put16(q + 3, parent);
  multihop::put16(q + 5, origin);
  return m;
}

// A route update of `source` with the link estimates `est`.
inline KES_Msg route_update(uint16_t source, uint8_t hops, uint16_t parent, int16_t seqno,
                     const std::vector<std::pair<uint16_t, uint8_t>>& est = {}) {
  KES_Msg m = multihop_record(AM_MULTIHOPMSG, KES_BCAST_ADDR, source, source, seqno, hops);
  m.length = static_cast<uint8_t>(MULTIHOP_HEADER_LENGTH + multihop::ROUTE_PACKET_HEADER +
                                  multihop::ROUTE_EST_ENTRY * est.size());
  multihop::set_route_parent(&m, parent);
  multihop::set_route_estEntries(&m, static_cast<uint8_t>(est.size()));
  for (size_t i = 0; i < est.size(); ++i) multihop::set_route_est(&m, static_cast<int>(i), est[i].first, est[i].second);
  return m;
}

// A flooded application command as a mote forwards it.
inline KES_Msg flood(uint8_t command, int16_t seqno, uint32_t argument = 0) {
  KES_Msg m{};
  m.addr = KES_BCAST_ADDR;
  m.type = AM_QUORLCMDMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = BcastM::BCAST_HEADER_LENGTH + 5;
  uint8_t* d = reinterpret_cast<uint8_t*>(m.data);
  multihop::put16(d, static_cast<uint16_t>(seqno));
  d[2] = command;
  for (int i = 0; i < 4; ++i) d[3 + i] = static_cast<uint8_t>(argument >> (8 * i));
  return m;
}

inline lumetra::EventMessage adc(uint16_t mote, int64_t time, uint8_t port, uint16_t value) {
  ADCDataReadyEvent ev{};
  ev.port = port;
  ev.data = value;
  return event(AM_ADCDATAREADYEVENT, mote, time, &ev);
}

}  // namespace lumetra_events
