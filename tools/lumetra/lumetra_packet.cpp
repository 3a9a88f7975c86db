/*
 * Decodes packet records into DecodedPacket and words them for people. decode_packet() chooses the
 * kind by message type and length, and packet_summary() builds its line from that result alone,
 * with the helpers here naming commands, hop counts and addresses.
 */
#include "tools/lumetra/lumetra_packet.h"

#include <cstdio>

#include "types/sensing_messages.h"
#include "lib/Broadcast/BcastM.h"
#include "lib/Route/MultihopMsg.h"

namespace lumetra {

namespace {

// Low byte first: 0x34 0x12 gives 0x1234. Reading single bytes needs no alignment.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

DecodedPacket decode_packet(const KES_Msg& m) {
  DecodedPacket p;
  p.addr = m.addr;
  p.type = m.type;
  p.group = m.group;
  p.length = m.length;
  // A length above DATA_LENGTH is cut to it, so no read below leaves `data`.
  const int n = m.length < DATA_LENGTH ? m.length : DATA_LENGTH;
  // Unsigned bytes, so that values above 127 are not sign-extended.
  const uint8_t* d = reinterpret_cast<const uint8_t*>(m.data);
  p.data.assign(d, d + n);
  // The header fields are filled in for both types even if the body then proves too short; `kind`
  // stays Other in that case.
  if ((m.type == AM_QUORLMSG || m.type == AM_MULTIHOPMSG) && n >= MULTIHOP_HEADER_LENGTH) {
    p.source = multihop::sourceaddr(&m);
    p.origin = multihop::originaddr(&m);
    p.seqno = multihop::seqno(&m);
    p.hops = multihop::hopcount(&m);
    const uint8_t* q = d + MULTIHOP_HEADER_LENGTH;
    const int left = n - MULTIHOP_HEADER_LENGTH;
    if (m.type == AM_QUORLMSG && left >= QUORL_MSG_LENGTH && q[0] == QUORL_TYPE_SENSORREADING) {
      p.kind = PacketKind::Reading;
      p.value = le16(q + 1);
      p.parent = le16(q + 3);
    } else if (m.type == AM_MULTIHOPMSG && left >= multihop::ROUTE_PACKET_HEADER) {
      p.kind = PacketKind::Route;
      p.parent = le16(q);
      const int entries = q[2];
      // The packet's own entry count is not enough: entry i is read only if its end, the header
      // plus i + 1 entries, lies within `left`.
      for (int i = 0; i < entries && multihop::ROUTE_PACKET_HEADER + multihop::ROUTE_EST_ENTRY * (i + 1) <= left; ++i) {
        const uint8_t* e = q + multihop::ROUTE_PACKET_HEADER + multihop::ROUTE_EST_ENTRY * i;
        p.estimates.emplace_back(le16(e), e[2]);
      }
    }
  } else if (m.type == AM_QUORLCMDMSG && n >= BcastM::BCAST_HEADER_LENGTH + 1) {
    p.kind = PacketKind::Command;
    p.flood_seqno = static_cast<int16_t>(le16(d));
    const uint8_t* c = d + BcastM::BCAST_HEADER_LENGTH;
    const int left = n - BcastM::BCAST_HEADER_LENGTH;
    p.command = c[0];
    // Low byte first, up to four bytes: e8 03 00 00 gives 1000. Bytes the packet does not have
    // count as zero.
    for (int i = 0; i < 4 && 1 + i < left; ++i) p.argument |= static_cast<uint32_t>(c[1 + i]) << (8 * i);
    // Focus uses only the low 16 bits, so whatever follows them is dropped.
    if (p.command == QUORL_TYPE_FOCUS) p.argument &= 0xFFFF;
  }
  return p;
}

std::string command_name(uint8_t command) {
  switch (command) {
    case QUORL_TYPE_SENSORREADING: return "reading";
    case QUORL_TYPE_ROOTBEACON: return "rootbeacon";
    case QUORL_TYPE_SETRATE: return "setrate";
    case QUORL_TYPE_SLEEP: return "sleep";
    case QUORL_TYPE_WAKEUP: return "wakeup";
    case QUORL_TYPE_FOCUS: return "focus";
    case QUORL_TYPE_UNFOCUS: return "unfocus";
    default: return "command " + std::to_string(command);
  }
}

namespace {

std::string hops_text(uint8_t hops) { return hops == 255 ? "none" : std::to_string(hops); }

std::string address_text(uint16_t addr) {
  if (addr == KES_BCAST_ADDR) return "all";
  if (addr == KES_UART_ADDR) return "serial";
  return std::to_string(addr);
}

}  // namespace

// Reserves three characters a byte, two digits and a space; the first byte has no space before it.
std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The fixed wording goes through `buf`, which snprintf cuts off rather than overruns. The hex
// bytes are added outside it.
std::string packet_summary(const DecodedPacket& p) {
  char buf[256];
  switch (p.kind) {
    case PacketKind::Reading:
      // A reading shows no parent by the broadcast address in its parent field, whereas a route
      // update does so by hop count 255.
      std::snprintf(buf, sizeof buf, "reading %u of mote %u, hop by %u to %s (seqno %d, hops %s, parent %s)", p.value,
                    p.origin, p.source, address_text(p.addr).c_str(), p.seqno, hops_text(p.hops).c_str(),
                    p.parent == KES_BCAST_ADDR ? "none" : std::to_string(p.parent).c_str());
      return buf;
    case PacketKind::Route:
      std::snprintf(buf, sizeof buf, "route update of mote %u: parent %s, hops %s, %zu link estimate%s (seqno %d)",
                    p.source, p.hops == 255 ? "none" : std::to_string(p.parent).c_str(), hops_text(p.hops).c_str(),
                    p.estimates.size(), p.estimates.size() == 1 ? "" : "s", p.seqno);
      return buf;
    case PacketKind::Command:
      // Only these two commands are shown with their argument.
      if (p.command == QUORL_TYPE_SETRATE || p.command == QUORL_TYPE_FOCUS) {
        std::snprintf(buf, sizeof buf, "flooded %s %u (flood seqno %d)", command_name(p.command).c_str(), p.argument,
                      p.flood_seqno);
      } else {
        std::snprintf(buf, sizeof buf, "flooded %s (flood seqno %d)", command_name(p.command).c_str(), p.flood_seqno);
      }
      return buf;
    case PacketKind::Other:
      break;
  }
  std::snprintf(buf, sizeof buf, "packet of type %u to %s, %u bytes", p.type, address_text(p.addr).c_str(), p.length);
  if (p.data.empty()) return buf;
  return std::string(buf) + ": " + hex_bytes(p.data);
}

}  // namespace lumetra
