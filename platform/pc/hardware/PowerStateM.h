// PowerStateM: time-stamped lines for every power-relevant hardware change
// (with -p) and the estimate of processor cycles per mote (with -cpuprof).
//
// Power lines are ordinary debug messages in mode DBG_POWER, so they need
// both -p and that mode. When the simulator turns a mote off, moteOff closes
// the account of its parts: whatever the mote's components did on their stop,
// every part that the lines last showed on (radio, green and yellow LED) gets
// its off line, so the lines never leave a stopped mote looking on. Cycle estimates need an instrumented build that
// counts basic-block executions per mote; without one there are no blocks and
// every estimate is 0.
#pragma once

#include <cstdint>

#include "system/kes.h"

namespace PowerStateM {

result_t PowerState_init(int prof, int cpu_prof);
result_t PowerState_stop();
void PowerState_CPUCycleCheckpoint();
void PowerState_radioRxMode();
void PowerState_radioTxMode();
void PowerState_radioStart();
void PowerState_radioStop();
void PowerState_ADCon();
void PowerState_ADCsample(uint8_t port);
void PowerState_ADCdataReady();
void PowerState_greenOff();
void PowerState_yellowOff();
// The current node has just been turned off: the off lines of its radio and
// LEDs that are still on, none for a part already off.
void PowerState_moteOff();

// A radio model that works out some of its power changes ahead of their
// tick prints them late, and keeps each mote's lines in time order with this
// hook: it runs (with -p) before every power line of a mote, with the mote and
// the time, and once at the end of the run with mote -1, to print first what
// is due by then. The lines it prints carry their own tick, and are for the
// current node.
using DueLines = void (*)(int mote, int64_t upto);
void set_due_lines(DueLines hook);
void PowerState_radioRxModeAt(int64_t time);
void PowerState_radioTxModeAt(int64_t time);

double get_mote_cycles(int mote);
void print_power_info();
void dump_power_details();

// Block counts of an instrumented build. The defaults report no blocks.
using num_bbs_t = int (*)();
using bb_exec_count_t = int (*)(int mote, int bb);
void set_block_counters(num_bbs_t num_bbs, bb_exec_count_t bb_exec_count);

}  // namespace PowerStateM
