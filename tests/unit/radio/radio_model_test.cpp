// The radio model interface: the three models by name and number, and the
// channel monitor running whichever model is installed.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/pc/radio/ChannelMonC.h"
#include "platform/pc/radio/packet/packet_radio_model.h"
#include "platform/pc/radio/radio_model.h"
#include "tests/support/sim_fixture.h"

namespace {

TEST(RadioModel, EachModelCarriesTheNameAndNumberTheFrontEndsSee) {
  struct Case {
    const radio_model* model;
    const char* name;
    uint8_t id;
  };
  const Case cases[] = {{&simple_radio_model, "simple", VARNEL_RADIO_MODEL_SIMPLE},
                        {&lossy_radio_model, "lossy", VARNEL_RADIO_MODEL_LOSSY},
                        {&packet_radio_model, "packet", VARNEL_RADIO_MODEL_PACKET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.model->name, c.name);
    EXPECT_EQ(c.model->id, c.id);
    radio_model_use(*c.model);
    // The installed model is compared by address, and its number must also have reached
    // kes_state.radioModel, so radio_model_use has to update both.
    EXPECT_EQ(&radio_model_current(), c.model);
    EXPECT_EQ(kes_state.radioModel, c.id);
  }
  // The installed model outlasts the test, so the simple one goes back in for whatever runs next
  // in this process.
  radio_model_use(simple_radio_model);
}

// Calls counted per hook: init, search, stop, delay, in that order. The hooks are plain functions
// with no state of their own, so the counts live at file level and have to be cleared before use.
int calls[4];
void count_init() { ++calls[0]; }
void count_search() { ++calls[1]; }
void count_stop() { ++calls[2]; }
void count_delay() { ++calls[3]; }
void no_start(uint32_t) {}
void no_stop(int) {}

class RadioModelTest : public SimTest {};

TEST_F(RadioModelTest, TheChannelMonitorRunsTheInstalledModel) {
  const radio_model probe = {"probe", 7, no_start, count_init, count_search, count_stop, count_delay, no_stop, nullptr};
  std::memset(calls, 0, sizeof calls);
  radio_model_use(probe);
  EXPECT_EQ(ChannelMonC::ChannelMon_init(), SUCCESS);
  EXPECT_EQ(ChannelMonC::ChannelMon_startSymbolSearch(), SUCCESS);
  EXPECT_EQ(ChannelMonC::ChannelMon_stopMonitorChannel(), SUCCESS);
  EXPECT_EQ(ChannelMonC::ChannelMon_macDelay(), SUCCESS);
  // The model is held by address, as the pointer comparison in the test above shows, so the local
  // probe must be replaced before it goes out of scope.
  radio_model_use(simple_radio_model);
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(calls[2], 1);
  EXPECT_EQ(calls[3], 1);
  EXPECT_EQ(ChannelMonC::events[kes_state.current_node].channelMonEvents, nullptr)
      << "the probe model queued no sampling event";
}

}  // namespace
