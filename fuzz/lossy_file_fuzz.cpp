// Fuzz target: the lossy model's connectivity file ("sender:receiver:loss"
// entries, platform/pc/radio/rfm_model).
//
// The input is the file. It is read three ways and the results compared:
//   - by read_lossy_entry over an in-memory stream, entry by entry;
//   - by a reference reader below, written from the file format: whitespace
//     is space, tab and line feed; the sender's digits end at ':'; the
//     receiver's at ':' or, after a digit, at whitespace; the loss is made of
//     0-9 . - E e and ends at whitespace; anything else, or the end of the
//     file inside an entry, ends the reading. Entries naming a node of 1000
//     or more are skipped, and a token longer than 127 characters ends the
//     reading (the comparison stops at such a token);
//   - by lossy_init on the same bytes as a file, whose graph must hold every
//     entry but the self-links, each sender's receivers in reverse file
//     order, with the loss read and its draw threshold.
// Finally a few senders transmit a 1 and stop, which must leave every
// receiver's count of ones at zero again.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/kernel/sim_rand.h"

namespace {

struct Entry {
  int sender;
  int receiver;
  double loss;
};

bool ws(int c) { return c == ' ' || c == '\t' || c == '\n'; }
bool digit(int c) { return c >= '0' && c <= '9'; }
bool loss_char(int c) { return digit(c) || c == '.' || c == '-' || c == 'E' || c == 'e'; }

int node_value(const std::string& digits) {
  long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v >= KESNODES) return KESNODES;
  }
  return static_cast<int>(v);
}

// The entries of `text` as the file format defines them. `long_token` tells
// that the reading ended at a token over the length limit, where the reader
// may stop or skip: only the entries before it can be compared then.
std::vector<Entry> reference_entries(const uint8_t* text, size_t size, bool& long_token) {
  std::vector<Entry> out;
  long_token = false;
  size_t i = 0;
  auto next = [&]() -> int { return i < size ? text[i++] : EOF; };
  auto too_long = [&](const std::string& token) {
    long_token = token.size() > LOSSY_TOKEN_MAX;
    return long_token;
  };
  for (;;) {
    std::string one, two, loss;
    int c = next();
    while (ws(c)) c = next();
    for (; digit(c); c = next()) one += static_cast<char>(c);
    if (too_long(one) || c != ':') break;
    for (c = next(); digit(c); c = next()) two += static_cast<char>(c);
    if (too_long(two) || !(c == ':' || (ws(c) && !two.empty()))) break;
    for (c = next(); loss_char(c); c = next()) loss += static_cast<char>(c);
    if (too_long(loss) || loss.empty() || !ws(c)) break;
    const int s = node_value(one);
    const int r = node_value(two);
    if (s >= KESNODES || r >= KESNODES) continue;
    out.push_back(Entry{s, r, std::strtod(loss.c_str(), nullptr)});
  }
  return out;
}

bool same_loss(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void check_threshold(const link_t* l) {
  const int32_t t = l->flip_below.load();
  FUZZ_CHECK(t >= 0 && t <= 100000);
  // Exactly the draws d with data > d / 100000 invert a bit.
  if (t > 0) FUZZ_CHECK(l->data > (t - 1) / 100000.0);
  if (t < 100000) FUZZ_CHECK(!(l->data > t / 100000.0));
}

int memfd = -1;
std::string memfd_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memfd = memfd_create("lossy.nss", MFD_CLOEXEC);
  if (memfd < 0) std::abort();
  memfd_path = "/proc/self/fd/" + std::to_string(memfd);
  kes_state.num_nodes = KESNODES;
  // The reader's messages are formatted as usual, and then dropped.
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  dbg_set(DBG_ERROR | DBG_SIM | DBG_BOOT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;

  // Entry by entry.
  std::vector<Entry> read;
  if (size > 0) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    FUZZ_CHECK(f != nullptr);
    int a = -1, b = -1;
    double p = 0;
    while (read_lossy_entry(f, &a, &b, &p) != 0) {
      FUZZ_CHECK(a >= 0 && a < KESNODES && b >= 0 && b < KESNODES);
      read.push_back(Entry{a, b, p});
      FUZZ_CHECK(read.size() <= size / 4);  // an entry takes 4 bytes at least: "::0" and a blank
    }
    std::fclose(f);
  }

  // Against the file format.
  bool long_token = false;
  const std::vector<Entry> expected = reference_entries(data, size, long_token);
  FUZZ_CHECK(long_token ? read.size() >= expected.size() : read.size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(read[i].sender == expected[i].sender);
    FUZZ_CHECK(read[i].receiver == expected[i].receiver);
    FUZZ_CHECK(same_loss(read[i].loss, expected[i].loss));
  }

  // The graph lossy_init builds from the same bytes as a file.
  rfm_reset_for_tests();
  FUZZ_CHECK(ftruncate(memfd, 0) == 0);
  FUZZ_CHECK(pwrite(memfd, data, size, 0) == static_cast<ssize_t>(size));
  (void)create_lossy_model(memfd_path.c_str());
  lossy_init();
  std::vector<std::vector<const Entry*>> per_sender(KESNODES);
  for (const Entry& e : read) {
    if (e.sender != e.receiver) per_sender[e.sender].push_back(&e);
  }
  std::vector<int> senders;
  for (int s = 0; s < KESNODES; ++s) {
    const link_t* l = lossy_neighbors(s);
    for (auto it = per_sender[s].rbegin(); it != per_sender[s].rend(); ++it) {
      FUZZ_CHECK(l != nullptr);
      FUZZ_CHECK(l->mote == (*it)->receiver);
      FUZZ_CHECK(same_loss(l->data, (*it)->loss));
      check_threshold(l);
      l = l->next_link.load();
    }
    FUZZ_CHECK(l == nullptr);
    if (!per_sender[s].empty() && senders.size() < 8) senders.push_back(s);
  }

  // A 1 sent and taken back leaves no receiver hearing it.
  sim_srand(1);
  for (int s : senders) {
    lossy_transmit(s, 1);
    int32_t ones = 0;
    for (const link_t* l = lossy_neighbors(s); l != nullptr; l = l->next_link.load()) ones += l->bit;
    int32_t active = 0;
    for (int r = 0; r < KESNODES; ++r) active += radio_active[r];
    FUZZ_CHECK(active == ones);
    (void)lossy_hears(per_sender[s].front()->receiver);
    lossy_stop_transmit(s);
    for (int r = 0; r < KESNODES; ++r) FUZZ_CHECK(radio_active[r] == 0);
  }
  rfm_reset_for_tests();
  return 0;
}
