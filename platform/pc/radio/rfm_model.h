// Radio connectivity models: which bit a mote hears when it samples the
// shared channel.
//
// Two models exist. The simple model is one radio cell: every mote hears the
// OR of every bit driven in the cell, its own included, without error. The
// lossy model is a directed graph read from a text file, with a bit error
// probability on each edge; the command thread may change or add edges while
// the simulation runs.
//
// Threads. Every model operation runs on the main thread, except
// set_link_prob_value, which runs on the front end's command thread.
// radioConnectivityLock serialises the writers: list edits, every edge's
// `data`, the link pool. Lists only ever grow at the head and links are never
// freed, so a list stays walkable without the lock: heads and `next_link` are
// atomic pointers published with release stores after the new link is
// complete, and a link's `mote` never changes after that. The per-bit walks
// of the lossy model therefore take no lock; they read an edge's loss as its
// atomic `flip_below`. `radio_active`, `transmitting`, `radio_heard`,
// `radio_idle_state` and each link's `bit` belong to the main thread alone.
//
// The simple model keeps the links of its cell implicit: a sender's list
// holds only the links added at run time (set_link_prob_value), and the
// receivers every other mote of the run would add, in descending order, are
// not stored. rfm_for_each_receiver visits both without allocating. The
// first `neighbors` call for a sender, or the first change to one of its
// implicit links, materialises them once: records for the other motes are
// appended after the run-time links, so that the list reads exactly as if
// they had always been there; it is the one place where a list grows at its
// end. one_cell_links records where that part begins, for the visitor to
// tell it from the run-time links.
//
// Randomness: the lossy model draws from the simulator's generator (sim_rand),
// one number per link (in list order) per lossy_transmit and one per
// lossy_hears in the idle state. Runs are reproduced from their seed, so this
// order must not change.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/kes.h"

// One directed edge from a sender to a receiver. (`struct link` rather than
// a plain name because the POSIX function link() shares the name.)
struct link {
  int32_t mote;  // the receiver, 0 to 999
  // The bit is inverted when a draw of sim_rand() % 100000 is below this:
  // exactly the draws d for which data > d / 100000.0. Written with `data`
  // (link_set_loss); the main thread reads it without the lock.
  std::atomic<int32_t> flip_below;
  double data;                          // bit error probability; guarded by the lock
  int8_t bit;                           // what the edge adds to the receiver's count now
  std::atomic<struct link*> next_link;  // next edge of the same sender, or null
};
typedef struct link link_t;

struct rfm_model {
  void (*init)();
  void (*transmit)(int moteID, int8_t bit);
  void (*stop_transmit)(int moteID);
  int8_t (*hears)(int moteID);
  bool (*connected)(int moteID1, int moteID2);
  link_t* (*neighbors)(int moteID);
};

// Link records are taken from the heap in blocks of this many.
constexpr int NUM_NODES_ALLOC = 200;

// Head of each sender's list of outgoing edges.
extern std::atomic<link_t*> radio_connectivity[KESNODES];
// Per receiver: how many edges deliver a 1 now (lossy model only; the simple
// model keeps one count for the whole cell, see simple_hears).
extern int32_t radio_active[KESNODES];
// The bit each mote last started to drive; 0 after stop_transmit.
extern int8_t transmitting[KESNODES];
// Lossy model: the last 16 bits each mote heard, newest in bit 0.
extern int16_t radio_heard[KESNODES];
// Lossy model: the mote heard a whole IDLE_STATE_MASK window of zeros and no
// edge has delivered a bit to it since.
extern bool radio_idle_state[KESNODES];
// Lossy model: probability that a bit heard in the idle state is inverted.
extern double noise_prob;
// Bits of radio_heard that must all be 0 to enter the idle state (16 samples).
constexpr int16_t IDLE_STATE_MASK = static_cast<int16_t>(0xFFFF);
// Name of the lossy connectivity file; "lossy.nss" unless the command line
// names another. The string must outlive the run.
extern const char* lossyFileName;
extern std::mutex radioConnectivityLock;

// Sets an edge's bit error probability and its draw threshold. Caller holds
// radioConnectivityLock (or no other thread runs yet).
void link_set_loss(link_t* l, double prob);
// The threshold for `prob`: the number of draws 0 to 99999 that invert a bit.
int32_t loss_flip_below(double prob);

// Link pool.
int adjacency_list_init();
link_t* allocate_link(int mote);  // caller holds radioConnectivityLock

// Every mote of the run reaches every other with probability 0.0; each list
// holds the other motes in descending order. All lists are materialised:
// this is the lossy model's graph when its file cannot be read.
void static_one_cell_init();

rfm_model* create_simple_model();
rfm_model* create_lossy_model(const char* file);

void simple_init();
void simple_transmit(int moteID, int8_t bit);
void simple_stops_transmit(int moteID);
int8_t simple_hears(int moteID);
bool simple_connected(int moteID1, int moteID2);
link_t* simple_neighbors(int moteID);

// Motes of the simple model's cell (the run's motes); 0 unless the simple
// model is in use. Set by simple_init under the lock.
extern int32_t one_cell_size;
// Per sender of the simple model: the first of its materialised one-cell
// links, or null while they are implicit.
extern std::atomic<link_t*> one_cell_links[KESNODES];

// Calls visit(receiver) for every receiver of `sender` in list order: the
// links of its list and, in the simple model, then every other mote of the
// cell from the highest number down, whether materialised or not. Allocates
// nothing and takes no lock; main thread. A link the command thread adds
// meanwhile at the head is not visited, as with any walk begun before it.
template <typename Visit>
inline void rfm_for_each_receiver(int sender, Visit&& visit) {
  for (const link_t* l = radio_connectivity[sender].load(std::memory_order_acquire); l != nullptr;
       l = l->next_link.load(std::memory_order_acquire)) {
    // Loaded per link: the one-cell part may be appended while we walk, and
    // it is published before the link that leads to it.
    if (l == one_cell_links[sender].load(std::memory_order_acquire)) break;
    visit(l->mote);
  }
  const int n = one_cell_size;
  if (sender >= n) return;
  for (int j = n - 1; j > sender; --j) visit(j);
  for (int j = sender - 1; j >= 0; --j) visit(j);
}

void lossy_init();
void lossy_transmit(int moteID, int8_t bit);
void lossy_stop_transmit(int moteID);
int8_t lossy_hears(int moteID);
bool lossy_connected(int moteID1, int moteID2);
link_t* lossy_neighbors(int moteID);

// The bit-level radio calls a model through these: the two built-in models
// directly, so that their few instructions inline into the bit events
// instead of costing an indirect call each; any other model through its
// table.
inline int8_t rfm_hears(const rfm_model* m, int moteID) {
  if (m->hears == simple_hears) return simple_hears(moteID);
  if (m->hears == lossy_hears) return lossy_hears(moteID);
  return m->hears(moteID);
}
inline void rfm_transmit(const rfm_model* m, int moteID, int8_t bit) {
  if (m->transmit == simple_transmit) {
    simple_transmit(moteID, bit);
  } else if (m->transmit == lossy_transmit) {
    lossy_transmit(moteID, bit);
  } else {
    m->transmit(moteID, bit);
  }
}
inline void rfm_stop_transmit(const rfm_model* m, int moteID) {
  if (m->stop_transmit == simple_stops_transmit) {
    simple_stops_transmit(moteID);
  } else if (m->stop_transmit == lossy_stop_transmit) {
    lossy_stop_transmit(moteID);
  } else {
    m->stop_transmit(moteID);
  }
}

// Longest token (node number or loss) of the lossy file.
constexpr int LOSSY_TOKEN_MAX = 127;

// Whitespace of the lossy file: space, tab and line feed (not carriage
// return).
inline bool is_lossy_space(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// What lossy_init made of its file. A line counts as skipped when it holds
// an entry that gave no link (a self link, a node number of 1000 or more) or
// lies at or after the malformed entry where reading stopped, unless it
// holds only whitespace; an entry cut off by the end of the file is skipped
// too. The start-up turns these into an error or a warning.
struct LossyFileReport {
  bool read = false;       // opened and read to its end
  std::string error;       // the system's reason when not
  int links = 0;           // links made
  int skipped_lines = 0;
  int first_skipped_line = 0;  // 0: none
};
// The report of the last lossy_init (main thread).
const LossyFileReport& lossy_file_report();

// Reads the next entry "sender:receiver:loss" (or "sender:receiver loss")
// followed by whitespace. Returns 1 with the entry, or 0 at the end of the
// file or at the first malformed entry (nothing further is to be read then).
// Entries naming a node of 1000 or more are skipped with an error message;
// the node numbers returned are always below 1000.
int read_lossy_entry(FILE* file, int* mote_one, int* mote_two, double* loss);

// Sets the loss probability of the edge moteID1 -> moteID2 (the first in list
// order), or adds the edge at the head of the sender's list. Node numbers are
// narrowed to uint16; numbers of 1000 or more change nothing. Any thread.
void set_link_prob_value(int moteID1, int moteID2, double prob);
// Counts the completed calls of set_link_prob_value: a reader that keeps its
// own copy of the links (the packet radio) rebuilds it when this changes.
extern std::atomic<uint32_t> rfm_links_version;

// Back to the state of a fresh process: empty lists, no pool, zero counts,
// default file name. For tests only; no other thread may be using the model.
void rfm_reset_for_tests();

// Link records taken from the pool so far (for tests).
int32_t link_pool_records_taken();

// The radio's access to the channel, through the connectivity model: the bit
// the current mote hears now, and the bit it starts driving.
// Every channel sample and every received bit: inline.
inline uint8_t KESH_rfm_rx_bit() {
  const int node = kes_state.current_node;
  const auto bit = static_cast<uint8_t>(rfm_hears(kes_state.rfm, node));
  dbg(DBG_RADIO, "RFM: Mote %i got bit %x\n", node, bit);
  return bit;
}
void KESH_rfm_tx_bit(uint8_t data);
