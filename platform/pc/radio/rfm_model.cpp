#include "platform/pc/radio/rfm_model.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/kernel/sim_rand.h"

std::atomic<link_t*> radio_connectivity[KESNODES];
int32_t radio_active[KESNODES];
int8_t transmitting[KESNODES];
int16_t radio_heard[KESNODES];
bool radio_idle_state[KESNODES];
double noise_prob = 0.0;
const char* lossyFileName = "lossy.nss";
std::mutex radioConnectivityLock;
int32_t one_cell_size = 0;
std::atomic<link_t*> one_cell_links[KESNODES];
std::atomic<uint32_t> rfm_links_version{0};

namespace {

constexpr const char* kDefaultLossyFile = "lossy.nss";

// The link pool; guarded by radioConnectivityLock.
link_t* free_list = nullptr;
int32_t num_free_links = 0;
// Every block ever taken. Blocks are never given back during a run; the list
// only lets the test reset release them.
std::vector<link_t*> pool_blocks;

// Every mote of the cell hears 1 while this is above 0. All motes of the
// simple model see exactly the same transmissions, so one count stands for
// the per-receiver counts of the lossy model, and transmit and stop cost O(1)
// instead of a pass over all motes.
int32_t simple_active_count = 0;

link_t* new_block(link_t* tail) {
  auto* block = new link_t[NUM_NODES_ALLOC];
  pool_blocks.push_back(block);
  for (int i = 0; i < NUM_NODES_ALLOC - 1; ++i) {
    block[i].next_link.store(&block[i + 1], std::memory_order_relaxed);
  }
  block[NUM_NODES_ALLOC - 1].next_link.store(tail, std::memory_order_relaxed);
  return block;
}

// Puts `l` at the head of `sender`'s list. The link is complete before the
// release store makes it visible to unlocked walkers. Caller holds the lock.
void push_link(int sender, link_t* l) {
  l->next_link.store(radio_connectivity[sender].load(std::memory_order_relaxed), std::memory_order_relaxed);
  radio_connectivity[sender].store(l, std::memory_order_release);
}

link_t* head_of(int moteID) { return radio_connectivity[moteID].load(std::memory_order_acquire); }
link_t* next_of(const link_t* l) { return l->next_link.load(std::memory_order_acquire); }

bool valid_node(int moteID) { return moteID >= 0 && moteID < KESNODES; }

// Lossy model: how many of each sender's edges carry a 1 now. A sender whose
// last bit reached no receiver as a 1 has nothing to take back when it stops.
int32_t ones_on_links[KESNODES];

}  // namespace

int32_t loss_flip_below(double prob) {
  constexpr int32_t kDraws = 100000;
  // prob > d / 100000.0 holds for a prefix of the draws d, since d / 100000.0
  // grows with d: find where it ends, starting next to the exact answer.
  if (!(prob > 0.0)) return 0;  // also NaN
  if (prob >= 1.0) return kDraws;
  auto d = static_cast<int32_t>(prob * kDraws);
  while (d > 0 && !(prob > (d - 1) / static_cast<double>(kDraws))) --d;
  while (d < kDraws && prob > d / static_cast<double>(kDraws)) ++d;
  return d;
}

void link_set_loss(link_t* l, double prob) {
  l->data = prob;
  l->flip_below.store(loss_flip_below(prob), std::memory_order_relaxed);
}

int adjacency_list_init() {
  std::lock_guard<std::mutex> hold(radioConnectivityLock);
  free_list = new_block(nullptr);
  num_free_links = NUM_NODES_ALLOC;
  return 1;
}

link_t* allocate_link(int mote) {
  if (num_free_links == 0) {
    free_list = new_block(free_list);
    num_free_links += NUM_NODES_ALLOC;
  }
  link_t* l = free_list;
  free_list = l->next_link.load(std::memory_order_relaxed);
  l->mote = mote;
  link_set_loss(l, 0.0);
  l->bit = 0;
  l->next_link.store(nullptr, std::memory_order_relaxed);
  --num_free_links;
  return l;
}

namespace {

// Links from `sender` to every other mote below `n`, highest number first,
// with probability 0.0, chained in front of `rest`. Returns the first (or
// `rest` when there is no other mote). Caller holds the lock.
link_t* one_cell_chain(int sender, int n, link_t* rest) {
  link_t* first = rest;
  for (int j = 0; j < n; ++j) {
    if (j == sender) continue;
    link_t* l = allocate_link(j);
    l->next_link.store(first, std::memory_order_relaxed);
    first = l;
  }
  return first;
}

// Simple model: whether `sender` -> `receiver` is one of the cell's implicit
// links (which may or may not be materialised yet).
bool one_cell_link_exists(int sender, int receiver) {
  return sender < one_cell_size && receiver < one_cell_size && sender != receiver;
}

// Simple model: appends the cell's links of `sender` after its run-time
// links, once. The records are complete and one_cell_links is set before the
// store that links them in, so an unlocked visitor reaching them knows them.
// Caller holds the lock.
void materialise_one_cell(int sender) {
  if (sender >= one_cell_size || one_cell_links[sender].load(std::memory_order_relaxed) != nullptr) return;
  link_t* first = one_cell_chain(sender, one_cell_size, nullptr);
  if (first == nullptr) return;  // a cell of one mote
  one_cell_links[sender].store(first, std::memory_order_release);
  link_t* last = radio_connectivity[sender].load(std::memory_order_relaxed);
  if (last == nullptr) {
    radio_connectivity[sender].store(first, std::memory_order_release);
    return;
  }
  while (link_t* next = last->next_link.load(std::memory_order_relaxed)) last = next;
  last->next_link.store(first, std::memory_order_release);
}

}  // namespace

void static_one_cell_init() {
  std::lock_guard<std::mutex> hold(radioConnectivityLock);
  radio_connectivity[0].store(nullptr, std::memory_order_relaxed);
  const int n = kes_state.num_nodes;
  for (int i = 0; i < n; ++i) {
    radio_connectivity[i].store(one_cell_chain(i, n, head_of(i)), std::memory_order_release);
  }
}

// ---------------------------------------------------------------------------
// Simple model

// The cell's links stay implicit (see rfm_for_each_receiver): n(n-1) records
// would be most of the memory of a large run, and only a `neighbors` caller
// or a change to one of them needs the records of a sender.
void simple_init() {
  (void)adjacency_list_init();
  {
    std::lock_guard<std::mutex> hold(radioConnectivityLock);
    radio_connectivity[0].store(nullptr, std::memory_order_relaxed);
    one_cell_size = kes_state.num_nodes;
  }
  for (int i = 0; i < kes_state.num_nodes; ++i) radio_active[i] = 0;
  simple_active_count = 0;
}

void simple_transmit(int moteID, int8_t bit) {
  assert(valid_node(moteID));
  transmitting[moteID] = bit;
  simple_active_count += bit;
}

void simple_stops_transmit(int moteID) {
  assert(valid_node(moteID));
  if (transmitting[moteID] != 0) {
    transmitting[moteID] = 0;
    simple_active_count -= 1;
  }
}

int8_t simple_hears(int moteID) {
  // Only the motes of the run belong to the cell.
  if (moteID < 0 || moteID >= kes_state.num_nodes) return 0;
  return simple_active_count > 0 ? 1 : 0;
}

bool simple_connected(int moteID1, int moteID2) {
  (void)moteID1;
  (void)moteID2;
  return true;
}

// The whole list, the cell's links materialised for this sender on the first
// call; the bit-level radio walks them with rfm_for_each_receiver instead.
link_t* simple_neighbors(int moteID) {
  assert(valid_node(moteID));
  std::lock_guard<std::mutex> hold(radioConnectivityLock);
  materialise_one_cell(moteID);
  return head_of(moteID);
}

// ---------------------------------------------------------------------------
// Lossy connectivity file

namespace {

LossyFileReport lossy_report;  // main thread, from lossy_init

// Reads the file a character at a time, counting lines (from 1), and keeps
// the lines of the entries it leaves out.
struct EntryReader {
  explicit EntryReader(FILE* f) : file(f) {}
  FILE* file;
  LossyFileReport* report = nullptr;  // null: nothing is kept
  int line = 1;                       // line of the character last read
  int entry_line = 0;                 // line of the last entry's first character
  bool at_end = false;                // the last 0 was the end of the file
  int last_skipped = 0;

  int get() {
    if (pending_newline) {
      ++line;
      pending_newline = false;
    }
    const int c = std::fgetc(file);
    pending_newline = c == '\n';
    return c;
  }
  // Counts `l` as a skipped line, once however many entries it holds.
  void skip_line(int l) {
    if (report == nullptr || l == last_skipped) return;
    last_skipped = l;
    ++report->skipped_lines;
    if (report->first_skipped_line == 0) report->first_skipped_line = l;
  }

 private:
  bool pending_newline = false;
};

// Whitespace of the file: space, tab and line feed; carriage return is an
// ordinary character.
bool is_space(int c) { return is_lossy_space(c); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_loss_char(int c) { return is_digit(c) || c == '.' || c == '-' || c == 'E' || c == 'e'; }

struct Token {
  char text[LOSSY_TOKEN_MAX + 1] = {};
  int len = 0;

  // False, with a message, when the token would grow past its limit.
  bool add(int c) {
    if (len == LOSSY_TOKEN_MAX) {
      text[20] = '\0';
      dbg(DBG_ERROR, "RFM: token \"%s...\" in %s is longer than %d characters; no more entries are read\n", text,
          lossyFileName, LOSSY_TOKEN_MAX);
      return false;
    }
    text[len++] = static_cast<char>(c);
    text[len] = '\0';
    return true;
  }

  // Value of a digit string, as atoi gives it for numbers that fit; larger
  // numbers stop at KESNODES (only the test against the limit matters).
  int node_number() const {
    int v = 0;
    for (int i = 0; i < len && v < KESNODES; ++i) v = v * 10 + (text[i] - '0');
    return v < KESNODES ? v : KESNODES;
  }
};

// One entry as written, without range checks. 0 at the end of the file
// (`at_end` set) or at a malformed entry.
int read_raw_entry(EntryReader& r, Token& one, Token& two, Token& loss) {
  int c = r.get();
  while (is_space(c)) c = r.get();
  r.entry_line = r.line;
  if (c == EOF) {
    r.at_end = true;
    return 0;
  }

  for (; is_digit(c); c = r.get()) {
    if (!one.add(c)) return 0;
  }
  if (c != ':') return 0;

  for (c = r.get();; c = r.get()) {
    if (is_digit(c)) {
      if (!two.add(c)) return 0;
      continue;
    }
    if (c == ':' || (is_space(c) && two.len > 0)) break;
    return 0;
  }

  for (c = r.get(); is_loss_char(c); c = r.get()) {
    if (!loss.add(c)) return 0;
  }
  if (loss.len == 0 || !is_space(c)) return 0;
  return 1;
}

int read_entry(EntryReader& r, int* mote_one, int* mote_two, double* loss) {
  for (;;) {
    Token one, two, prob;
    if (read_raw_entry(r, one, two, prob) == 0) return 0;
    const int sender = one.node_number();
    const int receiver = two.node_number();
    if (sender >= KESNODES || receiver >= KESNODES) {
      dbg(DBG_ERROR, "RFM: skipping entry %s:%s:%s of %s: node numbers must be below %d\n", one.text, two.text,
          prob.text, lossyFileName, KESNODES);
      r.skip_line(r.entry_line);
      continue;
    }
    *mote_one = sender;
    *mote_two = receiver;
    // strtod is atof with defined results for out-of-range values.
    *loss = std::strtod(prob.text, nullptr);
    return 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lossy model

void lossy_init() {
  LossyFileReport& report = lossy_report;
  report = LossyFileReport{};
  FILE* file = std::fopen(lossyFileName, "r");
  const int open_errno = errno;
  dbg_clear(DBG_SIM, "Initializing lossy model from %s.\n", lossyFileName);
  (void)adjacency_list_init();
  if (file == nullptr) {
    report.error = std::strerror(open_errno);
    dbg(DBG_SIM, "Cannot open %s - assuming single radio cell\n", lossyFileName);
    static_one_cell_init();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(radioConnectivityLock);
    for (int i = 0; i < KESNODES; ++i) {
      radio_connectivity[i].store(nullptr, std::memory_order_relaxed);
      radio_idle_state[i] = false;
      radio_heard[i] = 0;
    }
    EntryReader reader(file);
    reader.report = &report;
    int mote_one = 0;
    int mote_two = 0;
    double loss = 0.0;
    while (read_entry(reader, &mote_one, &mote_two, &loss) != 0) {
      if (mote_one == mote_two) {
        reader.skip_line(reader.entry_line);
        continue;
      }
      link_t* l = allocate_link(mote_two);
      link_set_loss(l, loss);
      push_link(mote_one, l);
      ++report.links;
    }
    // Reading stopped at a malformed entry: that line and every later one
    // that holds anything are left out.
    if (!reader.at_end) {
      reader.skip_line(reader.entry_line);
      for (int c = reader.get(); c != EOF; c = reader.get()) {
        if (!is_lossy_space(c)) reader.skip_line(reader.line);
      }
    }
  }
  if (std::ferror(file)) {
    report.error = std::strerror(errno != 0 ? errno : EIO);
  } else {
    report.read = true;
  }
  std::fclose(file);
  dbg(DBG_BOOT, "RFM connectivity graph constructed.\n");
}

const LossyFileReport& lossy_file_report() { return lossy_report; }

// One draw per edge, in list order, whatever the bit and the loss.
void lossy_transmit(int moteID, int8_t bit) {
  assert(valid_node(moteID));
  transmitting[moteID] = bit;
  int32_t ones = 0;
  for (link_t* l = head_of(moteID); l != nullptr; l = next_of(l)) {
    const int32_t draw = sim_rand() % 100000;
    int8_t delivered = bit;
    if (draw < l->flip_below.load(std::memory_order_relaxed)) delivered = bit == 0 ? 1 : 0;
    radio_active[l->mote] += delivered;
    radio_idle_state[l->mote] = false;
    l->bit = delivered;
    ones += delivered;
  }
  ones_on_links[moteID] = ones;
}

void lossy_stop_transmit(int moteID) {
  assert(valid_node(moteID));
  transmitting[moteID] = 0;
  if (ones_on_links[moteID] == 0) return;  // every edge's bit is 0 already
  for (link_t* l = head_of(moteID); l != nullptr; l = next_of(l)) {
    radio_active[l->mote] -= l->bit;
    l->bit = 0;
  }
  ones_on_links[moteID] = 0;
}

int8_t lossy_hears(int moteID) {
  assert(valid_node(moteID));
  int8_t heard = radio_active[moteID] > 0 ? 1 : 0;
  if (radio_idle_state[moteID]) {
    const int32_t draw = sim_rand();  // drawn with or without noise
    if (noise_prob > 0.0 && noise_prob > (draw % 100000) / 100000.0) heard = heard == 0 ? 1 : 0;
  } else {
    const auto shifted = static_cast<uint16_t>((static_cast<uint16_t>(radio_heard[moteID]) << 1) | heard);
    radio_heard[moteID] = static_cast<int16_t>(shifted);
    if ((shifted & static_cast<uint16_t>(IDLE_STATE_MASK)) == 0) radio_idle_state[moteID] = true;
  }
  return heard;
}

bool lossy_connected(int moteID1, int moteID2) {
  if (!valid_node(moteID1)) return false;
  std::lock_guard<std::mutex> hold(radioConnectivityLock);
  dbg(DBG_TEMP, "connections for %i\n", moteID1);
  for (link_t* l = head_of(moteID1); l != nullptr; l = next_of(l)) {
    if (l->mote == moteID2 && l->data < 1.0) {
      dbg(DBG_TEMP, "connected to %i\n", moteID2);
      return true;
    }
  }
  return false;
}

link_t* lossy_neighbors(int moteID) {
  assert(valid_node(moteID));
  return head_of(moteID);  // published with a release store: no lock needed
}

// ---------------------------------------------------------------------------
// Model tables

rfm_model* create_simple_model() {
  static rfm_model model = {simple_init,  simple_transmit,  simple_stops_transmit,
                            simple_hears, simple_connected, simple_neighbors};
  return &model;
}

rfm_model* create_lossy_model(const char* file) {
  static rfm_model model = {lossy_init,  lossy_transmit,  lossy_stop_transmit,
                            lossy_hears, lossy_connected, lossy_neighbors};
  if (file != nullptr) lossyFileName = file;
  return &model;
}

int read_lossy_entry(FILE* file, int* mote_one, int* mote_two, double* loss) {
  EntryReader reader(file);
  return read_entry(reader, mote_one, mote_two, loss);
}

void set_link_prob_value(int moteID1, int moteID2, double prob) {
  const uint16_t from = static_cast<uint16_t>(moteID1);
  const uint16_t to = static_cast<uint16_t>(moteID2);
  if (from >= KESNODES || to >= KESNODES) {
    dbg(DBG_SIM | DBG_ERROR, "RFM: cannot set loss prob %d->%d: node numbers must be below %d\n", from, to, KESNODES);
    return;
  }
  std::lock_guard<std::mutex> hold(radioConnectivityLock);
  dbg(DBG_SIM, "RFM: RZK: Setting loss prob %d->%d to %0.3f\n", from, to, prob);
  // An implicit link of the simple model is found in its place in the list,
  // as if it had always been stored.
  // Counted once the edit is complete, still under the lock.
  struct Bump {
    ~Bump() { rfm_links_version.fetch_add(1, std::memory_order_release); }
  } bump;
  if (one_cell_link_exists(from, to)) materialise_one_cell(from);
  for (link_t* l = head_of(from); l != nullptr; l = next_of(l)) {
    if (l->mote == to) {
      link_set_loss(l, prob);
      return;
    }
  }
  link_t* l = allocate_link(to);
  link_set_loss(l, prob);
  push_link(from, l);
}

void rfm_reset_for_tests() {
  std::lock_guard<std::mutex> hold(radioConnectivityLock);
  for (auto& head : radio_connectivity) head.store(nullptr, std::memory_order_relaxed);
  for (link_t* block : pool_blocks) delete[] block;
  pool_blocks.clear();
  free_list = nullptr;
  num_free_links = 0;
  std::memset(radio_active, 0, sizeof radio_active);
  std::memset(transmitting, 0, sizeof transmitting);
  std::memset(radio_heard, 0, sizeof radio_heard);
  std::memset(radio_idle_state, 0, sizeof radio_idle_state);
  std::memset(ones_on_links, 0, sizeof ones_on_links);
  simple_active_count = 0;
  one_cell_size = 0;
  for (auto& first : one_cell_links) first.store(nullptr, std::memory_order_relaxed);
  noise_prob = 0.0;
  lossyFileName = kDefaultLossyFile;
}

int32_t link_pool_records_taken() {
  std::lock_guard<std::mutex> hold(radioConnectivityLock);
  return static_cast<int32_t>(pool_blocks.size()) * NUM_NODES_ALLOC - num_free_links;
}

void KESH_rfm_tx_bit(uint8_t data) {
  const int node = kes_state.current_node;
  rfm_transmit(kes_state.rfm, node, static_cast<int8_t>(data & 1));
  dbg(DBG_RADIO, "RFM: Mote %i sent bit %x\n", node, data & 1);
}
