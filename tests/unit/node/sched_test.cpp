/*
 * Checks the capacity, order and wrap-around of the task queue. Most tasks append a letter and the
 * current mote's number to the shared trace, which SchedTest clears before each test, so one
 * string shows what ran, where and in which order. The queue is drained either by sim_step or
 * directly through KESH_run_next_task.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/pc/kernel/kes_state.h"
#include "platform/pc/sim_main.h"
#include "system/sched.h"
#include "tests/support/sim_fixture.h"

namespace {

std::string trace;
template <char C>
void task() {
  trace += C;
  trace += static_cast<char>('0' + kes_state.current_node);
}
void posts_another() {
  trace += 'P';
  KES_post(task<'Z'>);
}
void posts_nine(event_t* e) {
  static constexpr KESH_task_t tasks[] = {task<'a'>, task<'b'>, task<'c'>, task<'d'>, task<'e'>,
                                          task<'f'>, task<'g'>, task<'h'>, task<'i'>};
  for (auto t : tasks) trace += KES_post(t) ? '1' : '0';
  trace += '|';
  event_release(e);
}

class SchedTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    trace.clear();
  }
};

}  // namespace

TEST_F(SchedTest, NinthPostFailsAndTheEightRunInOrderBeforeTheNextEvent) {
  kes_state.moteOn[2] = kes_state.moteOn[3] = true;
  insert_test_event(2, 10, posts_nine);
  insert_test_event(3, 20, [](event_t* e) {
    trace += "E3|";
    event_release(e);
  });
  // Tasks posted by an event wait for the next sim_step, which runs them as mote 2 before it
  // handles mote 3's event.
  EXPECT_TRUE(sim_step());
  EXPECT_EQ(trace, "111111110|");
  EXPECT_TRUE(sim_step());
  EXPECT_EQ(trace, "111111110|a2b2c2d2e2f2g2h2E3|");
}

TEST_F(SchedTest, TaskPostedWhileDrainingRunsInTheSameDrainAfterThoseWaiting) {
  KES_post(posts_another);
  KES_post(task<'b'>);
  while (KESH_run_next_task()) {
  }
  EXPECT_EQ(trace, "Pb0Z0");
}

TEST_F(SchedTest, IndicesWrapAroundTheRing) {
  EXPECT_FALSE(KESH_run_next_task());
  // Eight posts bring both indices back to 0; two more move them to 2.
  for (int round = 0; round < 2; ++round) {
    const int n = round == 0 ? 8 : 2;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(KES_post(task<'x'>));
    for (int i = 0; i < n; ++i) EXPECT_TRUE(KESH_run_next_task());
    EXPECT_EQ(KESH_sched_full, round == 0 ? 0 : 2);
    EXPECT_EQ(KESH_sched_free, round == 0 ? 0 : 2);
  }
  EXPECT_TRUE(KES_post(task<'y'>));
}
