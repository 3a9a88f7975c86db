/*
 * Prints time-stamped debug lines for power changes and estimates each mote's processor cycles
 * from basic-block counts. PowerState_init fixes two switches for the run: prof_on gates the power
 * lines, cpu_prof_on the estimates. A line about the present moment first lets the due_lines hook
 * print what a model still owes, then stamps the current node and time. For the estimates,
 * set_block_counters must run before PowerState_init, which sizes the cycle table from the block
 * count. PowerState_stop prints the last late lines and writes the totals.
 */
#include "platform/pc/hardware/PowerStateM.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/pc/hardware/LedsM.h"
#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"

namespace PowerStateM {

namespace {

constexpr const char* kCycleMapFile = "bb_cycle_map";
constexpr const char* kExecCountFile = "bb_exec_cnt";

int power_init = 0;
int prof_on = 0;
int cpu_prof_on = 0;
std::vector<double> cycles;
// Per mote: whether its last radio line said on (ON, RX or TX) rather than
// OFF or nothing yet. Kept only while lines are produced.
bool radio_on[KESNODES];

// These defaults keep both function pointers callable without an instrumented build, so their
// callers need no null test.
int no_blocks() { return 0; }
int no_count(int, int) { return 0; }
num_bbs_t num_bbs = no_blocks;
bb_exec_count_t bb_exec_count = no_count;

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::exit(255);
}

void require_cpu_prof(const char* message) {
  if (!cpu_prof_on) fatal(message);
}

// Reads pairs of block number and cycles per execution until one does not parse. Blocks missing
// from the map keep 0 cycles, and numbers outside the table are dropped: with 5 blocks, the pair 7
// 3.5 is ignored. A map that cannot be opened ends the process.
void load_cycle_map() {
  FILE* f = std::fopen(kCycleMapFile, "r");
  if (f == nullptr) {
    std::fprintf(stderr, "Couldn't open '%s', exiting\n", kCycleMapFile);
    std::exit(255);
  }
  const int blocks = num_bbs();
  cycles.assign(static_cast<size_t>(blocks > 0 ? blocks : 0), 0.0);
  int block = 0;
  double value = 0;
  while (std::fscanf(f, " %d %lf", &block, &value) == 2) {
    if (block >= 0 && block < blocks) cycles[static_cast<size_t>(block)] = value;
  }
  std::fclose(f);
}

DueLines due_lines = nullptr;

// What a model printing late has due for `mote` by now comes first.
void lines_due(int mote) {
  if (due_lines != nullptr) due_lines(mote, kes_state.kes_time);
}

// Every power line: "POWER: Mote <node> <what> at <time>".
void power_line_at(const char* format, int64_t time) {
  // The hook is not called here, because the late lines it prints through the At functions arrive
  // here too, and calling it would re-enter it.
  if (!prof_on) return;
  dbg(DBG_POWER, format, kes_state.current_node, static_cast<long long>(time));
}

void power_line(const char* format) {
  if (!prof_on) return;
  lines_due(kes_state.current_node);
  power_line_at(format, kes_state.kes_time);
}

// A radio line, noting whether it leaves the radio on.
void radio_line(bool on, const char* format) {
  if (!prof_on) return;
  radio_on[kes_state.current_node] = on;
  power_line(format);
}

}  // namespace

void set_block_counters(num_bbs_t n, bb_exec_count_t c) {
  // Null puts the default counter back, so the pointers are callable at any time.
  num_bbs = n != nullptr ? n : no_blocks;
  bb_exec_count = c != nullptr ? c : no_count;
}

result_t PowerState_init(int prof, int cpu_prof) {
  // A second call keeps the switches of the first and still returns SUCCESS.
  if (power_init == 1) {
    std::fprintf(stderr, "PowerState.init() called twice...\n");
    return SUCCESS;
  }
  power_init = 1;
  prof_on = prof;
  cpu_prof_on = cpu_prof;
  if (cpu_prof_on) load_cycle_map();
  return SUCCESS;
}

result_t PowerState_stop() {
  // Late lines go out before the dump, which adds cycle lines stamped with the final time.
  if (prof_on) lines_due(-1);
  if (cpu_prof_on) dump_power_details();
  return SUCCESS;
}

void PowerState_CPUCycleCheckpoint() {
  require_cpu_prof("CPUCycleCheckpoint() called when cpu prof is off!  Shouldn't happen!\n");
  print_power_info();
}

void PowerState_radioRxMode() { radio_line(true, "POWER: Mote %d RADIO_STATE RX at %lld\n"); }
void PowerState_radioTxMode() { radio_line(true, "POWER: Mote %d RADIO_STATE TX at %lld\n"); }
void PowerState_radioStart() { radio_line(true, "POWER: Mote %d RADIO_STATE ON at %lld\n"); }
void PowerState_radioStop() { radio_line(false, "POWER: Mote %d RADIO_STATE OFF at %lld\n"); }
void PowerState_ADCon() { power_line("POWER: Mote %d ADC ON at %lld \n"); }
void PowerState_ADCdataReady() { power_line("POWER: Mote %d ADC DATA_READY at %lld \n"); }
void PowerState_greenOff() { power_line("POWER: Mote %d LED_STATE GREEN_OFF at %lld\n"); }
void PowerState_yellowOff() { power_line("POWER: Mote %d LED_STATE YELLOW_OFF at %lld\n"); }

void PowerState_moteOff() {
  if (!prof_on) return;
  // PowerState_radioStop clears radio_on, so turning the mote off twice gives one radio line.
  if (radio_on[kes_state.current_node]) PowerState_radioStop();
  // The red LED has no line of its own.
  const uint8_t lit = LedsM::vars[kes_state.current_node].ledsOn;
  if (lit & GREEN_BIT) PowerState_greenOff();
  if (lit & YELLOW_BIT) PowerState_yellowOff();
}

void PowerState_radioRxModeAt(int64_t time) { power_line_at("POWER: Mote %d RADIO_STATE RX at %lld\n", time); }
void PowerState_radioTxModeAt(int64_t time) { power_line_at("POWER: Mote %d RADIO_STATE TX at %lld\n", time); }

void set_due_lines(DueLines hook) { due_lines = hook; }

void PowerState_ADCsample(uint8_t port) {
  if (!prof_on) return;
  // The port is an extra argument that power_line has no room for, so its switch test and hook
  // call are repeated here.
  lines_due(kes_state.current_node);
  dbg(DBG_POWER, "POWER: Mote %d ADC SAMPLE PORT %d at %lld \n", kes_state.current_node, port,
      static_cast<long long>(kes_state.kes_time));
}

// Sums executions times cycles over the blocks from 1 up; entry 0 is loaded but not counted. With
// 10 runs of block 1 at 2.5 cycles and 3 of block 2 at 4, the total is 25 + 12 = 37.
double get_mote_cycles(int mote) {
  require_cpu_prof("get_mote_cycles() called when cpu prof is off!  Shouldn't happen!\n");
  double total = 0;
  const int blocks = static_cast<int>(cycles.size());
  for (int bb = 1; bb < blocks; ++bb) total += bb_exec_count(mote, bb) * cycles[static_cast<size_t>(bb)];
  return total;
}

static void cycles_line(int mote) {
  // Only the hook depends on prof_on: the cycle line itself is printed without -p too.
  if (prof_on) lines_due(mote);
  dbg(DBG_POWER, "POWER: Mote %d CPU_CYCLES %.1lf at %lld\n", mote, get_mote_cycles(mote),
      static_cast<long long>(kes_state.kes_time));
}

void print_power_info() {
  require_cpu_prof("print_power_info() called when cpu prof is off!  Shouldn't happen!\n");
  if (!power_init) fatal("print_power_info() called before init_power_info()! Should never happen!\n");
  for (int mote = 0; mote < kes_state.num_nodes; ++mote) cycles_line(mote);
}

// Writes one total per mote, followed by a row of mote, block and count for each block from 1, and
// repeats the total in the debug log.
void dump_power_details() {
  require_cpu_prof("dump_power_details() called when cpu prof is off!  Shouldn't happen!\n");
  FILE* f = std::fopen(kExecCountFile, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "Couldn't open '%s', exiting\n", kExecCountFile);
    std::exit(255);
  }
  const int blocks = static_cast<int>(cycles.size());
  for (int mote = 0; mote < kes_state.num_nodes; ++mote) {
    std::fprintf(f, "mote %d total cycles: %.1lf\n", mote, get_mote_cycles(mote));
    cycles_line(mote);
    for (int bb = 1; bb < blocks; ++bb) std::fprintf(f, "%6d %6d %8d\n", mote, bb, bb_exec_count(mote, bb));
  }
  std::fclose(f);
}

}  // namespace PowerStateM
