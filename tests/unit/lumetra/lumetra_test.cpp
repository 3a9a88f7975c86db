// lumetra's own logic: the simulator's time format (compared with the
// simulator's), argument parsing, debug mode lists, the decoding of readings
// delivered at the base station, the summary, the flood record, the sequence
// number state, and the client's handling of hostile or truncated replies.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "types/sensing_messages.h"
#include "lib/Route/MultihopMsg.h"
#include "platform/pc/kernel/dbg.h"
#include "types/dbg_modes.h"
#include "tests/support/run_varnel.h"
#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_format.h"
#include "tools/lumetra/lumetra_seqno.h"
#include "tools/lumetra/lumetra_watch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes one record as the bytes the simulator would send: header first, then payload. A failed
// encoding is recorded as a test failure but does not stop the test, so the caller still gets
// whatever was written.
Bytes message(uint16_t type, uint16_t mote, int64_t time, const void* record) {
  Bytes out;
  EXPECT_EQ(encode_gui_message(type, mote, time, record, out), GUI_OK);
  return out;
}

// Splits wire bytes into header and payload without looking at the length the header announces:
// the payload is whatever follows the header, so the two can disagree. The wire must hold at least
// a full header.
lumetra::EventMessage event_of(const Bytes& wire) {
  lumetra::EventMessage m;
  m.header = decode_gui_header(wire.data());
  m.payload.assign(wire.begin() + GUI_MSG_HEADER_LENGTH, wire.end());
  return m;
}

// A reading as node 0 hands it to its serial port.
KES_Msg reading_record(uint16_t origin, uint16_t value, uint16_t parent, int16_t seqno) {
  KES_Msg m{};
  m.addr = KES_UART_ADDR;
  m.type = AM_QUORLMSG;
  m.group = KES_DEFAULT_AM_GROUP;
  m.length = MULTIHOP_HEADER_LENGTH + QUORL_MSG_LENGTH;
  // The sending mote is fixed at 2 while the origin varies, so a decoder that took the wrong
  // address would be caught. The origin is written twice, here in the multihop header and again at
  // payload bytes 5 and 6.
  multihop::set_sourceaddr(&m, 2);
  multihop::set_originaddr(&m, origin);
  multihop::set_seqno(&m, seqno);
  multihop::set_hopcount(&m, 1);
  uint8_t* q = multihop::payload(&m);
  q[0] = QUORL_TYPE_SENSORREADING;
  multihop::put16(q + 1, value);
  multihop::put16(q + 3, parent);
  multihop::put16(q + 5, origin);
  return m;
}

// A client on one end of a socket pair whose other end has already sent
// `bytes` and then ended its side: the client reads exactly what a simulator
// sent, then the end. The peer stays open for reading, so the client's own
// writes succeed.
struct FedClient {
  // The destructor closes this descriptor, so a copied FedClient would close it twice. That is why
  // the helper below hands the object out through a unique_ptr.
  int peer = -1;
  lumetra::CommandClient client;
  ~FedClient() { close(peer); }
};

// Returns the client's end and stores the other end in peer, which the caller has to close. Nobody
// reads while the write runs, so the bytes must fit in the socket buffer or the call would block.
// Empty input is allowed and gives a stream that ends at once.
int fed_socket(const Bytes& bytes, int& peer) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  shutdown(sv[1], SHUT_WR);
  peer = sv[1];
  return sv[0];
}

std::unique_ptr<FedClient> client_fed_with(const Bytes& bytes) {
  int peer = -1;
  // This has to be a statement of its own. Braced initialisers run left to right, so calling
  // fed_socket inside the braces below would copy peer while it is still -1.
  const int fd = fed_socket(bytes, peer);
  return std::unique_ptr<FedClient>(
      new FedClient{peer, lumetra::CommandClient(lumetra::Connection(fd, "test peer"), 2000)});
}

// Turns the outcome of a call into text that can be compared. Only lumetra::Error is caught;
// another exception type escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const lumetra::Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(LumetraFormat, TimeIsPrintedAsTheSimulatorPrintsIt) {
  // One second is 4000000 ticks. The values sit on the edges where a field rolls over: 3999999 and
  // 4000000 around a second, one tick before a minute, a full hour, and a time beyond 24 hours.
  const int64_t times[] = {0, 1, 39, 3999999, 4000000, 4000001, 60 * 4000000LL - 1, 3600 * 4000000LL,
                           (25 * 3600 + 61) * 4000000LL + 123457, 8046360};
  for (const int64_t t : times) {
    char expected[128];
    printOtherTime(expected, sizeof expected, t);
    EXPECT_EQ(lumetra::format_time(t), expected) << t;
  }
  // Negative times are checked against a literal, with one sign in front of the whole text. One
  // tick is 0.00000025 s, so 4000001 ticks print as 1.00000025.
  EXPECT_EQ(lumetra::format_time(-4000001), "-0:0:1.00000025");
}

TEST(LumetraFormat, DebugModeListsApplyInOrderAsTheSimulatorReadsDBG) {
  // Each named mode carries DBG_ERROR with it, in both directions: "usr1" sets both bits, and
  // "all,-usr1" clears both. Empty entries between commas are skipped, but a list with no name at
  // all is refused. A rejected entry is reported as written, with its minus sign.
  const struct {
    const char* text;
    bool ok;
    uint64_t mask;
    const char* unknown;
  } cases[] = {
      {"usr1", true, DBG_USR1 | DBG_ERROR, ""},
      {"usr1,usr2", true, DBG_USR1 | DBG_USR2 | DBG_ERROR, ""},
      {"all,-usr1", true, ~(DBG_USR1 | DBG_ERROR), ""},
      {"-usr1,usr1", true, DBG_USR1 | DBG_ERROR, ""},
      {",,boot,", true, DBG_BOOT | DBG_ERROR, ""},
      {"none", true, 0, ""},
      {"usr1,bogus", false, 0, "bogus"},
      {"-bogus", false, 0, "-bogus"},
      {"USR1", false, 0, "USR1"},
      {"-", false, 0, "-"},
      {"", false, 0, ""},
      {",", false, 0, ""},
  };
  for (const auto& c : cases) {
    // The odd starting values show that the parser writes its outputs: the mask on success, and on
    // failure the unknown entry, which becomes empty when the list held no name.
    uint64_t mask = 12345;
    std::string unknown = "?";
    EXPECT_EQ(lumetra::parse_dbg_modes(c.text, mask, unknown), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(mask, c.mask) << c.text;
    } else {
      EXPECT_EQ(unknown, c.unknown) << c.text;
    }
  }
}

TEST(LumetraFormat, NumbersRatesAndProbabilities) {
  // The limit is inclusive, so 10 passes and 11 fails with a maximum of 10. The whole text must be
  // digits: signs and surrounding blanks, some of which strtoull would accept, are refused. The
  // last entry is 2^64, one more than the result can hold.
  const struct {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } uints[] = {
      {"0", 10, true, 0},        {"10", 10, true, 10},      {"11", 10, false, 0},     {"0x1f", 255, true, 31},
      {"0x100", 255, false, 0},  {"", 10, false, 0},        {"0x", 10, false, 0},     {"-1", 10, false, 0},
      {"+1", 10, false, 0},      {"1 ", 10, false, 0},      {"1a", 10, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX}, {"18446744073709551616", UINT64_MAX, false, 0},
  };
  for (const auto& c : uints) {
    uint64_t v = 0;
    EXPECT_EQ(lumetra::parse_uint(c.text, c.max, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }

  // Rates are rounded to the nearest thousandth, and a result of zero is refused: 0.0006 becomes
  // 1, while 0.0004 becomes 0 and fails. The upper bound is what fits in 32 bits, so 4294967.295
  // is the largest rate.
  const struct {
    const char* text;
    bool ok;
    uint32_t thousandths;
  } rates[] = {
      {"1", true, 1000},         {"2.5", true, 2500},        {"1e5", true, 100000000}, {"0.0006", true, 1},
      {"0.0004", false, 0},      {"0", false, 0},            {"-1", false, 0},         {"4294967.295", true, 4294967295u},
      {"4294967.296", false, 0}, {"inf", false, 0},          {"nan", false, 0},        {"1x", false, 0},
      {"", false, 0},            {" 1", false, 0},
  };
  for (const auto& c : rates) {
    uint32_t v = 0;
    EXPECT_EQ(lumetra::parse_rate(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.thousandths) << c.text;
    }
  }

  // The second argument is the number of decimal places. Trailing zeros are dropped, and so is the
  // point when no fraction remains: 2500 with 3 places is 2.5, and 100000000 is 100000.
  EXPECT_EQ(lumetra::fixed_point_text(2500, 3), "2.5");
  EXPECT_EQ(lumetra::fixed_point_text(4294967295u, 3), "4294967.295");
  EXPECT_EQ(lumetra::fixed_point_text(100000000, 3), "100000");
  EXPECT_EQ(lumetra::fixed_point_text(1, 4), "0.0001");
  EXPECT_EQ(lumetra::fixed_point_text(0, 4), "0");

  // Probabilities are scaled by 10000. Unlike a rate, a probability may round to zero: 0.00004
  // gives 0.4 and is accepted as 0. The starting value of 99 below proves that this zero was
  // really stored.
  const struct {
    const char* text;
    bool ok;
    uint32_t scaled;
  } probs[] = {
      {"0", true, 0}, {"1", true, 10000}, {"0.25", true, 2500}, {"0.00004", true, 0},
      {"1.0001", false, 0}, {"-0.1", false, 0}, {"nan", false, 0},
  };
  for (const auto& c : probs) {
    uint32_t v = 99;
    EXPECT_EQ(lumetra::parse_probability(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.scaled) << c.text;
    }
  }
}

TEST(LumetraFormat, JsonStringsAndVariableNumbers) {
  EXPECT_EQ(lumetra::json_escape("a\"b\\c\nd\x01\x7f" "\xc3\xa9"), "a\\\"b\\\\c\\nd\\u0001\\u007f\xc3\xa9");

  // Little-endian bytes of 0x80000800. With the top bit set, the signed and unsigned readings
  // differ by 2^32: 2147485696 against -2147481600.
  const Bytes four = {0x00, 0x08, 0x00, 0x80};
  lumetra::NumberFormat plain;
  EXPECT_EQ(lumetra::format_numbers(four, plain), "2147485696\n");
  lumetra::NumberFormat s;
  s.is_signed = true;
  EXPECT_EQ(lumetra::format_numbers(four, s), "-2147481600\n");
  lumetra::NumberFormat h;
  h.hex = true;
  EXPECT_EQ(lumetra::format_numbers(four, h), "0x80000800\n");
  lumetra::NumberFormat w2;
  w2.width = 2;
  w2.is_signed = true;
  // Five bytes do not divide evenly into two-byte numbers, so the byte left over is printed as a
  // number by itself: ff ff is -1, 02 00 is 2, then 07.
  EXPECT_EQ(lumetra::format_numbers(Bytes{0xff, 0xff, 0x02, 0x00, 0x07}, w2), "-1 2 7\n");
  // Odd sizes print bytes, 16 numbers to a line.
  Bytes many(17);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(lumetra::format_numbers(many, plain), "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n16\n");
  EXPECT_EQ(lumetra::format_numbers(Bytes{}, plain), "\n");
}

TEST(LumetraWatch, DecodesOnlyReadingsDeliveredAtTheBaseStation) {
  const RadioMsgSentEvent good{reading_record(4, 0x2a5, 2, -3)};
  lumetra::Reading r;
  ASSERT_TRUE(lumetra::decode_reading(event_of(message(AM_UARTMSGSENTEVENT, 0, 77, &good)), r));
  EXPECT_EQ(r.time, 77);
  EXPECT_EQ(r.origin, 4);
  EXPECT_EQ(r.reading, 0x2a5);
  EXPECT_EQ(r.parent, 2);
  EXPECT_EQ(r.seqno, -3);
  // 0x2a5 is 677, and 77 ticks of 0.25 microseconds are 0.00001925 s.
  EXPECT_EQ(lumetra::reading_line(r, false), "0:0:0.00001925  reading  mote 4  value 677  parent 2  seqno -3");
  EXPECT_EQ(lumetra::reading_line(r, true),
            "{\"event\":\"reading\",\"time\":77,\"time_text\":\"0:0:0.00001925\",\"mote\":4,\"reading\":677,"
            "\"parent\":2,\"seqno\":-3}");

  // Copies the good record and alters one thing in its message, so each refusal below has a single
  // cause. The original stays intact for the other cases.
  const auto changed = [&](auto change) {
    RadioMsgSentEvent e = good;
    change(e.message);
    return e;
  };
  struct Case {
    const char* what;
    Bytes wire;
  };
  const RadioMsgSentEvent route = changed([](KES_Msg& m) { m.type = AM_MULTIHOPMSG; });
  const RadioMsgSentEvent short_len = changed([](KES_Msg& m) { m.length = 13; });
  const RadioMsgSentEvent beacon = changed([](KES_Msg& m) { multihop::payload(&m)[0] = QUORL_TYPE_ROOTBEACON; });
  Bytes truncated = message(AM_UARTMSGSENTEVENT, 0, 77, &good);
  truncated.pop_back();
  // Byte 13 is the low byte of the payload length in the header. Setting it to 43 keeps header and
  // payload in agreement, so the refusal is due to the short record and not to a mismatch.
  truncated[13] = 43;
  const Case cases[] = {
      {"serial packet of another mote", message(AM_UARTMSGSENTEVENT, 1, 77, &good)},
      {"radio packet of mote 0", message(AM_RADIOMSGSENTEVENT, 0, 77, &good)},
      {"route update", message(AM_UARTMSGSENTEVENT, 0, 77, &route)},
      {"record too short for a reading", message(AM_UARTMSGSENTEVENT, 0, 77, &short_len)},
      {"not a sensor reading", message(AM_UARTMSGSENTEVENT, 0, 77, &beacon)},
      {"payload of 43 bytes", truncated},
  };
  for (const Case& c : cases) {
    const lumetra::EventMessage m = event_of(c.wire);
    // The payload is exactly what arrived, so a decoder reading past it
    // reads past the allocation.
    ASSERT_EQ(m.payload.size(), c.wire.size() - GUI_MSG_HEADER_LENGTH);
    EXPECT_FALSE(lumetra::decode_reading(m, r)) << c.what;
  }
}

TEST(LumetraWatch, SummaryCountsEachMotesDeliveriesOverTheWatchedStretch) {
  lumetra::DeliverySummary s;
  // The calls to saw mark the watched stretch, here 0 to 60 s, and the rates are taken over that
  // stretch. Mote 0's four readings lie between 2 and 8 s, yet its rate is 4.00 per minute.
  s.saw(0);
  const int64_t sec = lumetra::TICKS_PER_SECOND;
  for (int i = 1; i <= 4; ++i) s.add(lumetra::Reading{i * 2 * sec, 0, 1, 126, 0});
  s.add(lumetra::Reading{5 * sec, 3, 9, 0, 1});
  s.saw(60 * sec);
  EXPECT_EQ(s.readings(), 5u);
  const std::string table = s.text("end of simulation", false);
  EXPECT_NE(table.find("-- end of simulation after 60.000 simulated seconds (0:0:0.00000000 to 0:1:0.00000000)"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("    0         4  0:0:2.00000000      0:0:8.00000000            4.00"), std::string::npos)
      << table;
  EXPECT_NE(table.find("    3         1  0:0:5.00000000      0:0:5.00000000            1.00"), std::string::npos)
      << table;
  const std::string json = s.text("interrupted", true);
  EXPECT_NE(json.find("{\"event\":\"summary\",\"mote\":3,\"readings\":1,\"first\":20000000,"
                      "\"first_text\":\"0:0:5.00000000\",\"last\":20000000,\"last_text\":\"0:0:5.00000000\","
                      "\"per_minute\":1.000}\n"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"reason\":\"interrupted\""), std::string::npos);

  // A single moment seen and no readings: the stretch has zero length, and the text says so in
  // words instead of giving a rate.
  lumetra::DeliverySummary empty;
  empty.saw(7);
  EXPECT_NE(empty.text("end of simulation", false).find("No readings were delivered"), std::string::npos);
}

TEST(LumetraClient, FloodRecordHoldsTheSequenceNumberAndTheCommand) {
  uint8_t image[sizeof(KES_Msg)];
  gui_encode_payload(lumetra::make_flood_record(0x0102, QUORL_TYPE_SETRATE, 4096), image);
  const Bytes head(image, image + 12);
  // Multi-byte fields go out low byte first: the sequence number 0x0102 is 02 01, and the argument
  // 4096, which is 0x1000, fills four bytes as 00 10 00 00. The command code stands between them.
  EXPECT_EQ(head, (Bytes{0xff, 0xff, 18, 125, 7, 0x02, 0x01, QUORL_TYPE_SETRATE, 0x00, 0x10, 0x00, 0x00}));
  gui_encode_payload(lumetra::make_flood_record(3, QUORL_TYPE_FOCUS, 5), image);
  EXPECT_EQ(Bytes(image + 5, image + 12), (Bytes{3, 0, QUORL_TYPE_FOCUS, 5, 0, 0, 0}));
  // Everything after the argument has to be zero, so no leftover memory goes out with the record.
  EXPECT_TRUE(std::all_of(image + 12, image + sizeof image, [](uint8_t b) { return b == 0; }));
}

TEST(LumetraClient, RefusesHostileOrTruncatedReplies) {
  const MoteCountResponse count = make_mote_count_response(3);
  const Bytes good = message(AM_MOTECOUNTRESPONSE, 65535, 4000000, &count);
  // The client expects one acknowledgement byte before the first reply; a zero stands for it here.
  const auto with_ack = [](Bytes b) {
    b.insert(b.begin(), 0);
    return b;
  };

  auto fed = client_fed_with(with_ack(good));
  lumetra::CommandClient& ok = fed->client;
  // The peer has sent one reply and ended its side, so the calls after this one can only be
  // answered from what the client kept: the count from the payload and the time from the message
  // header.
  EXPECT_EQ(ok.mote_count(), 3);
  EXPECT_EQ(ok.time(), 4000000);
  EXPECT_EQ(error_of([&] { ok.check_mote(3); }), "mote 3 is out of range: the simulation has 3 motes (0 to 2)");
  EXPECT_EQ(error_of([&] { ok.check_mote(2); }), "(no error)");

  Bytes wrong_type = good;
  // The type is stored high byte first, and both types share the high byte, so changing byte 1 is
  // enough to turn 4110 into 4106.
  wrong_type[1] = static_cast<uint8_t>(AM_VARIABLERESOLVERESPONSE & 0xff);
  Bytes huge = good;
  huge[12] = huge[13] = 0xff;  // announces 65535 payload bytes
  // Forty bytes are the whole 14-byte header and 26 of the 128 payload bytes, so the header is
  // valid and the stream ends inside the payload.
  const Bytes cut(good.begin(), good.begin() + 40);
  const struct {
    const char* what;
    Bytes bytes;
    const char* message_start;
  } cases[] = {
      // Closed before any acknowledgement: the simulator had no slot for the connection.
      {"nothing, then the end", {}, "cannot use the command port test peer: the simulator serves 4 command "
                                   "connections already"},
      {"reply of another type", with_ack(wrong_type),
       "unexpected answer from the simulator: message type 4106 with 128 payload bytes"},
      {"oversized payload length", with_ack(huge), "unexpected answer from the simulator: message type 4110 with 65535"},
      {"reply cut short", with_ack(cut), "the simulator at test peer closed the command connection while lumetra "
                                         "waited for the mote-count reply"},
  };
  for (const auto& c : cases) {
    auto client = client_fed_with(c.bytes);
    const std::string e = error_of([&] { client->client.mote_count(); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(e.rfind(c.message_start, 0), 0u) << c.what << ": " << e;
  }

  VariableRequestResponse too_long{};
  // The message itself is well formed; only the length field inside the record exceeds the limit
  // of 256. The client has to check that field separately from the payload length in the header.
  too_long.length = 300;
  auto client = client_fed_with(with_ack(message(AM_VARIABLEREQUESTRESPONSE, 65535, 0, &too_long)));
  EXPECT_EQ(error_of([&] { client->client.request(0, 0, 4); }),
            "malformed variable-request reply (more than 256 valid bytes)");
}

TEST(LumetraClient, EventStreamReadsWholeMessagesAndTellsEndFromLoss) {
  const VarnelInitEvent init = make_varnel_init_event(5, 1, 1000);
  const Bytes first = message(AM_VARNELINITEVENT, 0, 0, &init);
  // A message of a type lumetra does not know, with a large payload: read
  // whole and passed on, so the stream stays in step.
  Bytes unknown(14 + 3000, 0x5a);
  GuiMsg h{999, 1, 5, 3000};
  encode_gui_header(h, unknown.data());
  const ADCDataReadyEvent adc{1, 0, 512};
  const Bytes last = message(AM_ADCDATAREADYEVENT, 2, 9, &adc);

  for (const bool cut : {false, true}) {
    Bytes all = first;
    all.insert(all.end(), unknown.begin(), unknown.end());
    // The two runs differ by one byte. With the last byte missing the stream ends inside the third
    // message and must report Lost; with it, the stream ends between messages and must report End.
    all.insert(all.end(), last.begin(), last.end() - (cut ? 1 : 0));
    int peer = -1;
    lumetra::EventStream events(lumetra::Connection(fed_socket(all, peer), "test peer"));
    lumetra::EventMessage m;
    ASSERT_EQ(events.next(m, nullptr), lumetra::EventStatus::Message);
    EXPECT_EQ(lumetra::start_line(m, true),
              "{\"event\":\"start\",\"time\":0,\"time_text\":\"0:0:0.00000000\",\"motes\":5,\"radio\":\"lossy\","
              "\"rate\":1.000}");
    EXPECT_TRUE(events.ack());
    ASSERT_EQ(events.next(m, nullptr), lumetra::EventStatus::Message);
    EXPECT_EQ(m.header.msgType, 999);
    EXPECT_EQ(m.payload.size(), 3000u);
    // Even with every kind of event switched on, an unknown type gives an empty line and not an
    // error.
    EXPECT_EQ(lumetra::event_line(m, lumetra::WatchShow{true, true, true, true, true}, false), "");
    if (cut) {
      EXPECT_EQ(events.next(m, nullptr), lumetra::EventStatus::Lost);
      EXPECT_EQ(events.error(), "the simulator closed the event connection in the middle of a message");
    } else {
      ASSERT_EQ(events.next(m, nullptr), lumetra::EventStatus::Message);
      // The switches are off by default, so the same event gives a line here and an empty one with
      // a plain WatchShow.
      lumetra::WatchShow adc_only;
      adc_only.adc = true;
      EXPECT_EQ(lumetra::event_line(m, adc_only, false), "0:0:0.00000225  adc  mote 2  port 1  value 512");
      EXPECT_EQ(lumetra::event_line(m, lumetra::WatchShow{}, false), "");
      EXPECT_EQ(events.next(m, nullptr), lumetra::EventStatus::End);
    }
    close(peer);
  }
}

TEST(LumetraSeqno, StateRecordsNumbersPerSimulationRun) {
  lumetra::SeqnoState s;
  // Empty text is a valid state that starts from 0, which lets a newly created file be read like
  // any other.
  ASSERT_TRUE(lumetra::parse_seqno_state("", s));
  EXPECT_EQ(s.last, 0);
  ASSERT_TRUE(lumetra::parse_seqno_state("7 4000000 10584\n", s));
  EXPECT_EQ(s.last, 7);
  EXPECT_EQ(s.time, 4000000);
  EXPECT_EQ(s.port, 10584);
  EXPECT_EQ(lumetra::format_seqno_state(s), "7 4000000 10584\n");
  // The format is exactly three numbers with single spaces. 32768 is one more than a signed 16-bit
  // sequence number can hold, and 65536 one more than the largest port.
  for (const char* bad : {"7", "7 1", "x 1 2", "7 1 2 3", "32768 1 2", "7 -1 2", "7  1 2", "7 1 65536"}) {
    EXPECT_FALSE(lumetra::parse_seqno_state(bad, s)) << bad;
  }

  // The count goes on only if the port is the same and the simulator's clock has not gone back;
  // otherwise numbering restarts at 1.
  const lumetra::SeqnoState used{7, 4000000, 10584};
  EXPECT_EQ(lumetra::next_seqno(used, 4000000, 10584), 8);       // same run, same moment
  EXPECT_EQ(lumetra::next_seqno(used, 90000000, 10584), 8);      // same run, later
  EXPECT_EQ(lumetra::next_seqno(used, 3999999, 10584), 1);       // a clock behind: a new run
  EXPECT_EQ(lumetra::next_seqno(used, 90000000, 20584), 1);      // another simulator
  EXPECT_EQ(lumetra::next_seqno(lumetra::SeqnoState{}, 0, 10584), 1);
}

TEST(LumetraSeqno, StateFileIsPrivateLockedAndNeverFollowsALink) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/seqno";
  {
    // The file does not exist yet, so opening it creates it and yields the initial state. The
    // inner scopes end each SeqnoFile before the next one opens the same path, so the second reads
    // what was stored.
    lumetra::SeqnoFile f(path);
    EXPECT_EQ(f.state().last, 0);
    f.store(lumetra::SeqnoState{3, 12, 10584});
  }
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    lumetra::SeqnoFile f(path);
    EXPECT_EQ(f.state().last, 3);
    EXPECT_EQ(f.state().time, 12);
  }

  const std::string target = dir + "/target";
  // An empty target would be a valid state file by itself, so the refusal below can come only from
  // the link.
  std::ofstream(target) << "";
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_NE(error_of([&] { lumetra::SeqnoFile f(link); }).find("cannot open the sequence-number file"),
            std::string::npos);

  const std::string junk = dir + "/junk";
  std::ofstream(junk) << "not a number\n";
  // Content that does not parse is an error and is not treated as a fresh state.
  EXPECT_NE(error_of([&] { lumetra::SeqnoFile f(junk); }).find("holds something else"), std::string::npos);
  EXPECT_NE(error_of([&] { lumetra::SeqnoFile f(dir); }).find("sequence-number file"), std::string::npos);
}
