// `lumetra serve --replay` on recordings as `lumetra record` writes them
// (version 2) and as the Python package writes them (version 1): both show
// the same run, and a recording cut off in the middle of an event, as a
// full disk leaves one, is shown up to the cut with a one-line warning.
#include <gtest/gtest.h>
#include <httplib.h>

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tests/support/files.h"
#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

using nlohmann::json;
using test_files::Bytes;

const std::string kChain = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";

using test_files::now_s;
using test_files::read_file;
using test_files::write_file;

// A bridge showing `recording`, and an HTTP client for it.
class Replay {
 public:
  explicit Replay(const std::string& recording) : port_(free_port()), client_("127.0.0.1", port_) {
    const std::string web = make_temp_dir();
    std::ofstream(web + "/index.html") << "<!doctype html><title>test page</title>\n";
    process_ = std::make_unique<LumetraProcess>(
        std::vector<std::string>{"serve", "--no-token", "--http-port", std::to_string(port_), "--web", web, "--replay",
                                 recording},
        free_port(), free_port());
    client_.set_read_timeout(10, 0);
  }
  ~Replay() { process_->interrupt(); }

  bool ready(double timeout_s = 20) {
    const std::string line = "open http://127.0.0.1:" + std::to_string(port_) + "/\n";
    for (const double deadline = now_s() + timeout_s; now_s() < deadline; usleep(10000)) {
      if (process_->out_so_far().find(line) != std::string::npos) return true;
    }
    return false;
  }
  json state() {
    const auto r = client_.Get("/api/state");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "GET /api/state failed";
      return json::object();
    }
    return json::parse(r->body);
  }
  int seek(int64_t time) {
    const auto r = client_.Post("/api/command", json({{"command", "seek"}, {"time", time}}).dump(), "application/json");
    return r ? r->status : -1;
  }
  ProcessRun finish() {
    process_->interrupt();
    return process_->finish(20);
  }

 private:
  int port_;
  httplib::Client client_;
  std::unique_ptr<LumetraProcess> process_;
};

// Where each message of a recording starts, and its time.
struct Layout {
  std::vector<size_t> offsets;
  std::vector<int64_t> times;
};

Layout layout_of(const Bytes& file) {
  Layout l;
  for (size_t at = 10; at + GUI_MSG_HEADER_LENGTH <= file.size();) {
    const GuiMsg h = decode_gui_header(file.data() + at);
    l.offsets.push_back(at);
    l.times.push_back(h.time);
    at += GUI_MSG_HEADER_LENGTH + h.payLoadLen;
  }
  return l;
}

// A version 2 recording as version 1: each text event back to its size on
// the wire.
Bytes as_version_1(const Bytes& v2) {
  Bytes out(v2.begin(), v2.begin() + 10);
  out[9] = 1;
  for (size_t at = 10; at < v2.size();) {
    GuiMsg h = decode_gui_header(v2.data() + at);
    const auto payload = v2.begin() + static_cast<long>(at + GUI_MSG_HEADER_LENGTH);
    Bytes p(payload, payload + h.payLoadLen);
    at += GUI_MSG_HEADER_LENGTH + h.payLoadLen;
    if (h.msgType == AM_DEBUGMSGEVENT || h.msgType == AM_VARNELRUNINFOEVENT) {
      p.resize(static_cast<size_t>(gui_payload_size(h.msgType)), 0);
      h.payLoadLen = static_cast<uint16_t>(p.size());
    }
    uint8_t header[GUI_MSG_HEADER_LENGTH];
    encode_gui_header(h, header);
    out.insert(out.end(), header, header + GUI_MSG_HEADER_LENGTH);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// One recorded run of the chain with its debug messages, made once.
class LumetraReplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VarnelOptions o;
    o.env["DBG"] = "usr1";
    o.timeout_s = 120;
    VarnelProcess sim({"-gui", "-rf=" + kChain, "-b=0", "-seed=3", "-l=100000", "-t=60", "5"}, o);
    ASSERT_TRUE(wait_until_listening(sim));
    dir_ = new std::string(make_temp_dir());
    const LumetraRun r = run_lumetra({"record", *dir_ + "/run.rec"}, sim);
    ASSERT_EQ(sim.finish(60).status, 0);
    // (Without the simulator's end-of-run event lumetra may take the close
    // as the end; the file is whole either way.)
    ASSERT_TRUE(r.status == 0 || r.err.find("stopped without ending its run") != std::string::npos) << r.err;
    file_ = new Bytes(read_file(*dir_ + "/run.rec"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete file_;
    dir_ = nullptr;
    file_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(file_ != nullptr && file_->size() > 1000) << "the recording could not be made"; }

  static std::string* dir_;
  static Bytes* file_;
};

std::string* LumetraReplay::dir_ = nullptr;
Bytes* LumetraReplay::file_ = nullptr;

}  // namespace

TEST_F(LumetraReplay, Version1AndVersion2ShowTheSameRun) {
  const Bytes& v2 = *file_;
  ASSERT_EQ(v2[9], 2);
  const Bytes v1 = as_version_1(v2);
  EXPECT_GT(v1.size(), v2.size() * 3) << "the debug messages are most of the version 1 file";
  write_file(*dir_ + "/v1.rec", v1);
  const Layout l = layout_of(v2);
  ASSERT_GT(l.times.size(), 200u);

  Replay a(*dir_ + "/run.rec");
  Replay b(*dir_ + "/v1.rec");
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());
  // Forward, further, back: the same state from both files each time.
  for (const size_t k : {l.times.size() / 3, l.times.size() - 1, l.times.size() / 5, size_t{0}}) {
    const int64_t t = l.times[k];
    ASSERT_EQ(a.seek(t), 200);
    ASSERT_EQ(b.seek(t), 200);
    const json sa = a.state();
    const json sb = b.state();
    uint64_t until = 0;
    for (const int64_t time : l.times) until += time <= t ? 1 : 0;
    EXPECT_EQ(sa["events"], until) << "event " << k;
    EXPECT_EQ(sb["events"], until) << "event " << k;
    EXPECT_EQ(sa["motes"], sb["motes"]) << "event " << k;
    EXPECT_EQ(sa["log"], sb["log"]) << "event " << k;
    EXPECT_EQ(sa["delivery"], sb["delivery"]) << "event " << k;
    if (k == l.times.size() - 1) {
      EXPECT_FALSE(sa["log"].empty()) << "the debug messages are shown";
    }
  }
  EXPECT_EQ(a.finish().err, "");
  EXPECT_EQ(b.finish().err, "");
}

TEST_F(LumetraReplay, ARecordingCutInAnEventIsShownUpToTheCutWithAWarning) {
  const Layout l = layout_of(*file_);
  const size_t k = l.offsets.size() / 2;
  const std::string path = *dir_ + "/cut.rec";
  write_file(path, Bytes(file_->begin(), file_->begin() + static_cast<long>(l.offsets[k] + 5)));

  Replay r(path);
  ASSERT_TRUE(r.ready());
  ASSERT_EQ(r.seek(INT64_MAX), 200);
  const json s = r.state();
  EXPECT_EQ(s["events"], k) << "every whole event";
  EXPECT_EQ(s["replay"]["end"], l.times[k - 1]);
  const ProcessRun done = r.finish();
  EXPECT_EQ(done.err, "lumetra: warning: " + path + ": recording ends in the middle of a message at byte " +
                          std::to_string(l.offsets[k]) + "; showing the " + std::to_string(k) +
                          " events before it\n");
  EXPECT_NE(done.out.find("Loaded " + std::to_string(k) + " events, from "), std::string::npos) << done.out;
}
