// Recordings of the event stream: what the writer puts in a file (version 2:
// the text events at their text's length) reads back message for message as
// the simulator sent it, version 1 files (every message as on the wire, as
// the Python package writes them) read the same, every damaged or foreign
// file is refused with an error that says what is wrong and where, a write
// the file cannot take whole leaves the file at its last whole message, and
// the index a replay reads through hands on every message as the reader
// does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pc/frontend/GuiMsg.h"
#include "tools/lumetra/lumetra_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// No size is passed, so `record` must point at the struct that belongs to `type`; the encoder
// works out the payload length itself. The check is an EXPECT because gtest's ASSERT macros
// compile only in functions that return void.
Bytes message(uint16_t type, uint16_t mote, int64_t time, const void* record) {
  Bytes out;
  EXPECT_EQ(encode_gui_message(type, mote, time, record, out), GUI_OK);
  return out;
}

// Expects the wire form, with the payload at its full length. The payload is copied, so the result
// does not depend on `wire` living on.
lumetra::EventMessage event_of(const Bytes& wire) {
  lumetra::EventMessage m;
  const uint8_t* payload = nullptr;
  EXPECT_EQ(decode_gui_message(wire.data(), wire.size(), m.header, payload), GUI_OK);
  m.payload.assign(payload, payload + m.header.payLoadLen);
  return m;
}

// A start-up event, a debug message, a LED change and a radio packet: every
// payload size from 1 to 512 bytes, times that need all 8 header bytes.
std::vector<Bytes> sample_messages() {
  // The empty braces zero every field not set below, so the encoded bytes are the same on every
  // run and can be compared with a file byte for byte.
  VarnelInitEvent init{};
  init.numMotes = 3;
  init.radioModel = 1;
  init.rate = 1000000;
  DebugMsgEvent debug{};
  // 15 characters, then zeros up to the 512 bytes of the event. Version 2 drops those zeros, which
  // is where the 15 in later tests comes from.
  std::strcpy(debug.debugMessage, "0: timer fired\n");
  LedEvent leds{};
  leds.green = 1;
  RadioMsgSentEvent radio{};
  radio.message.addr = 0xffff;
  radio.message.type = 18;
  radio.message.length = 7;
  for (int i = 0; i < 7; ++i) radio.message.data[i] = static_cast<int8_t>(i - 3);
  // The LED event's time has a different value in each of its 8 bytes, so a swapped or lost byte
  // shows. Mote 65535 and time INT64_MAX are the largest values their fields hold.
  return {message(AM_VARNELINITEVENT, 0, 0, &init), message(AM_DEBUGMSGEVENT, 2, 4000000, &debug),
          message(AM_LEDEVENT, 1, 0x0102030405060708, &leds), message(AM_RADIOMSGSENTEVENT, 65535, INT64_MAX, &radio)};
}

// A message as the simulator sends it, its payload given byte for byte.
Bytes raw_message(uint16_t type, uint16_t mote, int64_t time, const Bytes& payload) {
  // The header is filled in from the payload given, without asking whether the type may have that
  // length. Tests use this to build messages that message() cannot, such as a debug message of 513
  // bytes. The length field has 16 bits, so a payload must stay within 65535 bytes.
  Bytes out(GUI_MSG_HEADER_LENGTH + payload.size());
  GuiMsg h{type, mote, time, static_cast<uint16_t>(payload.size())};
  encode_gui_header(h, out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + GUI_MSG_HEADER_LENGTH);
  return out;
}

// `text` must not be longer than `size`, or the copy runs past the end of the vector. A text of
// size - 1 characters leaves room for exactly one NUL.
Bytes text_payload(size_t size, const std::string& text) {
  Bytes p(size, 0);
  std::copy(text.begin(), text.end(), p.begin());
  return p;
}

// The run information and the end-of-run event, as a newer simulator sends
// them after the start-up event and after the last event.
Bytes run_info_message(const std::string& json) {
  // The payload is 2048 bytes, so a JSON text of up to 2047 characters still ends in a NUL.
  return raw_message(AM_VARNELRUNINFOEVENT, 65535, 0, text_payload(sizeof(VarnelRunInfoEvent), json));
}
Bytes end_message(int64_t time, uint32_t reason) {
  VarnelEndEvent end{reason};
  return message(AM_VARNELENDEVENT, 65535, time, &end);
}

// `wire` as version 2 stores it: a text event without its trailing zero
// bytes, its header's length the bytes that follow.
Bytes stored_v2(const Bytes& wire) {
  const GuiMsg h = decode_gui_header(wire.data());
  // Only the two text events are shortened. Any other event keeps its zero bytes, since a LED
  // event whose single byte is 0 must still be stored as one byte.
  if (h.msgType != AM_DEBUGMSGEVENT && h.msgType != AM_VARNELRUNINFOEVENT) return wire;
  // Zeros are cut from the back, not from the first NUL on, so a stray byte after the text
  // survives. The loop stops at the header: an empty text leaves just the 14 header bytes, even
  // where the header itself ends in zeros.
  size_t n = wire.size();
  while (n > GUI_MSG_HEADER_LENGTH && wire[n - 1] == 0) --n;
  Bytes out(wire.begin(), wire.begin() + static_cast<long>(n));
  GuiMsg stored = h;
  // The stored length is the shortened one. A debug message of 14 + 512 bytes with 15 characters
  // of text becomes 14 + 15 bytes, and its length field changes from 512 to 15.
  stored.payLoadLen = static_cast<uint16_t>(n - GUI_MSG_HEADER_LENGTH);
  encode_gui_header(stored, out.data());
  return out;
}

// The magic and one version byte, 10 bytes in all, so the first message of a recording starts at
// byte 10. Passing another version makes an older file or one the reader has to refuse.
Bytes file_header(uint8_t version = lumetra::kRecordVersion) {
  Bytes b(lumetra::kRecordMagic, lumetra::kRecordMagic + lumetra::kRecordMagicLength);
  b.push_back(version);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes read_file(const std::string& path) {
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory for files, removed with everything in it.
class LumetraRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumetra_record_XXXXXX";
    // mkdtemp writes the name it chose over the X's, so the template has to be a writable array. A
    // failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Results are ignored: a test may have removed a file already, or asked for the same name
    // several times. rmdir removes only an empty directory, so a test has to get the path of each
    // file it creates from file().
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string file(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// Reads every message of `bytes` as a recording called "rec"; the error text,
// empty when the whole recording read.
std::string read_all(const Bytes& bytes, std::vector<lumetra::EventMessage>* out = nullptr) {
  try {
    // The recording is read from memory; "rec" takes the place of the path at the start of the
    // error texts.
    lumetra::RecordReader r(std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end())), "rec");
    lumetra::EventMessage m;
    while (r.next(m)) {
      // Messages are handed over as they are read, so `out` still holds those before the damage
      // when an error ends the loop.
      if (out != nullptr) out->push_back(m);
    }
    return "";
  } catch (const lumetra::Error& e) {
    return e.what();
  }
}

}  // namespace

TEST_F(LumetraRecord, WritesTheHeaderThenEachMessageAsOnTheWireAndReadsThemBack) {
  const std::string path = file("run.rec");
  const std::vector<Bytes> wire = sample_messages();
  {
    // The order a caller keeps: construct, start(), write() for each message, close(). start()
    // puts the recording header in the file, and the file is compared only after close().
    lumetra::RecordWriter w(path, false);
    w.start();
    for (const Bytes& m : wire) w.write(event_of(m));
    EXPECT_EQ(w.messages(), wire.size());
    w.close();
  }
  // The debug message is its 14-byte header, with length 15, and its text;
  // the other messages are as on the wire.
  Bytes debug_stored = wire[1];
  // Cuts the copy to 14 + 15 bytes and puts 15 in the length field, which is bytes 12 and 13 with
  // the high byte first. Done by hand here, it also checks stored_v2(), which the later tests lean
  // on.
  debug_stored.resize(GUI_MSG_HEADER_LENGTH + 15);
  debug_stored[12] = 0;
  debug_stored[13] = 15;
  EXPECT_EQ(stored_v2(wire[1]), debug_stored);
  const Bytes expected = concat({file_header(), wire[0], debug_stored, wire[2], wire[3]});
  EXPECT_EQ(read_file(path), expected);
  // file_header() is built from the library's own constants and would follow a change to them.
  // Spelling the ten bytes out here catches a changed magic or version number.
  const std::string magic_and_version = std::string("VARNELREC") + '\x02';
  EXPECT_EQ(std::string(expected.begin(), expected.begin() + 10), magic_and_version);

  lumetra::RecordReader r(path);
  EXPECT_EQ(r.version(), 2);
  // The constructor has already read the recording header, so the offset stands at the first
  // message.
  EXPECT_EQ(r.offset(), 10u);
  lumetra::EventMessage m;
  for (const Bytes& original : wire) {
    ASSERT_TRUE(r.next(m));
    const lumetra::EventMessage want = event_of(original);
    EXPECT_EQ(m.header.msgType, want.header.msgType);
    EXPECT_EQ(m.header.moteID, want.header.moteID);
    EXPECT_EQ(m.header.time, want.header.time);
    // The debug message is stored with length 15 but has to come back with 512, its zeros filled
    // in again.
    EXPECT_EQ(m.header.payLoadLen, want.header.payLoadLen);
    EXPECT_EQ(m.payload, want.payload);
  }
  EXPECT_FALSE(r.next(m));
  EXPECT_FALSE(r.next(m)) << "the end stays the end";
  EXPECT_EQ(r.offset(), expected.size());
}

TEST_F(LumetraRecord, AnEmptyRecordingHasOnlyItsHeader) {
  const std::string path = file("empty.rec");
  {
    lumetra::RecordWriter w(path, false);
    // Without any write() the file still gets its header, which tells a run with no events apart
    // from an empty or foreign file.
    w.start();
    w.close();
  }
  EXPECT_EQ(read_file(path), file_header());
  lumetra::RecordReader r(path);
  lumetra::EventMessage m;
  EXPECT_FALSE(r.next(m));
}

TEST_F(LumetraRecord, RefusesToOverwriteUnlessAskedAndNamesFilesItCannotCreate) {
  const std::string path = file("exists.rec");
  { std::ofstream(path) << "keep me"; }
  try {
    lumetra::RecordWriter w(path, false);
    ADD_FAILURE() << "an existing file was opened";
  } catch (const lumetra::Error& e) {
    // Status 2 goes with a refusal the user can lift with an option; the missing directory further
    // down gives status 1.
    EXPECT_EQ(e.status(), 2);
    EXPECT_EQ(std::string(e.what()), path + " already exists; add --force to overwrite it");
  }
  EXPECT_EQ(read_file(path), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'})) << "the refused file is untouched";

  // The constructor alone, even with overwrite allowed, must not empty the file. That happens in
  // start(), so a run that fails before it begins does not cost the user the old recording.
  lumetra::RecordWriter(path, true).discard();
  EXPECT_EQ(read_file(path), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}))
      << "an existing file given up before start() is untouched";
  {
    lumetra::RecordWriter w(path, true);
    w.start();
    w.close();
  }
  EXPECT_EQ(read_file(path), file_header()) << "overwriting empties the file";

  // Not taken from file(), since nothing is created that would have to be removed.
  const std::string missing = dir_ + "/no/such/dir.rec";
  try {
    lumetra::RecordWriter w(missing, false);
    ADD_FAILURE() << "a file in a missing directory was created";
  } catch (const lumetra::Error& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(std::string(e.what()), "cannot create " + missing + ": No such file or directory");
  }
}

TEST_F(LumetraRecord, DiscardRemovesAFileTheWriterCreated) {
  const std::string path = file("gone.rec");
  lumetra::RecordWriter w(path, false);
  w.start();
  // Here start() has already written the header. The file still goes, because this writer created
  // it and there was no older content to keep.
  w.discard();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(LumetraRecord, RefusesDamagedAndForeignFilesSayingWhatIsWrongAndWhere) {
  const std::vector<Bytes> wire = sample_messages();
  const Bytes& init = wire[0];    // 14 + 9 bytes
  const Bytes& debug = wire[1];   // 14 + 512 bytes
  // Version 1, so the debug message below is stored with all its 512 payload bytes. The first
  // message fills bytes 10 to 32, which is why the errors after it name byte 33.
  const Bytes head = file_header(1);
  Bytes unknown_type = wire[2];
  // The type is bytes 0 and 1, high byte first. A LED event has type 64, so byte 0 is 0 already
  // and setting byte 1 is enough.
  unknown_type[1] = 3;  // type 3: not a protocol type
  const SetRateCommand rate{1000};
  // A well-formed message of type 4103 that the encoder accepts; it is refused because a recording
  // may hold only events.
  const Bytes command = message(AM_SETRATECOMMAND, 0, 0, &rate);
  Bytes wrong_length = wire[2];
  // The case below adds two more bytes to the file, so the payload is not cut short and the length
  // itself is what gets reported.
  wrong_length[13] = 2;  // a LED event of 2 bytes
  Bytes huge_length = wire[2];
  // Length 65535 with a single byte behind it. The error expected is about the length, not about a
  // cut message, so the length has to be checked before the reader tries to fetch the payload.
  huge_length[12] = 0xff;
  huge_length[13] = 0xff;

  const struct {
    const char* what;
    Bytes file;
    std::string error;
  } cases[] = {
      {"empty file", {}, "rec: not a varnel recording (the file is empty)"},
      {"foreign file", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 'e', 'c', 'h', 'o'},
       "rec: not a varnel recording"},
      {"foreign short file", {'V', 'A', 'X'}, "rec: not a varnel recording"},
      {"magic cut short", Bytes(head.begin(), head.begin() + 5),
       "rec: not a varnel recording (it ends after 5 bytes, inside the 10-byte recording header)"},
      {"version byte missing", Bytes(head.begin(), head.begin() + 9),
       "rec: not a varnel recording (it ends after 9 bytes, inside the 10-byte recording header)"},
      {"future version", concat({file_header(3), init}),
       "rec: recording version 3 is not supported (lumetra reads versions 1 and 2)"},
      {"version 0", file_header(0), "rec: recording version 0 is not supported (lumetra reads versions 1 and 2)"},
      {"header cut short", concat({head, init, Bytes(debug.begin(), debug.begin() + 13)}),
       "rec: recording ends in the middle of a message at byte 33"},
      {"payload cut short", concat({head, init, Bytes(debug.begin(), debug.end() - 1)}),
       "rec: recording ends in the middle of a message at byte 33"},
      {"unknown type", concat({head, init, unknown_type}),
       "rec: the message at byte 33 does not decode: message type 3 is not an event"},
      {"command, not an event", concat({head, command}),
       "rec: the message at byte 10 does not decode: message type 4103 is not an event"},
      {"wrong payload length", concat({head, init, wrong_length, Bytes{1, 2}}),
       "rec: the message at byte 33 does not decode: its payload length is 2, a message of type 64 has 1"},
      {"payload length beyond any event", concat({head, huge_length}),
       "rec: the message at byte 10 does not decode: its payload length is 65535, a message of type 64 has 1"},
  };
  for (const auto& c : cases) {
    std::vector<lumetra::EventMessage> read;
    // read_all() gives the text of the error, or an empty string if none came, so a damaged file
    // that reads without complaint fails here too.
    EXPECT_EQ(read_all(c.file, &read), c.error) << c.what;
    // Messages before the damage are still delivered.
    if (c.file.size() > head.size() + init.size() &&
        std::equal(init.begin(), init.end(), c.file.begin() + static_cast<long>(head.size())) &&
        c.file[lumetra::kRecordMagicLength] == 1) {
      // The size is tested first in the condition above, so neither the comparison nor the index
      // runs past the end of a short file. Files of another version, or whose first message is not
      // the start-up event, are left out: they have no message to deliver.
      ASSERT_EQ(read.size(), 1u) << c.what;
      EXPECT_EQ(read[0].header.msgType, AM_VARNELINITEVENT) << c.what;
    }
  }
}

TEST_F(LumetraRecord, AFileThatCannotBeOpenedIsNamed) {
  const std::string missing = dir_ + "/none.rec";
  try {
    lumetra::RecordReader r(missing);
    ADD_FAILURE() << "a missing file was opened";
  } catch (const lumetra::Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + missing + ": No such file or directory");
  }
}

TEST_F(LumetraRecord, Version1FilesAsThePythonPackageWritesThemReadAsVersion2Ones) {
  // A newer simulator's run: start-up, run information, events, end of run.
  std::vector<Bytes> wire = sample_messages();
  // Inserted second, so the later samples move up by one: wire[2] is now the debug message.
  wire.insert(wire.begin() + 1, run_info_message(R"({"schema":1,"simulator":"varnel","seed":3})"));
  // The same time as the radio packet before it, so the times do not go backwards.
  wire.push_back(end_message(INT64_MAX, VARNEL_END_TIME_LIMIT));
  Bytes v1 = file_header(1);
  Bytes v2 = file_header(2);
  for (const Bytes& m : wire) {
    v1.insert(v1.end(), m.begin(), m.end());
    const Bytes stored = stored_v2(m);
    v2.insert(v2.end(), stored.begin(), stored.end());
  }
  // The JSON text is 42 characters of 2048, which saves 2006 bytes; the debug message saves
  // another 497.
  EXPECT_LT(v2.size() + 2000, v1.size()) << "the run information is stored at the length of its text";

  for (const Bytes* file : {&v1, &v2}) {
    const int version = (*file)[lumetra::kRecordMagicLength];
    // Both files go through the same loop and are compared with the same wire messages, so what a
    // caller sees must not depend on the version apart from version().
    lumetra::RecordReader r(std::make_unique<std::istringstream>(std::string(file->begin(), file->end())), "rec");
    EXPECT_EQ(r.version(), version);
    lumetra::EventMessage m;
    for (size_t i = 0; i < wire.size(); ++i) {
      ASSERT_TRUE(r.next(m)) << "version " << version << ", message " << i;
      const lumetra::EventMessage want = event_of(wire[i]);
      EXPECT_EQ(m.header.msgType, want.header.msgType) << "version " << version << ", message " << i;
      EXPECT_EQ(m.header.moteID, want.header.moteID) << "version " << version << ", message " << i;
      EXPECT_EQ(m.header.time, want.header.time) << "version " << version << ", message " << i;
      EXPECT_EQ(m.header.payLoadLen, want.header.payLoadLen) << "version " << version << ", message " << i;
      EXPECT_EQ(m.payload, want.payload) << "version " << version << ", message " << i;
      // The reader notes these two facts as the messages go by: run_info() turns true with message
      // 1, and ended() only with the last one.
      EXPECT_EQ(r.run_info(), i >= 1) << "version " << version << ", message " << i;
      EXPECT_EQ(r.ended(), i + 1 == wire.size()) << "version " << version << ", message " << i;
    }
    EXPECT_FALSE(r.next(m));
    // The reason is kept after the end of the recording, so a caller can ask for it once the loop
    // is over.
    EXPECT_EQ(r.end_reason(), std::optional<uint32_t>(VARNEL_END_TIME_LIMIT));
  }

  // A run without the end-of-run event, and one a Ctrl-C ended.
  std::vector<lumetra::EventMessage> read;
  // Stops after the debug message, as if the simulator had died. That is not damage: each message
  // is whole, so next() returns false and does not throw.
  const Bytes cut_run = concat({file_header(1), wire[0], wire[1], wire[2]});
  lumetra::RecordReader r(std::make_unique<std::istringstream>(std::string(cut_run.begin(), cut_run.end())), "rec");
  lumetra::EventMessage m;
  while (r.next(m)) {
  }
  EXPECT_TRUE(r.run_info());
  EXPECT_FALSE(r.ended());
  EXPECT_EQ(r.end_reason(), std::nullopt);
  // No run information this time, so the end of a run is recognised without it.
  const Bytes interrupted = concat({file_header(2), wire[0], end_message(5, VARNEL_END_INTERRUPTED)});
  lumetra::RecordReader ri(std::make_unique<std::istringstream>(std::string(interrupted.begin(), interrupted.end())),
                           "rec");
  while (ri.next(m)) {
  }
  EXPECT_EQ(ri.end_reason(), std::optional<uint32_t>(VARNEL_END_INTERRUPTED));
  EXPECT_FALSE(ri.run_info());
}

TEST_F(LumetraRecord, TextEventsComeBackByteForByteWhateverFollowsTheirText) {
  // Six characters and zeros up to byte 299, then the x. Everything up to the x has to be stored,
  // 301 bytes, although the text ends at the first NUL.
  Bytes after_nul = text_payload(512, "short\n");
  after_nul[300] = 'x';  // a byte the simulator never set, beyond the NUL
  Bytes no_nul(512, 'y');
  const struct {
    const char* what;
    Bytes wire;
    size_t stored;  // bytes after the header in the file
  } cases[] = {
      {"empty debug text", raw_message(AM_DEBUGMSGEVENT, 1, 10, Bytes(512, 0)), 0},
      {"debug text", raw_message(AM_DEBUGMSGEVENT, 1, 10, text_payload(512, "1: sent\n")), 8},
      {"longest debug text", raw_message(AM_DEBUGMSGEVENT, 1, 10, text_payload(512, std::string(511, 'z'))), 511},
      {"a byte beyond the NUL", raw_message(AM_DEBUGMSGEVENT, 1, 10, after_nul), 301},
      {"no NUL at all", raw_message(AM_DEBUGMSGEVENT, 1, 10, no_nul), 512},
      {"run information", run_info_message(R"({"schema":1})"), 12},
      {"longest run information", run_info_message(std::string(2047, '[')), 2047},
  };
  for (const auto& c : cases) {
    // The same name in every round; overwriting is allowed, so each case starts from an emptied
    // file.
    const std::string path = file("text.rec");
    {
      lumetra::RecordWriter w(path, true);
      w.start();
      w.write(event_of(c.wire));
      w.close();
    }
    // 10 bytes of recording header, 14 of message header and the stored text: 10 + 14 + 8 = 32 for
    // "1: sent\n".
    EXPECT_EQ(read_file(path).size(), lumetra::kRecordHeaderLength + GUI_MSG_HEADER_LENGTH + c.stored) << c.what;
    lumetra::RecordReader r(path);
    lumetra::EventMessage m;
    ASSERT_TRUE(r.next(m)) << c.what;
    // Encoding the message again compares header and payload in one step. It can equal the wire
    // form only if the reader put back the full payload length as well as the zeros.
    Bytes back(GUI_MSG_HEADER_LENGTH + m.payload.size());
    encode_gui_header(m.header, back.data());
    std::copy(m.payload.begin(), m.payload.end(), back.begin() + GUI_MSG_HEADER_LENGTH);
    EXPECT_EQ(back, c.wire) << c.what;
    EXPECT_FALSE(r.next(m)) << c.what;
  }
}

TEST_F(LumetraRecord, Version2IsCheckedAsStrictlyAsVersion1) {
  const std::vector<Bytes> wire = sample_messages();
  const Bytes& init = wire[0];                    // 14 + 9 bytes: the next message is at byte 33
  const Bytes debug = stored_v2(wire[1]);         // 14 + 15 bytes
  const Bytes head = file_header(2);
  // One byte more than a debug message holds; the run information below is likewise one byte over
  // its 2048. For text events version 2 sets an upper limit, hence "at most" in those errors,
  // while the other types keep an exact length.
  Bytes too_long = raw_message(AM_DEBUGMSGEVENT, 1, 5, Bytes(513, 'a'));
  Bytes info_too_long = raw_message(AM_VARNELRUNINFOEVENT, 65535, 0, Bytes(2049, 'a'));
  Bytes led_short = wire[2];
  led_short[13] = 0;  // a LED event of 0 bytes: only the text events are shortened
  Bytes end_long = raw_message(AM_VARNELENDEVENT, 65535, 9, Bytes(5, 0));

  const struct {
    const char* what;
    Bytes file;
    std::string error;
  } cases[] = {
      {"header cut short", concat({head, init, Bytes(debug.begin(), debug.begin() + 10)}),
       "rec: recording ends in the middle of a message at byte 33"},
      {"text cut short", concat({head, init, Bytes(debug.begin(), debug.end() - 1)}),
       "rec: recording ends in the middle of a message at byte 33"},
      {"debug text longer than the event", concat({head, init, too_long}),
       "rec: the message at byte 33 does not decode: its payload length is 513, a message of type 1 has at most 512"},
      {"run information longer than the event", concat({head, init, info_too_long}),
       "rec: the message at byte 33 does not decode: its payload length is 2049, a message of type 128 has at most "
       "2048"},
      {"LED event shortened", concat({head, init, led_short}),
       "rec: the message at byte 33 does not decode: its payload length is 0, a message of type 64 has 1"},
      {"end-of-run event too long", concat({head, init, end_long}),
       "rec: the message at byte 33 does not decode: its payload length is 5, a message of type 256 has 4"},
      {"version 1 keeps the wire's lengths", concat({file_header(1), init, debug}),
       "rec: the message at byte 33 does not decode: its payload length is 15, a message of type 1 has 512"},
  };
  for (const auto& c : cases) {
    std::vector<lumetra::EventMessage> read;
    // The last case is a version 1 file holding a shortened debug message. It shows that the
    // shorter lengths are accepted because of the version byte, not for every file.
    EXPECT_EQ(read_all(c.file, &read), c.error) << c.what;
    ASSERT_EQ(read.size(), 1u) << c.what << ": the message before the damage is still delivered";
    EXPECT_EQ(read[0].header.msgType, AM_VARNELINITEVENT) << c.what;
  }
}

namespace {

// Writes `messages` with a RecordWriter in a child process whose files may
// grow to `limit` bytes (SIGXFSZ ignored, as lumetra record does, so a write
// beyond the limit fails with EFBIG). What the child saw: the messages
// written before the first failure and that failure's text.
struct LimitedWrite {
  uint64_t written = 0;
  std::string error;
};

// Forks, lets the child write under the limit, and gets its report back through a pipe: the number
// of messages, a line end, then the error text. The limit lives and dies with the child, so the
// test program itself can go on writing files. `path` must not exist yet, since the writer is not
// allowed to overwrite.
LimitedWrite write_with_file_size_limit(const std::string& path, const std::vector<Bytes>& messages, rlim_t limit) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    // Sets the hard limit along with the soft one. An ordinary process cannot raise its hard limit
    // again, which is one more reason for a child. Pipes are not covered by this limit, so the
    // report gets through.
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::string report;
    // Declared outside the try block so that messages() can still be asked after a failure.
    lumetra::RecordWriter w(path, false);
    try {
      w.start();
      for (const Bytes& m : messages) w.write(event_of(m));
      w.close();
      report = "(no error)";
    } catch (const lumetra::Error& e) {
      report = e.what();
    }
    report = std::to_string(w.messages()) + "\n" + report;
    (void)!write(pipe_fds[1], report.data(), report.size());
    // Leaves at once, without running the parent's exit handlers or flushing output buffers copied
    // by fork, which would print gtest's output twice.
    _exit(0);
  }
  // The read loop ends when no write end is open any more, so the parent has to close its own copy
  // or it would wait forever.
  close(pipe_fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after reading: a child with more to say than the pipe holds would otherwise
  // block in write while the parent blocks here.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer's child died: " << status;
  LimitedWrite out;
  const size_t nl = report.find('\n');
  // No line end means the child died before it reported; the result then has no messages and an
  // empty error text.
  if (nl == std::string::npos) return out;
  out.written = std::stoull(report.substr(0, nl));
  out.error = report.substr(nl + 1);
  return out;
}

}  // namespace

TEST_F(LumetraRecord, AWriteTheFileCannotTakeWholeLeavesItAtItsLastWholeMessage) {
  std::vector<Bytes> wire = sample_messages();
  Bytes whole = file_header();
  std::vector<size_t> ends;  // where the file ends after each whole message
  for (const Bytes& m : wire) {
    const Bytes stored = stored_v2(m);
    whole.insert(whole.end(), stored.begin(), stored.end());
    // With the four samples the first three entries are 33, 62 and 77: 10 + 23 for the start-up
    // event, then 29 for the shortened debug message and 15 for the LED event.
    ends.push_back(whole.size());
  }
  const struct {
    const char* what;
    rlim_t limit;
    uint64_t written;
    size_t size;
  } cases[] = {
      {"inside the recording header", 4, 0, 0},
      {"inside the first message", 20, 0, lumetra::kRecordHeaderLength},
      {"just after the first message", ends[0], 1, ends[0]},
      {"one byte short of the third message", ends[2] - 1, 2, ends[1]},
      {"inside the last message", ends[3] - 20, 3, ends[2]},
  };
  for (const auto& c : cases) {
    // The limits all differ, so each case gets a file of its own, as a writer without overwrite
    // needs.
    const std::string path = file(std::string("limited-") + std::to_string(c.limit) + ".rec");
    const LimitedWrite w = write_with_file_size_limit(path, wire, c.limit);
    // The same text whether start() failed on the recording header or write() on a message.
    EXPECT_EQ(w.error, "cannot write " + path + ": File too large") << c.what;
    EXPECT_EQ(w.written, c.written) << c.what;
    const Bytes file = read_file(path);
    // The part of the message that did fit must be gone again. With limit 76 the third message
    // gets 14 of its 15 bytes into the file, yet the file has to end at byte 62.
    EXPECT_EQ(file, Bytes(whole.begin(), whole.begin() + static_cast<long>(c.size))) << c.what;
    if (c.written == 0) continue;
    // Every message the writer took reads back, and nothing after them.
    std::vector<lumetra::EventMessage> read;
    EXPECT_EQ(read_all(file, &read), "") << c.what;
    EXPECT_EQ(read.size(), c.written) << c.what;
  }
}

namespace {

// A recording of `n` events: the start-up event, then debug messages, LED
// changes and radio packets in turn, two to a time, so that times repeat.
std::vector<Bytes> long_run(size_t n) {
  std::vector<Bytes> out = {sample_messages()[0]};
  for (size_t i = 1; i < n; ++i) {
    // Integer division pairs the events up: event 1 is at time 0, events 2 and 3 at 1000, events 4
    // and 5 at 2000.
    const int64_t t = static_cast<int64_t>(i / 2) * 1000;
    const uint16_t mote = static_cast<uint16_t>(i % 7);
    if (i % 3 == 0) {
      // The event's number is in the text, so a debug message fetched from the wrong place does
      // not match.
      out.push_back(raw_message(AM_DEBUGMSGEVENT, mote, t, text_payload(512, "event " + std::to_string(i) + "\n")));
    } else if (i % 3 == 1) {
      LedEvent leds{};
      leds.red = i % 2;
      out.push_back(message(AM_LEDEVENT, mote, t, &leds));
    } else {
      RadioMsgSentEvent radio{};
      radio.message.length = static_cast<uint8_t>(i % 29);
      radio.message.data[0] = static_cast<int8_t>(i);
      out.push_back(message(AM_RADIOMSGSENTEVENT, mote, t, &radio));
    }
  }
  return out;
}

Bytes recording_of(const std::vector<Bytes>& messages, uint8_t version) {
  Bytes out = file_header(version);
  for (const Bytes& m : messages) {
    // The messages passed in are in wire form; only a version 2 file shortens the text events.
    const Bytes stored = version == 1 ? m : stored_v2(m);
    out.insert(out.end(), stored.begin(), stored.end());
  }
  return out;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  // The stream is a temporary, so it is closed at the end of this statement and the bytes are in
  // the file when the function returns.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::string recording_error(const std::string& path) {
  try {
    // Only the constructor is tried. Damage after a good start does not throw; it is reported by
    // damage().
    lumetra::Recording r(path);
  } catch (const lumetra::Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST_F(LumetraRecord, ARecordingForAReplayHandsOnAnyMessageAsTheReaderDoes) {
  const std::vector<Bytes> wire = long_run(1000);
  for (const uint8_t version : {1, 2}) {
    const std::string path = file("long-v" + std::to_string(version) + ".rec");
    write_bytes(path, recording_of(wire, version));
    // Opening goes through the file once; after that size() and time() answer for any event, and
    // get() fetches a message by its number.
    const lumetra::Recording rec(path);
    EXPECT_EQ(rec.version(), version);
    ASSERT_EQ(rec.size(), wire.size());
    EXPECT_EQ(rec.damage(), "");
    EXPECT_FALSE(rec.ended());
    // In order, from the start again, and in any order: each one as sent.
    std::vector<size_t> order;
    for (size_t i = 0; i < wire.size(); ++i) order.push_back(i);
    for (size_t i = 0; i < 300; ++i) order.push_back(i);
    std::vector<size_t> shuffled(order.begin(), order.begin() + static_cast<long>(wire.size()));
    // A fixed seed, so a failure comes back when the test is run again.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    order.insert(order.end(), shuffled.begin(), shuffled.end());
    // Far jumps, each followed by a step: from the last event to the first, then 64 before 63 and
    // 128 before 127, where the message wanted lies just behind the one fetched last.
    for (const size_t i : {size_t{999}, size_t{0}, size_t{64}, size_t{63}, size_t{128}, size_t{127}}) {
      order.push_back(i);
    }
    lumetra::EventMessage m;
    for (const size_t i : order) {
      // The same `m` is filled again and again, so each call has to replace the payload of the
      // message before, whatever its length.
      rec.get(i, m);
      const lumetra::EventMessage want = event_of(wire[i]);
      // int{version} because a uint8_t would be printed as a character.
      ASSERT_EQ(m.header.msgType, want.header.msgType) << "version " << int{version} << ", event " << i;
      ASSERT_EQ(m.header.moteID, want.header.moteID) << "version " << int{version} << ", event " << i;
      ASSERT_EQ(m.header.time, want.header.time) << "version " << int{version} << ", event " << i;
      ASSERT_EQ(rec.time(i), want.header.time) << "version " << int{version} << ", event " << i;
      ASSERT_EQ(m.payload, want.payload) << "version " << int{version} << ", event " << i;
    }
    // None of the reads may have mistaken an untouched file for one that changed.
    EXPECT_EQ(rec.changed(), "");
  }
}

TEST_F(LumetraRecord, ADamagedRecordingIsReplayedUpToTheDamage) {
  std::vector<Bytes> wire = long_run(200);
  wire.insert(wire.begin() + 1, run_info_message(R"({"schema":1})"));
  const Bytes whole = recording_of(wire, 2);
  const Bytes last = stored_v2(wire.back());
  // Where the last message starts. Damage is reported at the start of the broken message, not at
  // the point where the bytes run out.
  const size_t last_at = whole.size() - last.size();

  const std::string cut = file("cut.rec");
  // The last message is a LED event of 15 bytes, so 12 are left and the cut falls inside its
  // header.
  write_bytes(cut, Bytes(whole.begin(), whole.end() - 3));
  const lumetra::Recording rec(cut);
  EXPECT_EQ(rec.damage(), cut + ": recording ends in the middle of a message at byte " + std::to_string(last_at));
  // The broken message is not counted, so every number below size() can be fetched.
  ASSERT_EQ(rec.size(), wire.size() - 1);
  EXPECT_TRUE(rec.run_info());
  EXPECT_FALSE(rec.ended());
  lumetra::EventMessage m;
  // The last whole message is the debug message "event 198", right before the broken one.
  rec.get(rec.size() - 1, m);
  EXPECT_EQ(m.payload, event_of(wire[wire.size() - 2]).payload);

  // With the end-of-run event, whole.
  const std::string ended = file("ended.rec");
  // 1 << 20 is 1048576, later than the last event's 99000; a recording that goes back in time
  // would be refused.
  write_bytes(ended, concat({whole, end_message(1 << 20, VARNEL_END_TIME_LIMIT)}));
  const lumetra::Recording done(ended);
  EXPECT_EQ(done.damage(), "");
  EXPECT_EQ(done.size(), wire.size() + 1);
  EXPECT_TRUE(done.ended());
}

TEST_F(LumetraRecord, ARecordingThatCannotBeReplayedIsRefused) {
  const std::vector<Bytes> wire = long_run(10);
  const Bytes whole = recording_of(wire, 2);
  // Event 5 is at time 2000, which is 0x07d0, so clearing the two lowest bytes of the time field,
  // bytes 10 and 11, makes it 0.
  Bytes back_in_time = wire[5];
  back_in_time[11] = 0;  // time 0 after events at 2000
  back_in_time[10] = 0;
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;  // after the path
  } cases[] = {
      {"empty.rec", file_header(2), " holds no events"},
      {"cut-first.rec", Bytes(whole.begin(), whole.begin() + 20),
       ": recording ends in the middle of a message at byte 10"},
      {"headless.rec", concat({file_header(2), stored_v2(wire[3]), stored_v2(wire[4])}),
       " does not start with the simulator's start-up event"},
      {"earlier.rec", concat({file_header(1), wire[0], wire[1], wire[4], back_in_time}),
       ": the event at byte " + std::to_string(10 + wire[0].size() + wire[1].size() + wire[4].size()) +
           " is earlier than the one before it, which no simulator sends"},
      {"foreign.rec", Bytes{'h', 'e', 'l', 'l', 'o'}, ": not a varnel recording"},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.name);
    write_bytes(path, c.bytes);
    // The cut-first case also holds no whole event, but the damage is reported in place of " holds
    // no events", as it says more about the file. In the case with the earlier event the position
    // works out as 10 + 23 + 15 + 15 = 63.
    EXPECT_EQ(recording_error(path), path + c.error) << c.name;
  }
}

TEST_F(LumetraRecord, AReplayWhoseFileChangesUnderItGoesOnWithoutTheLostEvents) {
  const std::vector<Bytes> wire = long_run(300);
  const std::string path = file("changing.rec");
  const Bytes whole = recording_of(wire, 2);
  write_bytes(path, whole);
  // Loaded while the file is still whole, so it knows of all 300 events, including those cut off
  // below.
  const lumetra::Recording rec(path);
  ASSERT_EQ(rec.size(), wire.size());
  lumetra::EventMessage m;
  rec.get(0, m);
  // Another recording into the same file cuts it short.
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  rec.get(10, m);
  EXPECT_EQ(m.header.msgType, AM_LEDEVENT) << "still in the file";
  // The lost event must not throw or hand back old bytes, so that a replay can go on.
  rec.get(250, m);
  EXPECT_EQ(m.header.msgType, 0) << "gone: an event of no type";
  // The time comes from what was kept at loading, so the replay's clock still moves forward over
  // the gap.
  EXPECT_EQ(m.header.time, rec.time(250));
  EXPECT_TRUE(m.payload.empty());
  // The change is reported through changed(), which the caller has to ask for, as get() itself
  // returns normally.
  EXPECT_NE(rec.changed().find(path + " changed after it was loaded"), std::string::npos) << rec.changed();
  // A failed read must not spoil the ones after it: event 5 lies before the cut and comes back
  // complete.
  rec.get(5, m);
  EXPECT_EQ(m.payload, event_of(wire[5]).payload) << "what is still there is still read";
}
