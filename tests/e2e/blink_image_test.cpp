// The blink example image (examples/images/blink) as its binary runs: its
// behaviour pinned by trajectory fingerprints of its own, its LEDs reaching
// `lumetra watch` and the state `lumetra serve` gives the page, its
// variables read by name, and the options that do not apply to it refused.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

using nlohmann::json;

VarnelOptions blink(const std::string& dbg = "none") {
  VarnelOptions o;
  o.binary = VARNEL_BLINK_BINARY;
  o.env["DBG"] = dbg;
  o.timeout_s = 120;
  return o;
}

std::string trajectory_of(const std::vector<std::string>& args) {
  VarnelOptions o = blink("");
  o.env["VARNEL_STATS"] = "1";
  const VarnelRun run = run_varnel(args, o);
  EXPECT_EQ(run.status, 0) << run.err;
  std::smatch m;
  const std::regex line("trajectory ([0-9a-f]{16})");
  return std::regex_search(run.err, m, line) ? m[1].str() : run.err;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// An image pins its behaviour the way the shipped one does: the hash of
// every handled event of a fixed run. A change that moves one is a change
// of the image's behaviour; re-record it on purpose, saying why.
TEST(BlinkImage, FixedRunsKeepTheirFingerprints) {
  const std::string chain = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
  EXPECT_EQ(trajectory_of({"-seed=1", "-l=inf", "-t=30", "-rf=" + chain, "5"}), "dfcd72b86d4fb4c9");
  EXPECT_EQ(trajectory_of({"-seed=2", "-l=inf", "-t=20", "-b=5", "-r=packet", "20"}), "1f374ba963812e84");
}

// Every mote's red LED blinks with its own count; its green and yellow show
// a neighbour's. lumetra watch --leds prints each change.
TEST(BlinkImage, LumetraWatchShowsEveryMotesLedsChange) {
  VarnelProcess sim({"-gui", "-b=1", "-seed=4", "-l=inf", "-t=12", "4"}, blink());
  ASSERT_TRUE(wait_until_listening(sim));
  const LumetraRun w = run_lumetra({"watch", "--json", "--leds"}, sim);
  const VarnelRun s = sim.finish(60);
  ASSERT_EQ(w.status, 0) << w.err;
  ASSERT_EQ(s.status, 0) << s.err;
  std::map<int, std::set<std::string>> seen;  // per mote, the LEDs seen lit
  for (const std::string& line : lines_of(w.out)) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("event", "") != "leds") continue;
    for (const char* led : {"red", "green", "yellow"}) {
      if (j.value(led, false)) seen[j["mote"].get<int>()].insert(led);
    }
  }
  for (int mote = 0; mote < 4; ++mote) {
    EXPECT_EQ(seen[mote].count("red"), 1u) << "mote " << mote << "\n" << w.out.substr(0, 2000);
    EXPECT_EQ(seen[mote].count("green"), 1u) << "mote " << mote;  // a neighbour's odd count
  }
}

// The page draws each mote's LEDs from the bridge's state: they light there.
TEST(BlinkImage, TheBridgesStateLightsTheLeds) {
  VarnelProcess sim({"-gui", "-b=1", "-seed=4", "-l=10", "-t=3600", "3"}, blink());
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string page = make_temp_dir();
  std::ofstream(page + "/index.html") << "<!doctype html><title>test page</title>\n";
  const int port = free_port();
  LumetraProcess bridge({"serve", "--http-port", std::to_string(port), "--web", page}, sim);
  std::string token;
  for (int i = 0; i < 2000 && token.empty(); ++i) {
    const std::string out = bridge.out_so_far();
    const size_t at = out.find("?token=");
    const size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) token = out.substr(at + 7, end - at - 7);
    usleep(10000);
  }
  ASSERT_FALSE(token.empty()) << bridge.out_so_far();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  client.set_bearer_token_auth(token.c_str());
  std::set<std::string> lit;
  json last;
  for (int i = 0; i < 1500 && lit.size() < 2; ++i) {
    const auto r = client.Get("/api/state");
    if (r && r->status == 200) {
      last = json::parse(r->body, nullptr, false);
      if (last.is_object() && last["motes"].is_array()) {
        for (const json& m : last["motes"]) {
          if (!m["leds"].is_array()) continue;
          if (m["leds"][0] == true) lit.insert("red");
          if (m["leds"][1] == true) lit.insert("green");
        }
      }
    }
    usleep(20000);
  }
  EXPECT_EQ(lit, (std::set<std::string>{"green", "red"})) << last.dump().substr(0, 2000);
  bridge.interrupt();
  sim.interrupt();
  (void)bridge.finish(20);
  (void)sim.finish(20);
}

// lumetra var reads the image's own variables by the names its component
// registration gives them; the shipped image's names are not there.
TEST(BlinkImage, LumetraVarReadsTheImagesOwnVariables) {
  VarnelProcess sim({"-b=0", "-seed=4", "-l=1", "-t=3600", "2"}, blink());
  ASSERT_TRUE(wait_until_listening(sim));
  // Mote 1 boots at once and counts two blinks a second.
  LumetraRun r;
  for (int i = 0; i < 300; ++i) {
    r = run_lumetra({"var", "1", "BlinkM$count"}, sim);
    if (r.status != 0 || r.out != "0\n") break;
    usleep(20000);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[1-9][0-9]*\n"))) << r.out;
  const LumetraRun none = run_lumetra({"var", "1", "QuorlM$timer_rate"}, sim);
  EXPECT_NE(none.status, 0) << none.out;
  EXPECT_NE(none.err.find("QuorlM$timer_rate"), std::string::npos) << none.err;
  sim.interrupt();
  (void)sim.finish(20);
}

// -sample= sets the sensing image's interval; an image that samples nothing
// refuses it in one line instead of ignoring it.
TEST(BlinkImage, ASamplingIntervalIsRefusedByAnImageThatSamplesNothing) {
  const VarnelRun r = run_varnel({"-sample=500", "-t=1", "2"}, blink());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the node image blink samples nothing, so -sample= does not apply to it"), std::string::npos)
      << r.err;
}
