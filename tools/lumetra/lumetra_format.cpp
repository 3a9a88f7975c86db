/*
 * Turns command-line text into checked numbers and masks, and turns simulator values and bytes
 * into text. The rate and probability parsers share one strict wrapper around strtod and then
 * scale to an integer, while parse_uint runs its own digit loop to hold the caller's limit
 * exactly. Parsers write their result only once the whole text is accepted, so the caller's value
 * survives a failed call. Variable bytes are printed in three steps: format_numbers cuts them into
 * groups, little_endian joins each group and number_text writes it.
 */
#include "tools/lumetra/lumetra_format.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "types/dbg_modes.h"

namespace lumetra {

namespace {

// strtod needs a NUL-terminated string; values longer than this are not
// numbers anyone means.
constexpr size_t kMaxNumberText = 64;

bool parse_double(std::string_view text, double& out) {
  if (text.empty() || text.size() > kMaxNumberText) return false;
  char buf[kMaxNumberText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (buf[0] == ' ' || buf[0] == '\t' || buf[0] == '\n') return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(buf, &end);
  // The end check rejects trailing text such as "2.5x" and also a NUL inside the value, where
  // strtod stops early. ERANGE rejects figures too large or too small for a double, and isfinite
  // rejects "inf" and "nan", which strtod itself accepts.
  if (errno == ERANGE || end != buf + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

uint64_t little_endian(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

std::string number_text(uint64_t v, unsigned width, const NumberFormat& f) {
  char buf[32];
  if (f.hex) {
    std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, static_cast<int>(2 * width), v);
  } else if (f.is_signed) {
    const unsigned bits = 8 * width;
    int64_t s = static_cast<int64_t>(v);
    // Sign extension by hand: for width 1, 0xff has its top bit set and becomes 255 - 256 = -1. At
    // 64 bits the cast above has already done this, and a shift by 64 would be undefined.
    if (bits < 64 && (v >> (bits - 1)) != 0) s = static_cast<int64_t>(v) - static_cast<int64_t>(1ull << bits);
    std::snprintf(buf, sizeof buf, "%" PRId64, s);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  }
  return buf;
}

}  // namespace

std::string format_time(int64_t ticks) {
  // Magnitude as unsigned, so that the most negative time has one too.
  const bool negative = ticks < 0;
  const uint64_t t = negative ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
  const uint64_t seconds_total = t / TICKS_PER_SECOND;
  // One tick is 250 ns, or 25 units of 10 ns, so the largest remainder, 3999999 ticks, gives
  // 99999975 and fits the 8 digits.
  const uint64_t ten_ns = (t % TICKS_PER_SECOND) * 25;
  const uint64_t minutes_total = seconds_total / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%" PRIu64 ":%" PRIu64 ":%" PRIu64 ".%08" PRIu64, negative ? "-" : "",
                minutes_total / 60, minutes_total % 60, seconds_total % 60, ten_ns);
  return buf;
}

std::string fixed_point_text(uint64_t value, unsigned decimals) {
  uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::string fraction = std::to_string(value % scale);
  // to_string drops leading zeros, which must come back before the trailing ones go: 1 with 4
  // decimals gives "1", then "0001", hence "0.0001".
  fraction.insert(0, decimals - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

bool parse_uint(std::string_view text, uint64_t max, uint64_t& out) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests v * base + d <= max without computing it, so nothing can overflow. With max 255, "256"
    // reaches v = 25 and d = 6, and 25 > 249 / 10 = 24 rejects it. The first test keeps max - d
    // from wrapping.
    if (d > max || v > (max - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

bool parse_rate(std::string_view text, uint32_t& thousandths) {
  double r = 0;
  if (!parse_double(text, r)) return false;
  const double t = std::nearbyint(r * 1000.0);
  // Written as a negated range so that the cast below sees only values that fit. "0.0004" rounds
  // to 0 thousandths and is refused.
  if (!(t >= 1.0 && t <= 4294967295.0)) return false;
  thousandths = static_cast<uint32_t>(t);
  return true;
}

bool parse_probability(std::string_view text, uint32_t& scaled) {
  double p = 0;
  if (!parse_double(text, p)) return false;
  // Checked before rounding, as 1.00001 would otherwise round to 10000 and pass as 1.
  if (!(p >= 0.0 && p <= 1.0)) return false;
  scaled = static_cast<uint32_t>(std::nearbyint(p * 10000.0));
  return true;
}

bool parse_dbg_modes(std::string_view text, uint64_t& mask, std::string& unknown) {
  uint64_t m = 0;
  bool any = false;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (piece.empty()) continue;  // as the simulator: empty pieces are skipped
    const bool remove = piece[0] == '-';
    const std::string_view name = remove ? piece.substr(1) : piece;
    const dbg_mode* found = nullptr;
    for (const dbg_mode* d = dbg_nametab; d->d_name != nullptr; ++d) {
      if (name == d->d_name) {
        found = d;
        break;
      }
    }
    if (found == nullptr) {
      unknown = std::string(piece);
      return false;
    }
    m = remove ? (m & ~found->d_mode) : (m | found->d_mode);
    any = true;
  }
  if (!any) {
    // An empty `unknown` tells the caller that no name was given, as opposed to a wrong one. A
    // list whose names cancel out still succeeds, with mask 0.
    unknown.clear();
    return false;
  }
  mask = m;
  return true;
}

std::string one_line(std::string_view t) {
  while (!t.empty() && (t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would turn into blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string format_numbers(std::span<const uint8_t> bytes, const NumberFormat& format) {
  unsigned width = format.width;
  if (width == 0) {
    const size_t n = bytes.size();
    width = (n == 1 || n == 2 || n == 4 || n == 8) ? static_cast<unsigned>(n) : 1;
  }
  std::string out;
  size_t count = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    // Once fewer than `width` bytes remain, the rest go out singly: 6 bytes at width 4 give one
    // 4-byte number and two single bytes.
    const unsigned w = bytes.size() - i >= width ? width : 1;
    if (count > 0) out += count % 16 == 0 ? '\n' : ' ';
    out += number_text(little_endian(bytes.data() + i, w), w, format);
    i += w;
    ++count;
  }
  out += '\n';
  return out;
}

}  // namespace lumetra
