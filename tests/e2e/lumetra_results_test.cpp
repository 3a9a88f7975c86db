// The results subcommands on the shipped examples: the delivery and hops that
// the even chain's and the line's trees allow, the energy of a mote that was
// off for part of the run, and the one-line errors of bad inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/protocol_client.h"
#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"
#include "tools/lumetra/lumetra_record.h"

namespace {

std::string example(const char* name) { return std::string(VARNEL_SOURCE_DIR) + "/examples/" + name; }

VarnelOptions quiet(const char* dbg = "") {
  VarnelOptions o;
  o.env["DBG"] = dbg;
  o.timeout_s = 120;
  return o;
}

// `lumetra stats --csv` of a whole -gui run, as rows of named fields (its head of comments skipped).
std::vector<std::map<std::string, std::string>> stats_rows(const std::vector<std::string>& sim_args) {
  VarnelProcess sim(sim_args, quiet());
  EXPECT_TRUE(wait_until_listening(sim));
  const LumetraRun r = run_lumetra({"stats", "--csv"}, sim);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim.finish(60).status, 0);
  std::istringstream in(r.out);
  std::string line;
  std::vector<std::string> names;
  // The provenance comes first, as "# key: value" lines.
  while (std::getline(in, line) && line.rfind('#', 0) == 0) {
  }
  for (std::istringstream h(line); std::getline(h, line, ',');) names.push_back(line);
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> row;
    std::istringstream fields(line + ",");
    std::string field;
    for (const std::string& name : names) {
      std::getline(fields, field, ',');
      row[name] = field;
    }
    EXPECT_EQ(static_cast<size_t>(std::count(line.begin(), line.end(), ',')), names.size() - 1) << line;
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(LumetraResults, TheChainAndTheLineDeliverAsTheirTreesAllow) {
  // Over half an hour the chain's tree carries nearly every reading: 1 and 2
  // are next to node 0, 3 and 4 send over mote 2.
  const auto chain = stats_rows({"-gui", "-seed=5", "-l=inf", "-t=1800", "-rf=" + example("even_chain.nss"), "5"});
  ASSERT_EQ(chain.size(), 6u);
  const char* hops[] = {"0.0000", "1.0000", "1.0000", "2.0000", "2.0000"};
  for (int mote = 0; mote < 5; ++mote) {
    SCOPED_TRACE("mote " + std::to_string(mote));
    EXPECT_EQ(chain[mote].at("mote"), std::to_string(mote));
    EXPECT_GT(std::stod(chain[mote].at("delivery_ratio")), 0.85);
    EXPECT_EQ(chain[mote].at("hops_mean"), hops[mote]);
  }
  EXPECT_EQ(chain[5].at("mote"), "all");

  // The packet-level radio forms the same tree. The chain's links lose no
  // bit, so it also takes the same channel decisions as the bit-level radio:
  // the same readings arrive, with the same hops, and latencies within
  // the order of events that share a tick.
  const auto packet =
      stats_rows({"-gui", "-seed=5", "-l=inf", "-t=1800", "-r=packet", "-rf=" + example("even_chain.nss"), "5"});
  ASSERT_EQ(packet.size(), chain.size());
  for (size_t row = 0; row < chain.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    for (const char* same : {"generated", "delivered", "duplicates", "hops_mean", "parent_changes", "first_parent_s"}) {
      EXPECT_EQ(packet[row].at(same), chain[row].at(same)) << same;
    }
    for (const char* close : {"latency_mean_s", "latency_median_s", "latency_p95_s"}) {
      if (chain[row].at(close).empty()) continue;
      EXPECT_NEAR(std::stod(packet[row].at(close)), std::stod(chain[row].at(close)), 1e-4) << close;
    }
  }

  // On the line, odd mote 1 forwards nothing: only its own readings arrive.
  const auto line = stats_rows({"-gui", "-seed=5", "-l=inf", "-t=600", "-rf=" + example("line5.nss"), "5"});
  ASSERT_EQ(line.size(), 6u);
  EXPECT_GT(std::stoi(line[1].at("delivered")), 0);
  for (int mote = 2; mote < 5; ++mote) {
    EXPECT_EQ(line[mote].at("delivered"), "0") << "mote " << mote;
    EXPECT_EQ(line[mote].at("delivery_ratio"), "0.000000") << "mote " << mote;
    EXPECT_EQ(line[mote].at("latency_mean_s"), "") << "no latency without a delivery";
  }
}

// The simulation time of the last whole event in a recording being written.
int64_t recorded_until(const std::string& path) {
  int64_t last = -1;
  try {
    lumetra::RecordReader reader(path);
    lumetra::EventMessage msg;
    while (reader.next(msg)) last = msg.header.time;
  } catch (const lumetra::Error&) {
    // A message still being written, or the header not yet there.
  }
  return last;
}

// `lumetra energy --json` of a 200 s run of 3 motes (with `radio` options)
// in which mote 2 goes off about half-way through: a second event client
// holds the simulation at the first event of mote 2 after 100 s that
// `hold_at` picks and turns the mote off from there.
nlohmann::json energy_with_mote_2_off(const std::vector<std::string>& radio,
                                      const std::function<bool(const std::vector<uint8_t>&)>& hold_at) {
  std::vector<std::string> args = {"-gui", "-p", "-seed=2", "-b=0", "-l=40", "-t=200"};
  args.insert(args.end(), radio.begin(), radio.end());
  args.push_back("3");
  VarnelProcess sim(args, quiet("power"));
  EXPECT_TRUE(wait_until_listening(sim));
  const std::string path = sim.cwd() + "/run.rec";
  LumetraProcess recorder({"record", path}, sim);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recorded_until(path) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FrontEnd events(sim.event_port());
  EXPECT_TRUE(events.connected());
  std::vector<uint8_t> ev;
  bool turned_off = false;
  while (events.read_message(ev, 60)) {
    if (!turned_off && msg_mote(ev) == 2 && msg_time(ev) >= 100 * 4000000LL && hold_at(ev)) {
      EXPECT_EQ(run_lumetra({"off", "2"}, sim).status, 0);
      turned_off = true;
    }
    if (!events.ack()) break;
  }
  EXPECT_TRUE(turned_off);
  EXPECT_EQ(recorder.finish(60).status, 0);
  EXPECT_EQ(sim.finish(60).status, 0);
  const LumetraRun r = run_lumetra({"energy", "--json", "--from", path}, sim);
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// Mote 2 spent about the share of mote 1's energy that it was on.
void expect_energy_follows_on_time(const nlohmann::json& j) {
  ASSERT_TRUE(j.is_object() && j["motes"].size() == 3) << j.dump(1);
  const nlohmann::json& on = j["motes"][1];
  const nlohmann::json& off = j["motes"][2];
  const double share = off["on_s"].get<double>() / on["on_s"].get<double>();
  ASSERT_GT(share, 0.3) << j.dump(1);
  ASSERT_LT(share, 0.8) << j.dump(1);
  EXPECT_NEAR(off["total_J"].get<double>() / on["total_J"].get<double>(), share, 0.05 * share)
      << "energy follows the time the mote was on: " << j.dump(1);
}

TEST(LumetraResults, AMoteOffForPartOfTheRunSpendsThatShareOfTheEnergy) {
  // Held just after a send of mote 2's own.
  expect_energy_follows_on_time(
      energy_with_mote_2_off({}, [](const std::vector<uint8_t>& ev) { return msg_type(ev) == AM_RADIOMSGSENTEVENT; }));
}

TEST(LumetraResults, AMoteTurnedOffDuringItsOwnSendSpendsOnlyItsOnTime) {
  // Held at mote 2's reading: the off comes once the reading's send has been
  // handed to the radio, while that send is under way, and the node's message
  // layer refuses to stop. The simulator still says that the radio went off.
  for (const std::vector<std::string>& radio : {std::vector<std::string>{}, std::vector<std::string>{"-r=packet"}}) {
    SCOPED_TRACE(radio.empty() ? "bit radio" : radio[0]);
    expect_energy_follows_on_time(energy_with_mote_2_off(radio, [](const std::vector<uint8_t>& ev) {
      return msg_type(ev) == AM_ADCDATAREADYEVENT;
    }));
  }
}

TEST(LumetraResults, BadInputsAreOneLineWithTheStatusOfTheRestOfLumetra) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/junk.model") << "cpu_mA five\n";
  std::ofstream(dir + "/foreign.rec") << "not a recording at all";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"stats", "--from", dir + "/missing.rec"}, 1, "cannot open"},
      {{"stats", "--from", dir + "/foreign.rec"}, 1, "not a varnel recording"},
      {{"stats", "--csv", "--json"}, 2, "exclude each other"},
      {{"energy", "--model", dir + "/junk.model", "--from", dir + "/foreign.rec"}, 1, "junk.model"},
      {{"energy", "--from", dir + "/missing.rec"}, 1, "cannot open"},
      {{"pcap"}, 2, "takes 1 argument"},
      {{"pcap", dir + "/out.pcap", "--from", dir + "/missing.rec"}, 1, "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const LumetraRun r = run_lumetra(c.args, free_port(), free_port());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
