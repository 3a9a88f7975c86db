// `lumetra pcap` and the Wireshark dissector tools/wireshark/varnel.lua, read
// by Debian's tshark: a recorded run becomes a capture with every radio and
// serial packet of the recording in order, byte for byte, and tshark decodes
// each one to the fields that the packet's bytes hold; a live capture that is
// interrupted keeps every packet whole; an existing file is never overwritten
// without --force; and hand-made packets of every kind, well-formed and not,
// decode as documented.
//
// tshark is required: scripts/setup installs it. Running as root, it warns
// that Lua runs as root; that line is the only one allowed on its stderr.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/Route/MultihopMsg.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "system/AM.h"
#include "tests/support/files.h"
#include "tests/support/run_lumetra.h"
#include "tests/support/run_varnel.h"

namespace {

using test_files::Bytes;
using Row = std::vector<std::string>;

const std::string kChain = std::string(VARNEL_SOURCE_DIR) + "/examples/even_chain.nss";
const std::string kDissector = std::string(VARNEL_SOURCE_DIR) + "/tools/wireshark/varnel.lua";
constexpr size_t kFileHeader = 24;
// A record is the 16-byte pcap record header, then 12 bytes of version, kind, mote (2) and ticks
// (8), then the 44 bytes of the packet: 72 bytes in all. The exact file sizes checked below rest
// on this sum.
constexpr size_t kRecord = 16 + 12 + 44;

using test_files::now_s;
using test_files::read_file;
using test_files::write_file;

// Reads an unsigned little-endian number of `n` bytes, at most 8, starting from its most
// significant byte. The bytes 00 02 give 0x0200 = 512.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_le(Bytes& out, uint64_t v, int n) {
  // The counterpart of `le`: the lowest byte goes out first and bits above `n` bytes are dropped.
  // 147 in four bytes becomes 93 00 00 00 in hexadecimal.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string tshark_path() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH means the current directory, as it does for a shell. The first
    // executable match wins.
    const std::string candidate = (dir.empty() ? "." : dir) + "/tshark";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs tshark with the dissector on `pcap` and returns one row of `fields`
// per frame (tab-separated by tshark, repeated fields joined with ',').
std::vector<Row> tshark_fields(const std::string& pcap, const std::vector<std::string>& fields) {
  const std::string tshark = tshark_path();
  if (tshark.empty()) {
    // A missing tshark fails the test and does not skip it. The empty result then stops the caller
    // at its check of the row count, before any row is indexed.
    ADD_FAILURE() << "tshark is missing: it reads the captures in these tests; scripts/setup installs it "
                     "(Debian package tshark)";
    return {};
  }
  // With -T fields tshark prints one line per frame, its columns in the order of the -e options.
  // The order of `fields` is therefore the order of the cells in every row.
  std::vector<std::string> args = {"-r", pcap, "-X", "lua_script:" + kDissector, "-T", "fields"};
  for (const std::string& f : fields) {
    args.push_back("-e");
    args.push_back(f);
  }
  // A home of its own, so that no plugin or preference of the user's is read
  // (a varnel.lua installed there would register the protocol twice).
  const std::string home = make_temp_dir();
  // XDG_CONFIG_HOME is given no value because tshark prefers it to HOME when it looks for its
  // settings, which would lead past the fresh directory.
  ChildProcess p(tshark, args, {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}}, home);
  const ProcessRun r = p.finish(60);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string err = std::regex_replace(r.err, std::regex("Running as user \"root\"[^\n]*\n"), "");
  EXPECT_EQ(err, "") << "tshark or the dissector complained";
  std::vector<Row> rows;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    Row row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    // getline yields no cell after a final tab, so trailing empty fields would go missing: a line
    // of "3" and two tabs gives two cells where three fields were asked for. Padding to the full
    // count lets callers index any requested column.
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

struct Packet {
  uint8_t kind;  // 0 radio, 1 serial
  uint16_t mote;
  int64_t time;
  KES_Msg msg;
};

// The radio and serial packets of a recording, in order, read with the
// protocol codec alone.
std::vector<Packet> packets_of_recording(const std::string& path) {
  const Bytes file = read_file(path);
  std::vector<Packet> out;
  EXPECT_GE(file.size(), 10u);
  // The first message starts after the 10 bytes at the head of the recording. There are no
  // separators between messages, so each step must advance by exactly the header plus the payload
  // length in that header.
  for (size_t at = 10; at < file.size();) {
    GuiMsg h{};
    const uint8_t* payload = nullptr;
    // A recording keeps debug messages and the run information at the
    // length of their text; every other message is as on the wire.
    if (decode_gui_header(file.data() + at, file.size() - at, h) == GUI_OK &&
        (h.msgType == AM_DEBUGMSGEVENT || h.msgType == AM_VARNELRUNINFOEVENT) &&
        h.payLoadLen <= gui_payload_size(h.msgType)) {
      // These messages are stepped over before the strict decoder sees them, since their shortened
      // payload does not have the size used on the wire.
      at += GUI_MSG_HEADER_LENGTH + h.payLoadLen;
      continue;
    }
    if (decode_gui_message(file.data() + at, file.size() - at, h, payload) != GUI_OK) {
      ADD_FAILURE() << "the recording does not decode at byte " << at;
      // Once a message fails to decode, its length cannot be relied on to find the next one, so
      // the walk ends with the packets gathered so far.
      break;
    }
    if (h.msgType == AM_RADIOMSGSENTEVENT || h.msgType == AM_UARTMSGSENTEVENT) {
      Packet p{static_cast<uint8_t>(h.msgType == AM_UARTMSGSENTEVENT), h.moteID, h.time, {}};
      // The payload points into a byte buffer at whatever offset the message has, so the packet is
      // copied out and not read through a cast pointer.
      std::memcpy(&p.msg, payload, sizeof p.msg);
      out.push_back(p);
    }
    at += GUI_MSG_HEADER_LENGTH + h.payLoadLen;
  }
  return out;
}

std::string joined(const std::vector<int>& v) {
  std::string s;
  // Gives the form in which tshark prints a repeated field: {1, 2, 5} becomes "1,2,5", and an
  // empty list becomes the empty cell of an absent field.
  for (const int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// What tshark should show for `p` in the fields of CapturesARecordedRun.
Row expected_row(const Packet& p) {
  const KES_Msg& m = p.msg;
  // The length byte comes from the packet and may exceed the data area, so it is capped before it
  // decides which fields exist. The length column itself still shows the uncapped value.
  const int n = m.length < DATA_LENGTH ? m.length : DATA_LENGTH;
  Row r = {std::to_string(p.kind), std::to_string(p.mote), std::to_string(p.time), std::to_string(m.addr),
           std::to_string(m.type), std::to_string(m.length)};
  // Columns 6 to 15 start out empty, which is also what tshark prints for a field the packet does
  // not have. Only the branches below fill them.
  r.resize(16);
  const auto* d = reinterpret_cast<const uint8_t*>(m.data);
  if ((m.type == AM_QUORLMSG || m.type == AM_MULTIHOPMSG) && n >= MULTIHOP_HEADER_LENGTH) {
    r[6] = std::to_string(multihop::sourceaddr(&m));
    r[7] = std::to_string(multihop::originaddr(&m));
    r[8] = std::to_string(multihop::seqno(&m));
    r[9] = std::to_string(multihop::hopcount(&m));
    const uint8_t* q = d + MULTIHOP_HEADER_LENGTH;
    if (m.type == AM_MULTIHOPMSG && n >= MULTIHOP_HEADER_LENGTH + 3) {
      r[10] = std::to_string(multihop::route_parent(&m));
      r[11] = std::to_string(multihop::route_estEntries(&m));
      std::vector<int> ids, ests;
      // Estimates start at byte 10, after the 7-byte header, the 2-byte parent and the count, and
      // take 3 bytes each. Only those that fit are listed: with n = 16 and an announced count of
      // 6, i = 0 needs 13 and i = 1 needs 16, so two remain.
      for (int i = 0; i < multihop::route_estEntries(&m) && 10 + 3 * (i + 1) <= n; ++i) {
        ids.push_back(multihop::route_est_id(&m, i));
        ests.push_back(multihop::route_est_receiveEst(&m, i));
      }
      r[12] = joined(ids);
      r[13] = joined(ests);
    } else if (n >= MULTIHOP_HEADER_LENGTH + 7 && q[0] == 0) {
      // After a leading zero byte the payload holds the value, the parent and the origin, 2 bytes
      // each, so the value is at q + 1 and the origin at q + 5. A route update too short for the
      // branch above has fewer than 10 bytes and cannot get here, where 14 are needed.
      r[14] = std::to_string(le(q + 1, 2));
      r[15] = std::to_string(le(q + 5, 2));
    }
  }
  return r;
}

// The first 16 names must stay in the order in which expected_row fills its columns, because the
// two are compared as whole rows. The time and the Info text follow as columns 16 and 17 and are
// checked separately.
const std::vector<std::string> kRunFields = {
    "varnel.kind",        "varnel.mote",          "varnel.ticks",       "varnel.addr",
    "varnel.type",        "varnel.length",        "varnel.mh.source",   "varnel.mh.origin",
    "varnel.mh.seqno",    "varnel.mh.hopcount",   "varnel.route.parent", "varnel.route.entries",
    "varnel.route.est.id", "varnel.route.est.receive", "varnel.reading.value", "varnel.reading.origin",
    "frame.time_epoch",   "_ws.col.Info"};

}  // namespace

TEST(LumetraPcap, CapturesARecordedRunWithEveryPacketDecodedByTshark) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 120;
  // The run waits for the recorder to connect because of -gui, so the recording starts with the
  // first event. The topology, the seed and the boot window are fixed, while the high rate keeps
  // two simulated minutes short.
  VarnelProcess sim({"-gui", "-rf=" + kChain, "-b=0", "-seed=3", "-l=100000", "-t=120", "5"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string rec = sim.cwd() + "/run.rec";
  const std::string pcap = sim.cwd() + "/run.pcap";
  const LumetraRun recorded = run_lumetra({"record", rec}, sim);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(sim.finish(60).status, 0);

  const LumetraRun r = run_lumetra({"pcap", pcap, "--serial", "--from", rec}, sim);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  // The whole output has to match, so an extra line or a different reason for the end fails the
  // test. The groups refer into r.out, which must therefore outlive their use below.
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex(R"(^Captured (\d+) radio packets and (\d+) serial packets from \S+ to \S+ in (.+) \(end of recording\)\.\n$)")))
      << r.out;
  EXPECT_EQ(m[3], pcap);

  // The file: every radio and serial packet of the recording, in order, with
  // its sender, its time and its 44 bytes.
  const std::vector<Packet> packets = packets_of_recording(rec);
  size_t radio = 0;
  // Kind is 0 or 1, so the packets that are not radio packets are the serial ones. Both counts are
  // compared with the numbers lumetra printed.
  for (const Packet& p : packets) radio += p.kind == 0;
  EXPECT_EQ(std::to_string(radio), m[1].str());
  EXPECT_EQ(std::to_string(packets.size() - radio), m[2].str());
  ASSERT_GT(radio, 0u);
  ASSERT_GT(packets.size(), radio) << "mote 0 delivered readings to its serial port";
  const Bytes file = read_file(pcap);
  // Every record has the same size, so an exact file size rules out a missing, extra or incomplete
  // record. It also keeps the offsets in the loop below within the file.
  ASSERT_EQ(file.size(), kFileHeader + kRecord * packets.size());
  // This magic number marks a pcap file whose time stamps carry nanoseconds, not microseconds, and
  // reading it as little-endian fixes the byte order. The link type at offset 20 is one that pcap
  // reserves for private use.
  EXPECT_EQ(le(file.data(), 4), 0xa1b23c4du);
  EXPECT_EQ(le(file.data() + 20, 4), 147u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint8_t* rec_at = file.data() + kFileHeader + kRecord * i;
    const Packet& p = packets[i];
    // A tick is 250 ns, as a second has 4,000,000 of them. A packet at tick 5,000,000 is stored as
    // 1 s and 250,000,000 ns, and both sides come to 1,250,000,000.
    EXPECT_EQ(le(rec_at, 4) * 1000000000 + le(rec_at + 4, 4), static_cast<uint64_t>(p.time) * 250) << "packet " << i;
    // Offsets count from the start of the record: 16 bytes of pcap header, the version at 16, the
    // kind at 17, the mote at 18, the ticks at 20 and the packet at 28.
    EXPECT_EQ(rec_at[17], p.kind) << "packet " << i;
    EXPECT_EQ(le(rec_at + 18, 2), p.mote) << "packet " << i;
    EXPECT_EQ(std::memcmp(rec_at + 28, &p.msg, sizeof p.msg), 0) << "packet " << i;
  }

  // tshark: one frame per packet, each decoded to what its bytes hold.
  const std::vector<Row> rows = tshark_fields(pcap, kRunFields);
  ASSERT_EQ(rows.size(), packets.size());
  size_t updates = 0;
  size_t readings_of_3 = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Packet& p = packets[i];
    const Row want = expected_row(p);
    EXPECT_EQ(Row(row.begin(), row.begin() + 16), want) << "frame " << i + 1 << ": " << row[17];
    // tshark prints the time as decimal seconds and it passes through a double, so it is compared
    // within a microsecond. Tick 6,000,000 should read as 1.5.
    EXPECT_NEAR(std::stod(row[16]), static_cast<double>(p.time) / 4e6, 1e-6) << "frame " << i + 1;
    if (p.msg.type == AM_MULTIHOPMSG) {
      ++updates;
      // A route update tells its sender's place in the tree: mote 0 is the
      // root below the serial port; a mote without a parent has no hops.
      const int hops = std::stoi(row[9]);
      if (p.mote == 0) {
        EXPECT_EQ(hops, 0) << "frame " << i + 1;
        // 126 is the address of the serial port, which the dissector's Info text calls "serial".
        EXPECT_EQ(row[10], "126") << "frame " << i + 1;
      } else {
        EXPECT_GE(hops, 1) << "frame " << i + 1;
        // 255 stands for "none" in both columns, and the two must agree: a mote has either a
        // parent and a hop count or neither. Comparing the two truth values covers both directions
        // in one check.
        EXPECT_EQ(row[10] == "255", hops == 255) << "frame " << i + 1;
      }
      EXPECT_EQ(row[6], std::to_string(p.mote)) << "frame " << i + 1;
      EXPECT_EQ(row[17].rfind("route update of mote " + std::to_string(p.mote) + ":", 0), 0u) << row[17];
    }
    if (p.msg.type == AM_QUORLMSG && p.mote == 3 && p.kind == 0) {
      // Mote 3 is odd and forwards nothing: all it sends is its own.
      ++readings_of_3;
      EXPECT_EQ(row[7], "3") << "frame " << i + 1;
      EXPECT_EQ(row[15], "3") << "frame " << i + 1;
      // The value in the text is taken from the same row, so this checks that the Info column
      // agrees with the decoded field, whatever the reading was. The next hop is left open because
      // it depends on the parent at that time.
      EXPECT_EQ(row[17].rfind("reading " + row[14] + " of mote 3, hop by 3 to ", 0), 0u) << row[17];
    }
    if (p.kind == 1) {
      EXPECT_EQ(row[17].rfind("serial: reading ", 0), 0u) << row[17];
    }
  }
  // In 120 s an interval of about 19.5 s fits six times, which for five motes gives at least 30
  // updates.
  EXPECT_GE(updates, 5u * 6) << "every mote sends a route update about every 19.5 s";
  // Sampling every 2 s gives about 60 readings in 120 s; the lower bound of 50 leaves room for the
  // start and for variation.
  EXPECT_GE(readings_of_3, 50u) << "mote 3 samples about every 2 s";
}

TEST(LumetraPcap, AnInterruptedLiveCaptureKeepsEveryPacketWhole) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.timeout_s = 120;
  // Ten times real time: the run goes on while the capture is interrupted.
  VarnelProcess sim({"-gui", "-rf=" + kChain, "-b=0", "-seed=3", "-l=10", "-t=3600", "5"}, o);
  ASSERT_TRUE(wait_until_listening(sim));
  const std::string pcap = sim.cwd() + "/live.pcap";
  LumetraProcess capture({"pcap", pcap}, sim);
  const double deadline = now_s() + 60;
  while (read_file(pcap).size() < kFileHeader + kRecord * 12 && now_s() < deadline) usleep(20000);
  // By now the file has reached the size of 12 records, or the deadline has passed, in which case
  // the count checked below falls short. The simulator is stopped only after the capture has
  // finished, so that the capture ends for the expected reason.
  capture.interrupt();
  const LumetraRun r = capture.finish(30);
  sim.interrupt();
  (void)sim.finish(30);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m, std::regex(R"(^Captured (\d+) radio packets from \S+ to \S+ in (.+) \(interrupted\)\.\n$)")))
      << r.out;
  const size_t n = std::stoul(m[1]);
  EXPECT_GE(n, 12u);
  // The size must be that of exactly as many records as the message claims, so neither a partial
  // record nor an uncounted one can be at the end of the file.
  EXPECT_EQ(read_file(pcap).size(), kFileHeader + kRecord * n);
  const std::vector<Row> rows = tshark_fields(pcap, {"varnel.kind", "varnel.mote", "varnel.type"});
  ASSERT_EQ(rows.size(), n);
  for (const Row& row : rows) {
    EXPECT_EQ(row[0], "0") << "without --serial only radio packets";
    EXPECT_LT(std::stoi(row[1]), 5);
    // Type 17 carries readings and type 250 route updates, and this run sends no others by radio.
    EXPECT_TRUE(row[2] == "17" || row[2] == "250") << row[2];
  }
}

TEST(LumetraPcap, AnExistingFileIsNeitherOverwrittenWithoutForceNorLostWhenNoRunComes) {
  // No simulator listens on port 1: the file is looked at first.
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/old.pcap";
  write_file(path, Bytes{'o', 'l', 'd'});
  // Status 2 and the message about the existing file show that the refusal comes before the
  // attempt to connect, which would end with status 1 as in the calls below.
  const LumetraRun refused = run_lumetra({"pcap", path}, 1, 1);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "lumetra: " + path + " already exists; add --force to overwrite it\n");
  // --force gets past the check, but the connection then fails. The old bytes must survive that,
  // so the file may not be emptied before a run has arrived.
  const LumetraRun forced = run_lumetra({"pcap", path, "--force"}, 1, 1);
  EXPECT_EQ(forced.status, 1);
  EXPECT_NE(forced.err.find("lumetra: "), std::string::npos);
  EXPECT_EQ(read_file(path), (Bytes{'o', 'l', 'd'})) << "no run came, so the old file stays";
  const LumetraRun fresh = run_lumetra({"pcap", dir + "/new.pcap"}, 1, 1);
  EXPECT_EQ(fresh.status, 1);
  EXPECT_NE(access((dir + "/new.pcap").c_str(), F_OK), 0) << "a file of its own goes again";
  const LumetraRun bad_from = run_lumetra({"pcap", dir + "/x.pcap", "--from", dir + "/missing.rec"}, 1, 1);
  EXPECT_EQ(bad_from.status, 1);
  EXPECT_NE(bad_from.err.find("missing.rec"), std::string::npos) << bad_from.err;
}

// ---------------------------------------------------------------------------
// The dissector on packets made by hand.

namespace {

// A capture record: pcap record header, then the capture's packet header and
// the packet record, `cut` bytes short.
Bytes frame(uint8_t version, uint8_t kind, uint16_t mote, int64_t ticks, const KES_Msg& m, size_t cut = 0) {
  Bytes packet = {version, kind};
  put_le(packet, mote, 2);
  put_le(packet, static_cast<uint64_t>(ticks), 8);
  const auto* b = reinterpret_cast<const uint8_t*>(&m);
  packet.insert(packet.end(), b, b + sizeof m);
  // Bytes are taken off the end: a full packet has 12 + 44 = 56 bytes, and a cut of 20 leaves 36,
  // which ends inside the 44-byte part.
  packet.resize(packet.size() - cut);
  Bytes r;
  // Ticks are split into whole seconds and a rest of 250 ns each, so tick 6,000,000 becomes 1 s
  // and 500,000,000 ns.
  put_le(r, static_cast<uint64_t>(ticks / 4000000), 4);
  put_le(r, static_cast<uint64_t>(ticks % 4000000) * 250, 4);
  // The captured length and the original length are both the shortened size. To the pcap reader
  // the record is complete, so noticing that a packet is too short is left to the dissector.
  put_le(r, packet.size(), 4);
  put_le(r, packet.size(), 4);
  r.insert(r.end(), packet.begin(), packet.end());
  return r;
}

KES_Msg record(uint16_t addr, uint8_t type, uint8_t length, const Bytes& data) {
  // The packet starts zeroed, so data bytes beyond those given are 0. `length` is set
  // independently of the number of data bytes, which lets a case announce more or less than it
  // holds.
  KES_Msg m{};
  m.addr = addr;
  m.type = type;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = length;
  // At most DATA_LENGTH bytes are copied, so a longer list cannot write past the data area.
  std::memcpy(m.data, data.data(), data.size() < DATA_LENGTH ? data.size() : DATA_LENGTH);
  m.crc = 1;
  return m;
}

// A multi-hop header from `source` for `origin` with `seqno` and `hops`.
Bytes multihop_header(uint16_t source, uint16_t origin, int16_t seqno, uint8_t hops) {
  Bytes b;
  put_le(b, source, 2);
  put_le(b, origin, 2);
  // A negative number keeps its two's-complement bits, so -3 goes out as fd ff and must be shown
  // as -3 again. The four fields add up to 7 bytes.
  put_le(b, static_cast<uint16_t>(seqno), 2);
  b.push_back(hops);
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(VarnelDissector, DecodesPacketsOfEveryKindAndSurvivesBrokenOnes) {
  // Six link estimates of 3 bytes each: a little-endian mote number and a one-byte estimate. The
  // last number is 0x0110 = 272, which would show as 16 if its high byte were ignored.
  const Bytes six = {1, 0, 250, 2, 0, 200, 3, 0, 100, 4, 0, 50, 5, 0, 25, 0x10, 0x01, 1};
  struct Case {
    const char* what;
    Bytes frame;
    Row want;  // the fields below
  };
  // The order of these names fixes the meaning of the cells in every `want` row below. Fields that
  // a packet lacks are expected as empty strings.
  const std::vector<std::string> fields = {"varnel.mote",      "varnel.mh.origin",   "varnel.mh.seqno",
                                           "varnel.route.est.id", "varnel.reading.value", "varnel.cmd.seqno",
                                           "varnel.cmd.name",  "varnel.cmd.rate",    "varnel.cmd.focus",
                                           "_ws.col.Info"};
  // In the flooded commands a 2-byte flood number comes first, then the command, then its
  // argument: 45 23 01 00 is 0x12345 = 74565. The update of 28 bytes is 7 + 3 + 6 x 3 and just
  // holds all six estimates, while 16 bytes have room for two. The last two cases expect no
  // decoded fields, only an Info text.
  const std::vector<Case> cases = {
      {"setrate", frame(1, 0, 0, 4, record(65535, 18, 7, {5, 0, 2, 0x45, 0x23, 0x01, 0x00})),
       {"0", "", "", "", "", "5", "setrate", "74565", "", "flooded setrate 74565 (flood seqno 5)"}},
      {"focus", frame(1, 0, 2, 8, record(65535, 18, 7, {6, 0, 5, 3, 0, 0, 0})),
       {"2", "", "", "", "", "6", "focus", "", "3", "flooded focus 3 (flood seqno 6)"}},
      {"sleep with a negative flood number", frame(1, 0, 1, 9, record(65535, 18, 3, {0xff, 0xff, 3})),
       {"1", "", "", "", "", "-1", "sleep", "", "", "flooded sleep (flood seqno -1)"}},
      {"unknown command", frame(1, 0, 1, 10, record(65535, 18, 7, {7, 0, 9})),
       {"1", "", "", "", "", "7", "command 9", "", "", "flooded command 9 (flood seqno 7)"}},
      {"route update with six estimates",
       frame(1, 0, 4, 12, record(65535, 250, 28, multihop_header(4, 4, -3, 2) + Bytes{2, 0, 6} + six)),
       {"4", "4", "-3", "1,2,3,4,5,272", "", "", "", "", "",
        "route update of mote 4: parent 2, hops 2, 6 link estimates (seqno -3)"}},
      {"route update announcing more estimates than fit",
       frame(1, 0, 4, 13, record(65535, 250, 16, multihop_header(4, 4, 9, 2) + Bytes{2, 0, 6} + six)),
       {"4", "4", "9", "1,2", "", "", "", "", "", "route update of mote 4: parent 2, hops 2, 2 link estimates (seqno 9)"}},
      {"length above 29 decodes the 29 bytes",
       frame(1, 0, 4, 14, record(65535, 250, 200, multihop_header(4, 4, 1, 255) + Bytes{255, 0, 6} + six)),
       {"4", "4", "1", "1,2,3,4,5,272", "", "", "", "", "",
        "route update of mote 4: parent none, hops none, 6 link estimates (seqno 1)"}},
      {"reading delivered at the serial port",
       frame(1, 1, 0, 16, record(126, 17, 14, multihop_header(0, 3, 40, 0) + Bytes{0, 0x00, 0x02, 2, 0, 3, 0})),
       {"0", "3", "40", "", "512", "", "", "", "",
        "serial: reading 512 of mote 3, hop by 0 to serial (seqno 40, hops 0, parent 2)"}},
      {"reading of a mote without parent",
       frame(1, 0, 5, 17, record(65535, 17, 14, multihop_header(5, 5, 1, 255) + Bytes{0, 7, 0, 255, 255, 5, 0})),
       {"5", "5", "1", "", "7", "", "", "", "",
        "reading 7 of mote 5, hop by 5 to all (seqno 1, hops none, parent none)"}},
      {"reading too short for its payload",
       frame(1, 0, 5, 18, record(2, 17, 10, multihop_header(5, 5, 1, 1) + Bytes{0, 7, 0})),
       {"5", "5", "1", "", "", "", "", "", "", "packet of type 17 to 2, 10 bytes: 05 00 05 00 01 00 01 00 07 00"}},
      {"empty command", frame(1, 0, 0, 19, record(65535, 18, 0, {})),
       {"0", "", "", "", "", "", "", "", "", "packet of type 18 to all, 0 bytes"}},
      {"unknown type", frame(1, 0, 0, 20, record(7, 99, 29, Bytes(29, 0xab))),
       {"0", "", "", "", "", "", "", "", "", "packet of type 99 to 7, 29 bytes: ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab "
        "ab ab ab"}},
      {"a node image's own type", frame(1, 0, 6, 23, record(65535, 42, 3, {1, 2, 0xfe})),
       {"6", "", "", "", "", "", "", "", "", "packet of type 42 to all, 3 bytes: 01 02 fe"}},
      {"a node image's own type at the serial port", frame(1, 1, 0, 24, record(126, 42, 2, {0, 7})),
       {"0", "", "", "", "", "", "", "", "", "serial: packet of type 42 to serial, 2 bytes: 00 07"}},
      {"packet cut short", frame(1, 0, 3, 21, record(65535, 250, 28, six), 20),
       {"", "", "", "", "", "", "", "", "", "packet cut short"}},
      {"another capture version", frame(2, 0, 3, 22, record(65535, 250, 28, six)),
       {"", "", "", "", "", "", "", "", "", "capture record version 2"}},
  };
  // A pcap file header of 24 bytes: the nanosecond magic number, format version 2.4, two 4-byte
  // fields left at zero and written as one, the largest packet length and the link type that
  // selects the dissector.
  Bytes file;
  put_le(file, 0xa1b23c4d, 4);
  put_le(file, 2, 2);
  put_le(file, 4, 2);
  put_le(file, 0, 8);
  put_le(file, 65535, 4);
  put_le(file, 147, 4);
  // The frames are appended in the order of `cases`, so row i of tshark's output belongs to case
  // i. One file for all of them also shows that a broken packet does not disturb those after it.
  for (const Case& c : cases) file = file + c.frame;
  const std::string path = make_temp_dir() + "/made.pcap";
  write_file(path, file);

  const std::vector<Row> rows = tshark_fields(path, fields);
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i], cases[i].want) << cases[i].what;
}
