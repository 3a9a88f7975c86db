// What a packet record carries, decoded for people: the multi-hop header and
// the reading of the sensing application, route updates with their link
// estimates, and flooded commands. Used by the browser bridge's log and for
// following the routing tree.
//
// Every decoder reads only the record it is given (44 bytes) and only the
// part of `data` that the record's `length` announces, capped at the 29 bytes
// of `data`: a packet too short for a field is decoded as "other".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/AM.h"

namespace lumetra {

enum class PacketKind { Reading, Route, Command, Other };

struct DecodedPacket {
  PacketKind kind = PacketKind::Other;
  uint16_t addr = 0;  // where the record goes (65535: broadcast, 126: serial port)
  uint8_t type = 0;
  uint8_t group = 0;
  uint8_t length = 0;
  // The first min(length, 29) bytes of `data`: all that is known of a
  // packet of another kind (an image's own active-message types).
  std::vector<uint8_t> data;
  // Multi-hop header, for readings and route updates.
  uint16_t source = 0;  // the mote that sent this hop
  uint16_t origin = 0;  // the mote that made the packet
  int16_t seqno = 0;
  uint8_t hops = 0;     // the sender's hop count; 255: it has no parent
  // Reading.
  uint16_t value = 0;
  uint16_t parent = 0;  // of a reading: the origin's parent; of a route update: the sender's
  // Route update: (neighbour, receive estimate) pairs.
  std::vector<std::pair<uint16_t, uint8_t>> estimates;
  // Flooded command.
  int16_t flood_seqno = 0;
  uint8_t command = 0;  // QUORL_TYPE_...
  uint32_t argument = 0;
};

DecodedPacket decode_packet(const KES_Msg& m);

// "sleep", "setrate", ... for a flooded command type; "command N" otherwise.
std::string command_name(uint8_t command);

// One line for people: "reading 512 from 3 via 2 (seqno 7, hops 2, parent 2)";
// a packet of another kind shows its type and bytes: "packet of type 99 to
// all, 3 bytes: 01 02 03".
std::string packet_summary(const DecodedPacket& p);

// "01 02 03", or "-" for none.
std::string hex_bytes(const std::vector<uint8_t>& bytes);

}  // namespace lumetra
