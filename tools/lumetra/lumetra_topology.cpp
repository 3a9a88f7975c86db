/*
 * Reads the text files that describe a network's links and its motes' positions. The read_
 * functions load a whole file and hand it to the matching parse_ function, with the path as the
 * name used in errors. Both parsers run through for_each_line, which strips blanks, skips comments
 * and counts lines. The first bad line throws, so a caller gets a complete list or none.
 */
#include "tools/lumetra/lumetra_topology.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/lumetra/lumetra_format.h"

namespace lumetra {

namespace {

constexpr uint64_t kMaxMote = 999;
constexpr std::streamoff kMaxFileBytes = 64 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_real(std::string_view text, double& out) {
  // The copy gives strtod the terminating null that a string_view need not have.
  const std::string s(trim(text));
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  // The whole field must be used up, so "0.5x" fails. strtod also accepts "inf" and "nan", which
  // isfinite turns away; the range check on the loss relies on that, as comparisons with NaN are
  // false.
  return end == s.c_str() + s.size() && errno == 0 && std::isfinite(out);
}

// Calls `line(number, text)` for every line that is not blank or a comment.
template <typename F>
void for_each_line(std::string_view text, F&& line) {
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view l = trim(text.substr(0, end));
    // The last line may lack its newline; then all that is left is removed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines and comments are skipped, so the number in an error matches the
    // line in the file.
    ++number;
    if (l.empty() || l.front() == '#') continue;
    line(number, l);
  }
}

[[noreturn]] void bad_line(const std::string& name, size_t number, const std::string& what) {
  throw Error(name + " line " + std::to_string(number) + ": " + what);
}

std::string read_file(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(std::string("cannot open the ") + what + " " + path + ": " + std::strerror(errno));
  // The size is taken from the end position, so that a file over the limit is refused before its
  // content is loaded.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size > kMaxFileBytes) throw Error(path + " is larger than 64 MiB, which is no " + what);
  in.seekg(0);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<TopologyLink> parse_topology(std::string_view text, const std::string& name) {
  std::vector<TopologyLink> links;
  for_each_line(text, [&](size_t number, std::string_view l) {
    // In "3:7:0.05" the colons are at 1 and 3, which gives sender "3", receiver "7" and loss
    // "0.05". A third colon would end up in the loss field and fail there.
    const size_t a = l.find(':');
    const size_t b = a == std::string_view::npos ? a : l.find(':', a + 1);
    if (b == std::string_view::npos) bad_line(name, number, "expected sender:receiver:loss");
    uint64_t from = 0;
    uint64_t to = 0;
    double loss = 0;
    if (!parse_uint(trim(l.substr(0, a)), kMaxMote, from) || !parse_uint(trim(l.substr(a + 1, b - a - 1)), kMaxMote, to)) {
      bad_line(name, number, "mote numbers must be from 0 to 999");
    }
    if (!parse_real(l.substr(b + 1), loss) || loss < 0 || loss > 1) {
      bad_line(name, number, "the loss must be a number from 0 to 1");
    }
    // A mote's link to itself is dropped only after its fields were checked, so a bad loss on such
    // a line is still an error.
    if (from != to) links.push_back({static_cast<uint16_t>(from), static_cast<uint16_t>(to), loss});
  });
  return links;
}

std::vector<Position> parse_positions(std::string_view text, const std::string& name) {
  std::vector<Position> positions;
  for_each_line(text, [&](size_t number, std::string_view l) {
    const size_t comma = l.find(',');
    Position p;
    if (comma == std::string_view::npos || !parse_real(l.substr(0, comma), p.x) ||
        !parse_real(l.substr(comma + 1), p.y)) {
      bad_line(name, number, "expected x,y (two numbers)");
    }
    // Tested before the new position is added: with 1000 stored, the next one is refused.
    if (positions.size() > kMaxMote) bad_line(name, number, "more than 1000 positions");
    positions.push_back(p);
  });
  return positions;
}

std::vector<TopologyLink> read_topology(const std::string& path) {
  return parse_topology(read_file(path, "connectivity file"), path);
}

std::vector<Position> read_positions(const std::string& path) {
  return parse_positions(read_file(path, "positions file"), path);
}

}  // namespace lumetra
