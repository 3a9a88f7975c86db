// The files the browser view draws the network from: the connectivity file
// the simulator was given (directed links "sender:receiver:loss", one per
// line) and a positions file (one "x,y" line per mote, mote 0 first).
//
// Both readers skip blank lines and lines starting with '#', allow blanks
// around the fields, and report the first line they cannot read as a
// lumetra::Error naming the file and the line ("grid.nss line 7: ...").
// Files larger than 64 MiB are refused before they are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra {

struct TopologyLink {
  uint16_t from = 0;
  uint16_t to = 0;
  double loss = 0;  // bit error probability, 0 to 1
};

struct Position {
  double x = 0;
  double y = 0;
};

// Mote numbers are 0 to 999; a link from a mote to itself is skipped, as the
// simulator does.
std::vector<TopologyLink> parse_topology(std::string_view text, const std::string& name);
std::vector<Position> parse_positions(std::string_view text, const std::string& name);

std::vector<TopologyLink> read_topology(const std::string& path);
std::vector<Position> read_positions(const std::string& path);

}  // namespace lumetra
