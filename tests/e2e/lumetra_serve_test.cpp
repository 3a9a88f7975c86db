// `lumetra serve` against the real simulator and against recordings: the
// state it serves as the routing tree forms, a pause that holds the
// simulation (and a step that lets exactly one event through), the commands
// it refuses and why, the stream of updates, and a recording shown at any
// time of its run; the HTTP edges (chunked bodies, slow clients, more
// browsers than streams, the token) over raw sockets; and how a run ends,
// with a simulator played by the test.
//
// Every bridge here serves a one-line page of its own on a free port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

const std::string kChain = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
const std::string kChainPositions = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.pos";

// Reads the monotonic clock, so a change of the system's date during a test neither shortens nor
// stretches the deadlines computed from it. Only differences between two results mean anything.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Searches again from one character after the last match, so overlapping matches count too: "aa"
// is found twice in "aaa". The callers count newlines and a token, where no overlap arises.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives an empty vector for a file that cannot be opened as well as for an empty one; a caller
// that needs the content has to check the size.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed when the statement ends, and a process
// started afterwards finds the whole file. An existing file is replaced.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A directory with the one page file the bridge insists on.
std::string page_dir() {
  const std::string dir = make_temp_dir();
  // The temporary stream closes at the semicolon, so the page is complete on disk before its
  // directory is passed to a bridge.
  std::ofstream(dir + "/index.html") << "<!doctype html><title>test page</title>\n";
  return dir;
}

// Expects a failure reported in one line on standard error.
void expect_one_line_error(const ProcessRun& r, int status, const std::string& text, const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.err;
  // `rfind(text, 0)` can match only at position 0, so it is a test for a prefix that does not
  // search the rest of the string. The tests below use the same form for status lines, cookies and
  // stream messages.
  EXPECT_EQ(r.err.rfind("lumetra: ", 0), 0u) << what << ": " << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << what << ": " << r.err;
  EXPECT_NE(r.err.find(text), std::string::npos) << what << ": " << r.err;
  EXPECT_FALSE(r.timed_out) << what;
}

// The status stays -1 and the body null when no HTTP response came at all, so a comparison with
// any real status fails instead of passing by accident.
struct Reply {
  int status = -1;
  json body;
};

// A running bridge and an HTTP client for it.
class Bridge {
 public:
  // Starts the process at once but does not wait for it: `ready()` must succeed before the first
  // request, since it also installs the token in the client. The extra options are appended after
  // the port and page options that each bridge gets.
  Bridge(int command_port, int event_port, const std::vector<std::string>& extra = {})
      : port_(free_port()), client_("127.0.0.1", port_) {
    std::vector<std::string> args = {"serve", "--http-port", std::to_string(port_), "--web", page_dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<LumetraProcess>(args, command_port, event_port);
    client_.set_read_timeout(10, 0);
  }

  int port() const { return port_; }
  LumetraProcess& process() { return *process_; }
  httplib::Client& client() { return client_; }

  // Waits until the bridge says where it listens, and takes the token from
  // that line: the client sends it with every request.
  bool ready(double timeout_s = 20) {
    // The port is known beforehand because the constructor chose it, so the line to look for can
    // be built in full up to the slash. What follows the slash, a token or nothing, is read from
    // the output.
    const std::string line = "open http://127.0.0.1:" + std::to_string(port_) + "/";
    const double deadline = now_s() + timeout_s;
    while (now_s() < deadline) {
      const std::string out = process_->out_so_far();
      const size_t at = out.find(line);
      // The line counts only once its newline is there; otherwise a poll between two writes could
      // take half a token. When the line has not been found, `end` is npos as well and the loop
      // goes on.
      const size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end != std::string::npos) {
        url_ = out.substr(at + 5, end - at - 5);
        const size_t t = url_.find("?token=");
        // 7 is the length of "?token=". An address without it, as with --no-token, leaves the
        // token empty, and the client then sends no Authorization header.
        token_ = t == std::string::npos ? "" : url_.substr(t + 7);
        if (!token_.empty()) client_.set_bearer_token_auth(token_.c_str());
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

  // A failed request marks the test as failed but does not stop it: the caller gets an empty
  // object, so predicates applied to the result have to cope with missing keys.
  json state() {
    const auto r = client_.Get("/api/state");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "GET /api/state failed";
      return json::object();
    }
    return json::parse(r->body);
  }

  // Takes the body as raw text, so that tests can send malformed JSON, other content types and
  // foreign headers; `command()` is the short form for a well-formed request.
  Reply post(const std::string& body, const httplib::Headers& headers = {},
             const std::string& type = "application/json") {
    const auto r = client_.Post("/api/command", headers, body, type.c_str());
    if (!r) return {};
    // Parsing without exceptions turns a reply that is not JSON into a discarded value, and the
    // caller still gets the HTTP status to compare.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  Reply command(const json& body) { return post(body.dump()); }

  // Polls the state until `done` holds; the last state seen. The test fails
  // when the deadline passes first.
  json wait_for(const std::function<bool(const json&)>& done, const std::string& what, double timeout_s = 30) {
    // The condition is tested before the deadline, so a state that arrives late but satisfies it
    // is accepted. On a timeout the last state is returned after the failure is recorded, and the
    // calling test runs on with it.
    const double deadline = now_s() + timeout_s;
    json s = state();
    while (!done(s)) {
      if (now_s() > deadline) {
        ADD_FAILURE() << "timed out waiting until " << what << "; last state: " << s.dump().substr(0, 2000);
        break;
      }
      usleep(20000);
      s = state();
    }
    return s;
  }

  // After a pause or a step the bridge may still take the event that was on
  // its way; this waits until it holds one and nothing moves any more.
  json settled() {
    // Takes the simulation as stopped once two states 250 ms apart have the same event count, and
    // returns the later one. Only the count is compared. This makes sense only after a pause or a
    // step; a running simulation normally uses up the 10 s and fails the test.
    json before = state();
    for (const double deadline = now_s() + 10; now_s() < deadline;) {
      usleep(250000);
      json s = state();
      if (s["events"] == before["events"]) return s;
      before = std::move(s);
    }
    ADD_FAILURE() << "the simulation never stopped";
    return before;
  }

 private:
  // The declaration order matters: members are initialised in this order, and `client_` is built
  // from `port_`. Put the other way round, the client would get an indeterminate port.
  int port_;
  httplib::Client client_;
  std::unique_ptr<LumetraProcess> process_;
  std::string url_;
  std::string token_;
};

VarnelOptions quiet() {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 120;
  return o;
}

// The five motes of the chain, fast, with a run far longer than any test.
std::vector<std::string> chain_run(int seconds = 3600) {
  // Tests read some of these arguments back: the speed 100000 as "rate", the 5 motes as
  // "motes_count". Only the length of the run differs between callers, so a change of the others
  // has to be followed in those expectations.
  return {"-gui", "-rf=" + kChain, "-b=0", "-seed=3", "-l=100000", "-t=" + std::to_string(seconds), "5"};
}

// `value()` supplies 0 when the key is missing, and the && then keeps `s["status"]` from being
// evaluated. That order is needed because operator[] on a const JSON object must not be given a
// missing key, and `state()` can return an empty object.
bool started_with_five_motes(const json& s) { return s.value("motes_count", 0) == 5 && s["status"] == "running"; }

// The directed links of a connectivity file.
std::set<std::pair<int, int>> links_of(const std::string& path) {
  // A set of ordered pairs, so a link from 1 to 2 and one from 2 to 1 are two entries while a
  // repeated line adds nothing.
  std::set<std::pair<int, int>> links;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    int from = 0, to = 0;
    // Reads just the two numbers in front, so "0:2:0.0" gives {0, 2} and the loss is ignored.
    // Lines that do not begin with two numbers joined by a colon, such as blank ones, are skipped.
    if (std::sscanf(line.c_str(), "%d:%d:", &from, &to) == 2) links.insert({from, to});
  }
  return links;
}

// Each test gets a simulator and a bridge of its own. The simulator has to listen first, because
// the bridge is given its ports; a fatal failure in `SetUp` keeps the test body from running.
// Members are destroyed in reverse order, so the bridge goes before the simulator it is connected
// to.
class LumetraServeLive : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<VarnelProcess>(chain_run(), quiet());
    ASSERT_TRUE(wait_until_listening(*sim));
    bridge = std::make_unique<Bridge>(sim->command_port(), sim->event_port(), extra_options());
    ASSERT_TRUE(bridge->ready()) << bridge->process().out_so_far();
  }
  // The hook through which a derived fixture adds bridge options. It is called from `SetUp`, not
  // from a constructor, where a virtual call would not reach the override.
  virtual std::vector<std::string> extra_options() { return {}; }

  std::unique_ptr<VarnelProcess> sim;
  std::unique_ptr<Bridge> bridge;
};

}  // namespace

TEST_F(LumetraServeLive, TheTreeFormsAndAPauseHoldsTheSimulationUntilAStepOrResume) {
  json s = bridge->wait_for(started_with_five_motes, "the start-up event arrived");
  EXPECT_EQ(s["mode"], json("live"));
  EXPECT_EQ(s["radio"], json("lossy"));
  EXPECT_EQ(s["rate"], 100000.0);
  EXPECT_TRUE(s["full"].get<bool>());
  EXPECT_TRUE(s["topology"].is_null()) << "no --topology given";

  // Every mote finds a parent it has a link to; the root's is its serial port.
  s = bridge->wait_for(
      [](const json& st) {
        for (const json& m : st["motes"]) {
          if (m["parent"].is_null()) return false;
        }
        // The loop above finds nothing wrong in an empty list, so the size is checked too;
        // otherwise a state without motes would count as a complete tree.
        return st["motes"].size() == 5;
      },
      "every mote has a parent");
  const auto links = links_of(kChain);
  EXPECT_EQ(s["motes"][0]["parent"], 126);
  EXPECT_EQ(s["motes"][0]["hops"], 0);
  for (int id = 1; id < 5; ++id) {
    const json& m = s["motes"][id];
    EXPECT_EQ(m["state"], json("on")) << m;
    // The pair is looked up as mote first and parent second, because links are directed: what
    // counts is a link from the mote towards its parent.
    EXPECT_TRUE(links.count({id, m["parent"].get<int>()})) << m;
    EXPECT_GE(m["hops"].get<int>(), 1) << m;
  }
  EXPECT_EQ(s["motes"][4]["parent"], 2) << "mote 2 is mote 4's only neighbour";
  EXPECT_GT(s["motes"][4]["sent"].get<int>(), 0);

  // Paused, the simulation waits: two states half a second apart agree.
  Reply r = bridge->command({{"command", "pause"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true);
  // The event count is taken only after things have settled, since one more event may arrive after
  // the reply to the pause. Comparing from the pause itself could see that event and take it for a
  // simulation that still runs.
  const json held = bridge->settled();
  EXPECT_EQ(held["status"], json("paused"));
  usleep(500000);
  const json still = bridge->state();
  EXPECT_EQ(still["time"], held["time"]);
  EXPECT_EQ(still["events"], held["events"]);
  EXPECT_EQ(still["status"], json("paused"));

  // A step lets exactly one event through and stays paused.
  const uint64_t events = held["events"];
  r = bridge->command({{"command", "step"}});
  EXPECT_EQ(r.status, 200);
  // First waits for any change of the count, then lets it settle. Reading only the first change
  // would miss a second event let through by the same step; the settled count has to be exactly
  // one more.
  bridge->wait_for([&](const json& st) { return st["events"] != events; }, "the step applied an event", 10);
  const json stepped = bridge->settled();
  EXPECT_EQ(stepped["events"], events + 1);
  // Not strictly greater, because two successive events may carry the same simulation time.
  EXPECT_GE(stepped["time"].get<int64_t>(), held["time"].get<int64_t>());
  EXPECT_EQ(stepped["status"], json("paused"));

  EXPECT_EQ(bridge->command({{"command", "resume"}}).status, 200);
  // More than 100 further events show that the flow is back, which a single released event could
  // not.
  const json running = bridge->wait_for(
      [&](const json& st) { return st["events"].get<uint64_t>() > events + 100; }, "the simulation runs on", 30);
  EXPECT_EQ(running["status"], json("running"));

  // Ctrl-C ends the bridge cleanly.
  bridge->process().interrupt();
  const ProcessRun end = bridge->process().finish(20);
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_FALSE(end.timed_out);
}

TEST_F(LumetraServeLive, BadRequestsGetTheirStatusAndAMessageAndChangeNothing) {
  bridge->wait_for(started_with_five_motes, "the start-up event arrived");
  // Holding the simulation first makes the final comparison possible: while it ran, the event
  // count and the motes would change by themselves. Many of the refused requests below are a
  // "resume", so one that got through would show as a change of the status and of the count.
  ASSERT_EQ(bridge->command({{"command", "pause"}}).status, 200);
  const json before = bridge->settled();
  const std::string p = std::to_string(bridge->port());

  // `error` is a part of the expected message, not all of it, so a case can name just the
  // beginning or the telling words.
  const struct {
    const char* what;
    std::string body;
    httplib::Headers headers;
    std::string type;
    int status;
    std::string error;
  } cases[] = {
      {"unknown command", R"({"command":"fly"})", {}, "application/json", 400, "unknown command \"fly\""},
      {"malformed JSON", R"({"command":"resume")", {}, "application/json", 400, "the request is not valid JSON"},
      {"not an object", R"(["resume"])", {}, "application/json", 400, "the request must be a JSON object"},
      {"no command", R"({"mote":1})", {}, "application/json", 400, "\"command\" is missing"},
      {"mote out of range", R"({"command":"off","mote":5})", {}, "application/json", 400,
       "mote 5 is out of range: the simulation has 5 motes (0 to 4)"},
      {"negative mote", R"({"command":"off","mote":-1})", {}, "application/json", 400,
       "\"mote\" must be a whole number"},
      {"missing argument", R"({"command":"on"})", {}, "application/json", 400, "\"mote\" is missing"},
      {"missing loss", R"({"command":"link","from":0,"to":1})", {}, "application/json", 400, "\"loss\" is missing"},
      {"loss above 1", R"({"command":"link","from":0,"to":1,"loss":1.5})", {}, "application/json", 400,
       "\"loss\" must be a number from 0 to 1"},
      {"rate 0", R"({"command":"rate","rate":0})", {}, "application/json", 400, "\"rate\" must be a number from"},
      {"light as text", R"({"command":"light","mote":1,"value":"dark"})", {}, "application/json", 400,
       "\"value\" must be a whole number"},
      {"light beyond the sensor's range", R"({"command":"light","mote":1,"value":1024})", {}, "application/json", 400,
       "\"value\" must be a whole number from 0 to 1023"},
      {"setrate 0", R"({"command":"setrate","ticks":0})", {}, "application/json", 400,
       "setrate 0 would stop sampling on every mote that obeys it"},
      {"var without a name", R"({"command":"var","mote":1})", {}, "application/json", 400, "\"name\" must be"},
      {"NUL in a variable name", R"({"command":"var","mote":1,"name":"QuorlM$timer_rate\u0000rest"})", {},
       "application/json", 400, "\"name\" holds a NUL character at position 17"},
      {"seek in live mode", R"({"command":"seek","time":0})", {}, "application/json", 409,
       "\"seek\" is a command of a replay"},
      {"play in live mode", R"({"command":"play"})", {}, "application/json", 409, "is a command of a replay"},
      {"oversized body", R"({"command":"resume","pad":")" + std::string(70000, 'x') + "\"}", {}, "application/json",
       413, "the request is larger than 64 KiB"},
      {"wrong Host", R"({"command":"resume"})", {{"Host", "evil.example:" + p}}, "application/json", 403,
       "this bridge answers only requests to http://127.0.0.1:" + p + "/"},
      {"wrong port in Host", R"({"command":"resume"})", {{"Host", "127.0.0.1:1"}}, "application/json", 403,
       "this bridge answers only requests to"},
      {"text/plain", R"({"command":"resume"})", {}, "text/plain", 403,
       "commands are taken only as application/json from the bridge's own page"},
      {"form", "command=resume", {}, "application/x-www-form-urlencoded", 403, "commands are taken only as"},
      {"foreign Origin", R"({"command":"resume"})", {{"Origin", "http://evil.example"}}, "application/json", 403,
       "commands are taken only as application/json from the bridge's own page"},
      {"null Origin", R"({"command":"resume"})", {{"Origin", "null"}}, "application/json", 403,
       "commands are taken only as"},
  };
  for (const auto& c : cases) {
    const Reply r = bridge->post(c.body, c.headers, c.type);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The default is true, so a reply that lacks "ok" fails here just like one that claims
    // success.
    EXPECT_EQ(r.body.value("ok", true), false) << c.what << ": " << r.body;
    EXPECT_NE(r.body.value("error", "").find(c.error), std::string::npos) << c.what << ": " << r.body;
  }
  // State is for the bridge's own page only too.
  const auto foreign = bridge->client().Get("/api/state", {{"Host", "evil.example:" + p}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The status alone would not show that nothing leaked, so the body is also checked for the motes
  // of a state.
  EXPECT_EQ(foreign->body.find("\"motes\""), std::string::npos);
  // The bridge's own names for itself are fine.
  const auto local = bridge->client().Get("/api/state", {{"Host", "localhost:" + p}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  // An Origin that names the bridge itself has to pass. The command is a pause because the
  // simulation is paused already, so accepting it leaves the state as the comparison below expects
  // it.
  const Reply own = bridge->post(R"({"command":"pause"})", {{"Origin", "http://localhost:" + p}});
  EXPECT_EQ(own.status, 200) << own.body;

  // Still held where it was, every mote as it was.
  const json after = bridge->state();
  EXPECT_EQ(after["status"], json("paused"));
  EXPECT_EQ(after["events"], before["events"]);
  EXPECT_EQ(after["motes"], before["motes"]);
  EXPECT_EQ(after["rate"], before["rate"]);
}

TEST_F(LumetraServeLive, VarReadsAVariableOfABootedMoteAndLightFixesTheSensor) {
  bridge->wait_for(started_with_five_motes, "the start-up event arrived");
  const json wanted = {{"command", "var"}, {"mote", 1}, {"name", "QuorlM$timer_rate"}};
  Reply r;
  // The variable has its expected value only some time after the start-up event, so it is read
  // again until it does. Any status but 200 ends the loop at once, and the assertion after it then
  // shows the refusal instead of a timeout.
  for (const double deadline = now_s() + 30; now_s() < deadline;) {
    r = bridge->command(wanted);
    if (r.status != 200 || r.body["value"] == 2048) break;
    usleep(20000);
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["value"], 2048);
  // The four bytes of the variable, lowest first: 0 + 8 * 256 + 0 + 0 = 2048, the value checked
  // above.
  EXPECT_EQ(r.body["bytes"], json({0, 8, 0, 0}));
  EXPECT_EQ(r.body["mote"], 1);
  EXPECT_EQ(r.body["name"], json("QuorlM$timer_rate"));

  // A name the simulator does not know is its refusal; the next command works.
  r = bridge->command({{"command", "var"}, {"mote", 0}, {"name", "TimerM$mstate"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.value("error", "").find("no variable is named \"TimerM$mstate\""), std::string::npos) << r.body;
  r = bridge->command(wanted);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["value"], 2048);

  // A fixed light value shows at once and in the mote's next conversions.
  r = bridge->command({{"command", "light"}, {"mote", 3}, {"value", 300}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Two fields are involved: "light_fixed" is the setting, visible as soon as the command is
  // answered, and "light" is what the mote converted, which follows only with its next conversion
  // and so has to be waited for.
  EXPECT_EQ(bridge->state()["motes"][3]["light_fixed"], 300);
  bridge->wait_for([](const json& st) { return st["motes"][3]["light"] == 300; }, "mote 3 converts 300", 30);
  // The text "random" is the one non-numeric value accepted here; it removes the fixed value,
  // which then reads as null.
  r = bridge->command({{"command", "light"}, {"mote", 3}, {"value", "random"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(bridge->state()["motes"][3]["light_fixed"].is_null());
}

namespace {

// With both files given, the first message of the stream has a topology and positions to carry,
// where the plain fixture has a null topology.
class LumetraServeLiveWithFiles : public LumetraServeLive {
 protected:
  std::vector<std::string> extra_options() override { return {"--topology", kChain, "--positions", kChainPositions}; }
};

// The messages of a Server-Sent Events stream, read until `enough` of them
// came (keep-alive comments are skipped).
std::vector<std::string> stream_messages(Bridge& bridge, size_t enough, std::string& content_type) {
  std::vector<std::string> messages;
  std::string buffer;
  const auto r = bridge.client().Get(
      "/api/stream", httplib::Headers{},
      [&](const httplib::Response& res) {
        content_type = res.get_header_value("Content-Type");
        // Returning false abandons the request, so a refusal gives an empty list of messages
        // rather than an error body parsed as a stream.
        return res.status == 200;
      },
      [&](const char* data, size_t n) {
        buffer.append(data, n);
        // The pieces handed over follow the network, not the messages: one may end in the middle
        // of a message or hold several. Text is therefore collected, and each part up to a blank
        // line is taken out, the rest staying for the next piece.
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          std::string m = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          if (m.rfind(":", 0) != 0) messages.push_back(std::move(m));
        }
        // False makes the client drop the connection, which is the only way out here, since the
        // bridge keeps a stream open.
        return messages.size() < enough;
      });
  (void)r;  // ended by the receiver
  return messages;
}

// Checks the framing before the content: the event name, then a single data line. The JSON must
// therefore be written without line breaks, as a newline inside it would end the field.
json data_of(const std::string& message) {
  const std::string head = "event: state\ndata: ";
  EXPECT_EQ(message.rfind(head, 0), 0u) << message.substr(0, 200);
  EXPECT_EQ(message.find('\n', head.size()), std::string::npos) << "one data line";
  return json::parse(message.substr(head.size()), nullptr, false);
}

}  // namespace

TEST_F(LumetraServeLiveWithFiles, TheStreamStartsWithTheFullStateThenSendsWhatChanged) {
  bridge->wait_for(started_with_five_motes, "the start-up event arrived");
  std::string type;
  const std::vector<std::string> messages = stream_messages(*bridge, 4, type);
  EXPECT_EQ(type.rfind("text/event-stream", 0), 0u) << type;
  ASSERT_EQ(messages.size(), 4u);

  const json first = data_of(messages[0]);
  EXPECT_EQ(first["full"], true);
  EXPECT_EQ(first["mode"], json("live"));
  EXPECT_EQ(first["motes"].size(), 5u);
  ASSERT_TRUE(first["topology"].is_array());
  // Compares with the number of distinct links parsed from the same file, so the expectation
  // follows the example when it is edited. The first entry checked below does not.
  EXPECT_EQ(first["topology"].size(), links_of(kChain).size());
  EXPECT_EQ(first["topology"][0], json({0, 2, 0.0}));
  ASSERT_TRUE(first["positions"].is_array());
  ASSERT_EQ(first["positions"].size(), 5u);
  EXPECT_EQ(first["positions"][4], json({2.0, 0.0}));

  // Carries the count from one message to the next, so each update is compared with its
  // predecessor and not just with the first message.
  uint64_t events = first["events"];
  for (size_t i = 1; i < messages.size(); ++i) {
    const json d = data_of(messages[i]);
    EXPECT_EQ(d["full"], false) << i;
    EXPECT_FALSE(d.contains("topology")) << i;
    EXPECT_FALSE(d.contains("positions")) << i;
    EXPECT_LE(d["motes"].size(), 5u) << i;
    EXPECT_GT(d["events"].get<uint64_t>(), events) << "an update comes only after a change";
    events = d["events"];
  }
}

TEST(LumetraServe, APauseBeforeTheSimulatorStartsHoldsItsStartUpEvent) {
  // The ports are chosen before either process exists, because here the bridge starts first and
  // the simulator is told through its environment to use the same two.
  const int command_port = free_port();
  const int event_port = free_port();
  Bridge bridge(command_port, event_port);
  ASSERT_TRUE(bridge.ready());
  EXPECT_EQ(bridge.state()["status"], json("waiting"));
  EXPECT_EQ(bridge.state()["motes_count"], 0);
  // Mote commands need the start-up event; the flow commands do not.
  EXPECT_EQ(bridge.command({{"command", "on"}, {"mote", 0}}).status, 409);
  ASSERT_EQ(bridge.command({{"command", "pause"}}).status, 200);

  VarnelOptions o = quiet();
  o.env["VARNEL_COMMAND_PORT"] = std::to_string(command_port);
  o.env["VARNEL_EVENT_PORT"] = std::to_string(event_port);
  VarnelProcess sim(chain_run(), o);
  bridge.wait_for([](const json& st) { return st.value("motes_count", 0) == 5; }, "the start-up event arrived", 30);
  const json held = bridge.settled();
  // One event at time 0 means that the pause given while nobody was connected took effect on the
  // very first event. The motes all being "booting" shows that none of their own events followed
  // it.
  EXPECT_EQ(held["events"], 1);
  EXPECT_EQ(held["time"], 0);
  EXPECT_EQ(held["status"], json("paused")) << "the bridge holds the start-up event";
  for (const json& m : held["motes"]) EXPECT_EQ(m["state"], json("booting")) << m;
  EXPECT_EQ(bridge.command({{"command", "resume"}}).status, 200);
  bridge.wait_for([](const json& st) { return st["events"].get<uint64_t>() > 10 && st["status"] == "running"; },
                  "the simulation runs", 30);
}

TEST(LumetraServe, ErrorsBeforeServingAreOneLineWithANonzeroStatus) {
  // A port that is taken.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const std::string web = page_dir();
  const std::string empty = make_temp_dir();
  const std::string bad_links = make_temp_dir() + "/bad.nss";
  std::ofstream(bad_links) << "0:1:0.0\n1:0:1.5\n";
  // Nothing needs to listen there: each case is expected to fail before a simulator matters.
  const int nobody = free_port();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--http-port", port, "--web", web}, 1, "cannot listen on 127.0.0.1:" + port + " (is the port taken?"},
      {{"--web", empty}, 1, "the page's files are not in " + empty},
      {{"--web", web, "--http-port", "0"}, 2, "--http-port must be a port from 1 to 65535"},
      {{"--web", web, "--topology", bad_links}, 1, bad_links + " line 2: the loss must be a number from 0 to 1"},
      {{"--web", web, "--positions", "/nonexistent/p.pos"}, 1, "/nonexistent/p.pos"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    LumetraOptions lo;
    // A bridge that wrongly started to serve would not exit by itself; the limit ends the wait,
    // and `expect_one_line_error` reports the timeout.
    lo.timeout_s = 20;
    expect_one_line_error(run_lumetra(args, nobody, nobody, lo), c.status, c.error, c.error);
  }
  close(taken);
}

namespace {

// One short recorded run of the chain, made once for the replay tests, and
// the time of each of its events as the file holds them.
class LumetraServeReplay : public ::testing::Test {
 protected:
  // Runs once for the whole suite, as simulating and recording for each test would be slow. The
  // results are kept in static pointers, which stay null if an assertion stops this function
  // early.
  static void SetUpTestSuite() {
    VarnelProcess sim(chain_run(120), quiet());
    ASSERT_TRUE(wait_until_listening(sim));
    path_ = new std::string(sim.cwd() + "/run.rec");
    const LumetraRun r = run_lumetra({"record", *path_}, sim);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sim.finish(60).status, 0);
    const Bytes file = read_file(*path_);
    times_ = new std::vector<int64_t>;
    offsets_ = new std::vector<size_t>;
    // The first event starts at byte 10, after the file's own head. Each step adds the length of
    // the message header and of its payload, so the walk must end exactly at the end of the file;
    // a cut-off header fails the decoding.
    for (size_t at = 10; at < file.size();) {
      GuiMsg h{};
      ASSERT_EQ(decode_gui_header(file.data() + at, file.size() - at, h), GUI_OK);
      times_->push_back(h.time);
      // Noted before `at` moves on, so entry i is the byte where event i starts and belongs to
      // entry i of the times.
      offsets_->push_back(at);
      at += GUI_MSG_HEADER_LENGTH + h.payLoadLen;
    }
    ASSERT_GT(times_->size(), 100u);
  }
  static void TearDownTestSuite() {
    delete path_;
    delete times_;
    delete offsets_;
    // Cleared after the deletes so that, when the suite is repeated in one process, a set-up that
    // stops early leaves null pointers for `SetUp` to find, not pointers to freed memory.
    path_ = nullptr;
    times_ = nullptr;
    offsets_ = nullptr;
  }
  void SetUp() override {
    // The tests dereference these pointers, so a recording that could not be made has to stop each
    // of them here.
    ASSERT_TRUE(times_ != nullptr && times_->size() > 100) << "the recording could not be made";
  }

  // Events of the recording up to `t`.
  static uint64_t events_until(int64_t t) {
    // Events exactly at `t` count, as the bridge is expected to apply them: for the times 0, 0, 5,
    // 9 the result for 5 is 3. It also gives how many events share the first time when asked for
    // the start.
    uint64_t n = 0;
    for (const int64_t time : *times_) n += time <= t ? 1 : 0;
    return n;
  }

  static std::string* path_;
  static std::vector<int64_t>* times_;
  static std::vector<size_t>* offsets_;
};

std::string* LumetraServeReplay::path_ = nullptr;
std::vector<int64_t>* LumetraServeReplay::times_ = nullptr;
std::vector<size_t>* LumetraServeReplay::offsets_ = nullptr;

}  // namespace

TEST_F(LumetraServeReplay, SeeksToAnyTimeAndPlaysToTheEnd) {
  Bridge bridge(free_port(), free_port(), {"--replay", *path_});
  ASSERT_TRUE(bridge.ready()) << bridge.process().out_so_far();
  const std::vector<int64_t>& times = *times_;
  const int64_t start = times.front();
  const int64_t end = times.back();

  json s = bridge.state();
  EXPECT_EQ(s["mode"], json("replay"));
  EXPECT_EQ(s["status"], json("paused"));
  EXPECT_EQ(s["events"], 1) << "the start-up event is applied at once";
  EXPECT_EQ(s["motes_count"], 5);
  EXPECT_EQ(s["time"], start);
  EXPECT_EQ(s["replay"], json({{"start", start}, {"end", end}, {"speed", 1.0}, {"playing", false}}));

  // A time between two events: the state of every event up to it.
  const size_t k = times.size() / 2;
  // One tick past an event, so a seek has to put the clock at the time asked for and not at the
  // event before it. Should the next event fall on this very tick, `events_until` counts it too.
  const int64_t middle = times[k] + 1;
  Reply r = bridge.command({{"command", "seek"}, {"time", middle}});
  ASSERT_EQ(r.status, 200) << r.body;
  s = bridge.state();
  EXPECT_EQ(s["time"], middle);
  EXPECT_EQ(s["events"], events_until(middle));
  EXPECT_EQ(s["status"], json("paused"));
  const json at_middle = s;

  const int64_t later = times[times.size() * 3 / 4];
  ASSERT_EQ(bridge.command({{"command", "seek"}, {"time", later}}).status, 200);
  EXPECT_EQ(bridge.state()["events"], events_until(later));

  // Back again: the same state as the first time there.
  ASSERT_EQ(bridge.command({{"command", "seek"}, {"time", middle}}).status, 200);
  s = bridge.state();
  EXPECT_EQ(s["time"], middle);
  EXPECT_EQ(s["events"], at_middle["events"]);
  EXPECT_EQ(s["motes"], at_middle["motes"]);
  EXPECT_EQ(s["log"], at_middle["log"]);
  EXPECT_EQ(s["delivery"], at_middle["delivery"]);

  // A step applies the next event and moves the time to it.
  ASSERT_EQ(bridge.command({{"command", "step"}}).status, 200);
  s = bridge.state();
  EXPECT_EQ(s["events"], at_middle["events"].get<uint64_t>() + 1);
  // With n events applied, those at index 0 to n - 1 are done, so index n is the next one: after 3
  // events the step moves to times[3].
  EXPECT_EQ(s["time"], times[at_middle["events"].get<size_t>()]);

  // Times outside the recording are its start and its end.
  ASSERT_EQ(bridge.command({{"command", "seek"}, {"time", -5}}).status, 200);
  s = bridge.state();
  EXPECT_EQ(s["time"], start);
  // Not simply 1: a seek to the start applies every event that carries the start's time, while
  // opening the recording applied just the start-up event.
  EXPECT_EQ(s["events"], events_until(start));

  // Commands of a live simulation and bad speeds are refused.
  r = bridge.command({{"command", "on"}, {"mote", 1}});
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.value("error", "").find("needs a live simulator"), std::string::npos) << r.body;
  // One value below and one above the accepted range of 0.01 to 100000.
  for (const double speed : {0.0, 1e6}) {
    r = bridge.command({{"command", "speed"}, {"speed", speed}});
    EXPECT_EQ(r.status, 400) << speed;
    EXPECT_NE(r.body.value("error", "").find("\"speed\" must be a number from 0.01 to 100000"), std::string::npos)
        << r.body;
  }
  r = bridge.command({{"command", "seek"}});
  EXPECT_EQ(r.status, 400);

  // Played fast, it ends with every event applied.
  ASSERT_EQ(bridge.command({{"command", "play"}, {"speed", 100000}}).status, 200);
  s = bridge.wait_for([](const json& st) { return st["status"] == "ended"; }, "the recording was played", 30);
  // The count of events in the file is the measure, so playing fast must not skip any.
  EXPECT_EQ(s["events"], times.size());
  EXPECT_EQ(s["time"], end);
  EXPECT_EQ(s["replay"]["playing"], false);
  EXPECT_EQ(s["replay"]["speed"], 100000.0);
  // ... and a seek back starts it again from there.
  ASSERT_EQ(bridge.command({{"command", "seek"}, {"time", middle}}).status, 200);
  s = bridge.state();
  EXPECT_EQ(s["status"], json("paused"));
  EXPECT_EQ(s["events"], at_middle["events"]);
}

TEST_F(LumetraServeReplay, DamagedAndForeignFilesAreRefusedInOneLine) {
  const Bytes file = read_file(*path_);
  const std::string dir = make_temp_dir();
  // The recording's second event begins here. Joining the first 10 bytes to everything from this
  // offset removes just the start-up event and leaves the rest of the file well formed.
  const size_t second = (*offsets_)[1];
  Bytes no_start_up(file.begin(), file.begin() + 10);
  no_start_up.insert(no_start_up.end(), file.begin() + static_cast<std::ptrdiff_t>(second), file.end());
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"foreign.rec", read_file(kChain), "not a varnel recording"},
      {"empty.rec", Bytes(file.begin(), file.begin() + 10), "holds no events"},
      {"headless.rec", no_start_up, "does not start with the simulator's start-up event"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    write_file(path, c.bytes);
    const int http = free_port();
    LumetraOptions lo;
    lo.timeout_s = 20;
    const LumetraRun r = run_lumetra({"serve", "--http-port", std::to_string(http), "--web", page_dir(), "--replay",
                                      path},
                                     free_port(), free_port(), lo);
    expect_one_line_error(r, 1, c.error, c.name);
    // The file's path has to be in the message too, so that a user can tell which file was
    // refused.
    EXPECT_NE(r.err.find(path), std::string::npos) << c.name << ": " << r.err;
  }
}

namespace {

// A raw connection to the bridge, for what no HTTP client sends.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Limits a blocked send to 5 s. A bridge that keeps the connection but stops reading would
    // fill the buffers, and without the limit `send_all` would hang the test.
    const timeval send_limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  }
  ~RawClient() { close(fd_); }
  // The object owns its descriptor; a copy would close it a second time, perhaps after the number
  // had gone to another connection.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send_all(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed connection into an error, so `send_all` returns false where SIGPIPE would end the
      // whole test program.
      const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // What the bridge sends until `enough` says it is enough, the bridge
  // closes, or `timeout_s` passes.
  std::string read_until(const std::function<bool(const std::string&)>& enough, double timeout_s = 10) {
    const double deadline = now_s() + timeout_s;
    char buf[4096];
    // `got_` keeps what earlier calls received, and `enough` is asked before anything is read, so
    // a later call can be satisfied by text that is already there. All of the text so far is
    // returned, not just the new part.
    while (!enough(got_) && now_s() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting at most 50 ms at a time lets the loop look at the deadline even when the bridge
      // stays silent.
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // The whole reply, to the end of the connection.
  std::string reply(double timeout_s = 10) {
    // Never satisfied, so it returns when the bridge closes or the time is over. On a connection
    // the bridge keeps open it takes the full timeout.
    return read_until([](const std::string&) { return false; }, timeout_s);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// The resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The number follows the 6 characters of "VmRSS:"; `stol` skips the blanks before it and stops
    // at the unit. Without such a line, for example when the process is gone, the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Ends with the empty line that closes a request's head. Each header in `more` must therefore
// bring its own "\r\n"; without it the head would stay open and the bridge would wait for the
// rest.
std::string head_of(Bridge& bridge, const std::string& request_line, const std::string& more = "") {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
         "\r\nAuthorization: Bearer " + bridge.token() + "\r\n" + more + "\r\n";
}

std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  // The last piece may be shorter, and sizes are written in hexadecimal. The 19 characters of
  // {"command":"pause"} in pieces of 7 become chunks of 7, 7 and 5, and a piece of 4096 is
  // announced as 1000. The chunk of size 0 ends the body.
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string p = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

TEST_F(LumetraServeLive, ChunkedBodiesAreRefusedFromTheirHeadAndNeverRead) {
  bridge->wait_for(started_with_five_motes, "the start-up event arrived");
  const std::string head =
      head_of(*bridge, "POST /api/command HTTP/1.1", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a pause of 70 KB", chunked(R"({"command":"pause","pad":")" + std::string(70000, 'x') + "\"}", 4096)},
      {"a short pause", chunked(R"({"command":"pause"})", 7)},
  };
  for (const auto& c : cases) {
    RawClient raw(bridge->port());
    ASSERT_TRUE(raw.connected());
    // The result is ignored on purpose: the bridge may answer and close while the body is still
    // being sent, and a failed send is then no failure of the test.
    raw.send_all(head + c.body);
    const std::string reply = raw.reply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 411 ", 0), 0u) << c.what << ": " << reply.substr(0, 300);
    EXPECT_NE(reply.find("takes a request body only with a Content-Length (of at most 64 KiB), not as "
                         "\\\"Transfer-Encoding: chunked\\\""),
              std::string::npos)
        << c.what << ": " << reply;
    // Both bodies are pauses, so a status that is still "running" shows that neither was carried
    // out.
    EXPECT_EQ(bridge->state()["status"], json("running")) << c.what << " was carried out";
  }

  // 256 MiB announced in one chunk: refused at once, and what follows is
  // not kept.
  const long before = rss_kib(bridge->process().pid());
  RawClient big(bridge->port());
  // The chunk size is hexadecimal: 10000000 is 16 to the power of 7, or 268435456 bytes, which is
  // 256 MiB. Only the announcement is sent at first, so the refusal must come without waiting for
  // the data.
  ASSERT_TRUE(big.send_all(head + "10000000\r\n"));
  const std::string reply = big.read_until([](const std::string& r) { return r.find("\"ok\":false}") != r.npos; });
  EXPECT_EQ(reply.rfind("HTTP/1.1 411 ", 0), 0u) << reply.substr(0, 300);
  const std::string mib(1 << 20, 'x');
  // Offers the announced 256 MiB in pieces of 1 MiB and stops early when a send fails, since the
  // bridge may close or stop reading at any point.
  for (int i = 0; i < 256 && big.send_all(mib); ++i) {
  }
  // The allowance of 16 * 1024 KiB is 16 MiB, room for ordinary growth but far below the 256 MiB a
  // kept body would take.
  EXPECT_LT(rss_kib(bridge->process().pid()) - before, 16 * 1024) << "KiB more after a chunked body of 256 MiB";
  EXPECT_EQ(bridge->state()["status"], json("running"));
}

TEST(LumetraServe, SlowClientsAndStreamsLeaveThePageAndTheCommandsTheirWorkers) {
  Bridge bridge(free_port(), free_port());
  ASSERT_TRUE(bridge.ready());
  const int port = bridge.port();

  // 40 clients that send their requests' heads a byte at a time.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(slow.back()->connected());
    // The head breaks off inside a header's value and lacks the closing empty line, so each later
    // byte prolongs the request without completing it.
    slow.back()->send_all("GET /api/state HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> done{false};
  // Needs no lock: `slow` is filled before the thread starts and stays unchanged until it is
  // joined. The main thread only reads from one of these connections, while this one only sends.
  // Failed sends to clients already cut off are ignored.
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) c->send_all("x");
      usleep(500000);
    }
  });

  // 32 browsers' streams, each served.
  const auto has_state = [](const std::string& r) { return r.find("event: state") != std::string::npos; };
  std::vector<std::unique_ptr<RawClient>> streams;
  // All 32 streams are requested before any is read, and they stay open in the vector, so they
  // occupy the bridge at the same time.
  for (int i = 0; i < 32; ++i) {
    streams.push_back(std::make_unique<RawClient>(port));
    streams.back()->send_all(head_of(bridge, "GET /api/stream HTTP/1.1"));
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string r = streams[i]->read_until(has_state);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 ", 0), 0u) << "stream " << i << ": " << r.substr(0, 300);
    EXPECT_TRUE(has_state(r)) << "stream " << i;
  }
  // The 33rd is told why it is not served.
  {
    RawClient extra(port);
    extra.send_all(head_of(bridge, "GET /api/stream HTTP/1.1"));
    const std::string r = extra.read_until([](const std::string& s) { return s.find("}") != s.npos; });
    EXPECT_EQ(r.rfind("HTTP/1.1 503 ", 0), 0u) << r.substr(0, 300);
    EXPECT_NE(r.find("too many browsers are connected (at most 32)"), std::string::npos) << r;
  }
  // The page, the state and the commands are answered all the while.
  for (int round = 0; round < 3; ++round) {
    const auto page = bridge.client().Get("/");
    ASSERT_TRUE(page) << "round " << round;
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(bridge.state()["status"], json("waiting"));
    EXPECT_EQ(bridge.command({{"command", "pause"}}).status, 200) << "round " << round;
    EXPECT_EQ(bridge.command({{"command", "resume"}}).status, 200) << "round " << round;
  }
  // A browser that leaves frees its stream for the next one.
  streams[0].reset();
  bool served = false;
  // Retries for up to 20 s because the bridge need not notice the closed connection at once. Each
  // refused attempt closes its own connection at the end of the round, so the attempts do not add
  // to the load.
  for (const double deadline = now_s() + 20; !served && now_s() < deadline;) {
    RawClient next(port);
    next.send_all(head_of(bridge, "GET /api/stream HTTP/1.1"));
    // Stops at either outcome, a state event or the closing brace of a refusal, so a 503 does not
    // cost the full timeout in each round.
    const std::string r = next.read_until([&](const std::string& s) { return has_state(s) || s.find("}") != s.npos; });
    served = r.rfind("HTTP/1.1 200 ", 0) == 0;
    if (!served) usleep(200000);
  }
  EXPECT_TRUE(served) << "no stream was served after one of 32 left";

  // The slow ones are cut off, with a reason, once their time is up.
  const std::string cut = slow[0]->reply(30);
  EXPECT_EQ(cut.rfind("HTTP/1.1 408 ", 0), 0u) << cut.substr(0, 300);
  EXPECT_NE(cut.find("the request did not arrive within 10 s of its first byte"), std::string::npos) << cut;
  // The thread uses `slow` by reference, so it has to be stopped and joined before the vector goes
  // out of scope.
  done = true;
  trickle.join();
}

TEST(LumetraServe, ThePageAndTheApiNeedTheTokenPrintedAtTheStart) {
  Bridge bridge(free_port(), free_port());
  ASSERT_TRUE(bridge.ready());
  const std::string p = std::to_string(bridge.port());
  const std::string token = bridge.token();
  ASSERT_EQ(token.size(), 48u) << bridge.url();
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(bridge.url(), "http://127.0.0.1:" + p + "/?token=" + token);
  EXPECT_EQ(count_of(bridge.process().out_so_far(), token), 1u) << "the token is printed once, in the address";

  const std::string wrong(48, '0');
  const std::string cookie = "lumetra_token_" + p;
  // A client without the token; the bridge object's own client has sent it with every request
  // since `ready()`.
  httplib::Client anon("127.0.0.1", bridge.port());
  anon.set_read_timeout(10, 0);
  const std::string how = "open the address that lumetra serve printed when it started (http://127.0.0.1:" + p +
                          "/?token=...), or send ";
  const struct {
    const char* what;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string text;
  } cases[] = {
      {"the page", "GET", "/", {}, 401, "this bridge takes requests only with its token: " + how},
      {"a file of the page", "GET", "/index.html", {}, 401, how},
      {"the state", "GET", "/api/state", {}, 401, "\"ok\":false"},
      {"the stream", "GET", "/api/stream", {}, 401, how},
      {"a command", "POST", "/api/command", {}, 401, how},
      {"a wrong bearer token", "GET", "/api/state", {{"Authorization", "Bearer " + wrong}}, 401, how},
      {"a short bearer token", "GET", "/api/state", {{"Authorization", "Bearer " + token.substr(0, 47)}}, 401, how},
      {"a wrong cookie", "GET", "/api/state", {{"Cookie", cookie + "=" + wrong}}, 401, how},
      {"the cookie of another port", "GET", "/api/state", {{"Cookie", "lumetra_token_1=" + token}}, 401, how},
      {"a wrong token in the address", "GET", "/?token=" + wrong, {}, 401, "the token in this address is not this"},
      {"the bearer token", "GET", "/api/state", {{"Authorization", "Bearer " + token}}, 200, "\"motes\""},
      {"the cookie", "GET", "/api/state", {{"Cookie", "a=b; " + cookie + "=" + token + "; c=d"}}, 200, "\"motes\""},
      {"the page with the cookie", "GET", "/", {{"Cookie", cookie + "=" + token}}, 200, "test page"},
  };
  for (const auto& c : cases) {
    const auto r = c.method == "GET" ? anon.Get(c.path.c_str(), c.headers)
                                     : anon.Post(c.path.c_str(), c.headers, R"({"command":"pause"})", "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    EXPECT_NE(r->body.find(c.text), std::string::npos) << c.what << ": " << r->body;
    // Holds for the accepted requests as well: not even a reply to a client that knows the token
    // may repeat it.
    EXPECT_EQ(r->body.find(token), std::string::npos) << c.what << ": the reply shows the token";
  }

  // The first load with the token sets the cookie and leaves the token out
  // of the page's address.
  const auto first = anon.Get(("/?token=" + token).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  const std::string set = first->get_header_value("Set-Cookie");
  // The semicolon after the token shows that the cookie's value ends there and that attributes
  // follow.
  EXPECT_EQ(set.rfind(cookie + "=" + token + ";", 0), 0u) << set;
  // HttpOnly hides the cookie from scripts in the page, and SameSite=Strict keeps the browser from
  // sending it with requests that other sites start.
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
  // Another path keeps its path; another host's never.
  const auto other = anon.Get(("//evil.example/?token=" + token).c_str());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->get_header_value("Location"), "/");

  // Nothing refused was carried out, and every start has its own token.
  EXPECT_EQ(bridge.state()["status"], json("waiting"));
  EXPECT_EQ(bridge.command({{"command", "pause"}}).status, 200);
  Bridge second(free_port(), free_port());
  ASSERT_TRUE(second.ready());
  EXPECT_NE(second.token(), token);

  // --no-token: for scripts that want any local user to drive the run.
  Bridge open_bridge(free_port(), free_port(), {"--no-token"});
  ASSERT_TRUE(open_bridge.ready());
  EXPECT_EQ(open_bridge.url(), "http://127.0.0.1:" + std::to_string(open_bridge.port()) + "/");
  // Built without any token, so the 200 replies below come from the option and not from a header.
  httplib::Client plain("127.0.0.1", open_bridge.port());
  const auto state = plain.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  const auto cmd = plain.Post("/api/command", R"({"command":"pause"})", "application/json");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200) << cmd->body;
}

namespace {

// A simulator's event port played by the test: the start-up event of five
// motes, the run-info event, three LED events and, when `end` is set, the
// end-of-run event; each acknowledged before the next. Then it closes, as a
// killed simulator would without the end event.
class FakeSimulator {
 public:
  // The socket is listening before the constructor returns, so a bridge started afterwards can
  // connect even if the thread has not reached `accept` yet. The thread is started last, when the
  // descriptor and the port are set.
  explicit FakeSimulator(bool end) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another process may take the port between `free_port()` finding it and the bind, so a failed
    // bind is tried again with a new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
      port_ = free_port();
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    }
    listen(listen_fd_, 1);
    thread_ = std::thread([this, end] { run(end); });
  }
  ~FakeSimulator() {
    // Wakes the thread if no bridge ever connected and it still waits in `accept`; joining would
    // otherwise hang. The descriptor is closed only after the join, so the thread never uses a
    // number that has been given away.
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  bool finished() const { return finished_; }

 private:
  void run(bool end) {
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Starts with one empty buffer, which the start-up event fills; each later event adds its own.
    // All messages are encoded before the first is sent.
    std::vector<std::vector<uint8_t>> messages(1);
    const VarnelInitEvent init{5, 1, 100000000};
    encode_gui_message(AM_VARNELINITEVENT, 65535, 0, &init, messages.back());
    VarnelRunInfoEvent info{};
    std::snprintf(info.text, sizeof info.text, R"({"schema":1,"simulator":"varnel","motes":5,"seed":3})");
    encode_gui_message(AM_VARNELRUNINFOEVENT, 65535, 0, &info, messages.emplace_back());
    // Gives times of 4000, 8000 and 12000, so the end event at 20000 comes last in simulation time
    // too.
    for (uint16_t mote = 1; mote <= 3; ++mote) {
      const LedEvent led{1, 0, 1, 0};
      encode_gui_message(AM_LEDEVENT, mote, 4000 * mote, &led, messages.emplace_back());
    }
    if (end) {
      const VarnelEndEvent e{VARNEL_END_TIME_LIMIT};
      encode_gui_message(AM_VARNELENDEVENT, 65535, 20000, &e, messages.emplace_back());
    }
    for (const auto& m : messages) {
      uint8_t ack = 0;
      // Waits for the one-byte acknowledgement before the next message, in step with the bridge.
      // An incomplete send or a closed connection ends the sequence.
      if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size()) || recv(fd, &ack, 1, 0) != 1) {
        break;
      }
    }
    // Set before the close, so once the bridge has seen the connection end and reports the run as
    // over, `finished()` is already true for the test that checks it.
    finished_ = true;
    close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace

TEST(LumetraServe, ARunEndsOnlyWithItsEndEventAndASimulatorThatJustGoesDied) {
  const struct {
    bool end;
    const char* status;
    uint64_t events;
  } cases[] = {{true, "ended", 6}, {false, "died", 5}};
  for (const auto& c : cases) {
    FakeSimulator sim(c.end);
    Bridge bridge(free_port(), sim.port());
    ASSERT_TRUE(bridge.ready());
    const json s = bridge.wait_for([](const json& st) { return st["status"] != "waiting" && st["status"] != "running"; },
                                   std::string("the run is over (") + c.status + ")", 20);
    EXPECT_TRUE(sim.finished()) << c.status;
    EXPECT_EQ(s["status"], json(c.status)) << s.dump().substr(0, 500);
    EXPECT_EQ(s["events"], c.events) << c.status;
    EXPECT_EQ(s["motes_count"], 5) << c.status;
    // It stays so: the bridge waits for the next simulator meanwhile.
    usleep(1500000);
    EXPECT_EQ(bridge.state()["status"], json(c.status));
  }
}

TEST_F(LumetraServeLive, ASimulatorKilledMidRunShowsAsDiedNotEnded) {
  bridge->wait_for(started_with_five_motes, "the start-up event arrived");
  // SIGKILL cannot be handled, so the simulator has no chance to send its end event; the bridge
  // sees only a lost connection.
  ASSERT_EQ(kill(sim->pid(), SIGKILL), 0);
  const json s = bridge->wait_for([](const json& st) { return st["status"] != "running"; }, "the run is over", 20);
  EXPECT_EQ(s["status"], json("died"));
  EXPECT_EQ(s["motes_count"], 5) << "the last state stays";
}

TEST_F(LumetraServeLive, APausedSimulatorThatIsKilledShowsAsDied) {
  bridge->wait_for(started_with_five_motes, "the start-up event arrived");
  ASSERT_EQ(bridge->command({{"command", "pause"}}).status, 200);
  EXPECT_EQ(bridge->settled()["status"], json("paused"));
  ASSERT_EQ(kill(sim->pid(), SIGKILL), 0);
  // No resume is sent, so the bridge has to notice the lost connection while it is holding an
  // event back, without an acknowledgement of its own to reveal it.
  const json s = bridge->wait_for([](const json& st) { return st["status"] != "paused"; }, "the pause ends", 10);
  EXPECT_EQ(s["status"], json("died"));
  EXPECT_EQ(s["motes_count"], 5) << "the last state stays";
}

// The deliveries a stream carries are held back to once a second; the last
// ones of a run still reach it, so that it ends with what the bridge counted.
TEST(LumetraServe, TheStreamEndsARunWithItsFinalDeliveries) {
  VarnelProcess sim(chain_run(240), quiet());
  ASSERT_TRUE(wait_until_listening(sim));
  Bridge bridge(sim.command_port(), sim.event_port());
  ASSERT_TRUE(bridge.ready());
  json delivery;
  std::string status;
  // 0 stands for an end not seen yet; the first message with the status "ended" sets the time, and
  // later ones leave it alone.
  double ended_at = 0;
  std::string buffer;
  // Allows 20 s of silence on the stream, more than the 10 s that suit ordinary requests.
  bridge.client().set_read_timeout(20, 0);
  (void)bridge.client().Get(
      "/api/stream", httplib::Headers{}, [](const httplib::Response& res) { return res.status == 200; },
      [&](const char* data, size_t n) {
        buffer.append(data, n);
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          const std::string m = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          if (m.rfind(":", 0) == 0) continue;
          const json d = data_of(m);
          // Updates carry only what changed, so the last delivery seen is kept when a message has
          // none. The status works the same way, with the previous value as its default.
          if (d.contains("delivery")) delivery = d["delivery"];
          status = d.value("status", status);
          if (status == "ended" && ended_at == 0) ended_at = now_s();
        }
        // Three seconds past the end: any update still owed has come.
        return ended_at == 0 || now_s() < ended_at + 3;
      });
  ASSERT_EQ(status, "ended");
  const json final_state = bridge.state();
  ASSERT_TRUE(final_state.contains("delivery"));
  // The stream's last delivery is compared with a state fetched separately, so an update held back
  // and then dropped at the end would show as a difference.
  EXPECT_EQ(delivery, final_state["delivery"]);
  uint64_t delivered = 0;
  for (const json& m : final_state["motes"]) delivered += m["delivered"].get<uint64_t>();
  uint64_t counted = 0;
  // Adds up all cells of the table from the stream, to be compared with the sum of the motes' own
  // "delivered" counters: two tallies of the same readings.
  for (const auto& [mote, row] : delivery["counts"].items()) {
    for (const json& c : row) counted += c.get<uint64_t>();
  }
  EXPECT_EQ(counted, delivered);
  // Without this, a run that delivered nothing would pass the comparison above as 0 equal to 0.
  EXPECT_GT(counted, 0u);
  (void)sim.finish(30);
}
