// The radio's inner loop: channel monitors of idle motes (one event per mote
// per two bit times) and one mote sending packet after packet to listeners
// (one event per bit time for the sender and each receiver's bit clock).
#include <benchmark/benchmark.h>

#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/radio/rfm_model.h"
#include "platform/pc/sim_main.h"
#include "tests/support/sim_fixture.h"

namespace {

KES_Msg outgoing;

result_t send_again(KES_MsgPtr msg, result_t) {
  (void)KoruHighSpeedRadioM::Send_send(msg);
  return SUCCESS;
}

void start_network(int motes) {
  reset_simulator(motes);
  rfm_reset_for_tests();
  kes_state.rfm = create_simple_model();
  kes_state.rfm->init();
  for (int m = 0; m < motes; ++m) {
    kes_state.moteOn[m] = true;
    kes_set_current_node(m);
    (void)KoruHighSpeedRadioM::Control_init();
  }
}

// Runs the network for `ticks` simulated ticks; reports handled events.
void run_network(benchmark::State& state, int64_t ticks) {
  int64_t events = 0;
  for (auto _ : state) {
    const int64_t end = kes_state.kes_time + ticks;
    while (kes_state.kes_time < end && sim_step()) ++events;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["sim_s/s"] =
      benchmark::Counter(static_cast<double>(ticks) * static_cast<double>(state.iterations()) / 4e6,
                         benchmark::Counter::kIsRate);
}

void BM_IdleMotes(benchmark::State& state) {
  start_network(static_cast<int>(state.range(0)));
  run_network(state, 4000000 / 10);  // 0.1 simulated seconds per iteration
}

void BM_OneSenderManyListeners(benchmark::State& state) {
  const int motes = static_cast<int>(state.range(0));
  start_network(motes);
  KoruHighSpeedRadioM::Radio_sendDone_wiring = send_again;
  outgoing = KES_Msg{};
  outgoing.addr = 1;
  outgoing.length = 29;
  kes_set_current_node(0);
  (void)KoruHighSpeedRadioM::Send_send(&outgoing);
  run_network(state, 4000000 / 10);
}

// A whole network of started motes (radio, active messages, queue, routing
// with its route updates) for one simulated minute per iteration.
void BM_NetworkRouteUpdates(benchmark::State& state) {
  const int motes = static_cast<int>(state.range(0));
  reset_simulator(motes);
  for (int m = 0; m < motes; ++m) {
    kes_state.kes_time = m;  // staggered starts, as boot events would give
    orlo_start_mote(m);
  }
  run_network(state, 60 * 4000000LL);
}

}  // namespace

BENCHMARK(BM_NetworkRouteUpdates)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdleMotes)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneSenderManyListeners)->Arg(100)->Unit(benchmark::kMillisecond);
