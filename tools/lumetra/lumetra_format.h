// Lumetra's text handling: parsing of command-line values (numbers, rates,
// probabilities, debug mode lists), the simulator's time format, JSON string
// escaping and the printing of variable bytes as numbers.
//
// Everything here is a pure function of its arguments: no I/O, no state, safe
// on any thread. Parsers never throw; they report a bad value by returning
// false (and, where useful, what was wrong).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumetra {

// A failure that ends the program with one line on standard error. `status`
// is the exit status: 1 for failures while talking to the simulator, 2 for
// bad command lines.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, int status = 1) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A bad command line: exit status 2.
inline Error UsageError(const std::string& what) { return Error(what, 2); }

constexpr int64_t TICKS_PER_SECOND = 4000000;

// Simulation time as the simulator prints it: "hours:minutes:seconds." and 8
// digits of 10 ns ("0:1:5.00000025"). Negative times get a leading "-".
std::string format_time(int64_t ticks);

// `value` / 10^`decimals` in decimal, without trailing zeros ("2.5", "1000",
// "0.0001"); for rates in thousandths and probabilities in ten-thousandths.
std::string fixed_point_text(uint64_t value, unsigned decimals);

// Unsigned integer in decimal or, with a 0x prefix, hexadecimal; no sign, no
// blanks, nothing after it; at most `max`.
bool parse_uint(std::string_view text, uint64_t max, uint64_t& out);

// A simulation rate in times real time ("2.5", "1e3") as thousandths, rounded
// to the nearest; false unless it is a finite number whose thousandths are 1
// to 4294967295.
bool parse_rate(std::string_view text, uint32_t& thousandths);

// A loss probability from 0 to 1 as ten-thousandths, rounded to the nearest.
bool parse_probability(std::string_view text, uint32_t& scaled);

// A comma-separated list of the simulator's debug mode names (dbg_nametab), each optionally preceded by "-" to
// remove its bits; applied in order to an empty mask, as the simulator reads
// its DBG variable. False for an unknown name (stored in `unknown`) or a list
// with no name at all.
bool parse_dbg_modes(std::string_view text, uint64_t& mask, std::string& unknown);

// A debug message on one line: surrounding line ends dropped, other control
// characters shown as blanks.
std::string one_line(std::string_view text);

// `text` as the inside of a JSON string (quotes, backslashes and control
// characters escaped; other bytes as they are).
std::string json_escape(std::string_view text);

// How lumetra prints the bytes of a variable.
struct NumberFormat {
  unsigned width = 0;  // bytes per number: 1, 2, 4 or 8; 0 = the whole value if it
                       // is 1, 2, 4 or 8 bytes long, else single bytes
  bool is_signed = false;
  bool hex = false;
};

// The bytes of a little-endian value as numbers of `format.width` bytes,
// separated by blanks, 16 numbers per line, with a final newline. Trailing
// bytes that do not fill a whole number are printed as single bytes.
std::string format_numbers(std::span<const uint8_t> bytes, const NumberFormat& format);

}  // namespace lumetra
