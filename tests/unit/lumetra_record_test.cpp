// Recordings of the event stream: what the writer puts in a file reads back
// message for message, and every damaged or foreign file is refused with an
// error that says what is wrong and where.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pc/external_comm/GuiMsg.h"
#include "tools/lumetra/lumetra_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps the encoder so that each sample comes out as the exact bytes a simulator would send. A
// failed encoding is recorded as a test failure but does not stop the test, because the fatal
// ASSERT macros cannot be used in a function that returns a value.
Bytes message(uint16_t type, uint16_t mote, int64_t time, const void* record) {
  Bytes out;
  EXPECT_EQ(encode_gui_message(type, mote, time, record, out), GUI_OK);
  return out;
}

// Turns wire bytes into the header and payload pair that the writer takes and the reader gives
// back. The payload is cut to the length the header announces, so bytes after the first message in
// the buffer are ignored.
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
  VarnelInitEvent init{};
  init.numMotes = 3;
  init.radioModel = 1;
  init.rate = 1000000;
  DebugMsgEvent debug{};
  // The text fills only the start of the field. The rest stays zero from the initialiser, and the
  // whole 512-byte field goes on the wire however short the text is.
  std::strcpy(debug.debugMessage, "0: timer fired\n");
  LedEvent leds{};
  leds.green = 1;
  RadioMsgSentEvent radio{};
  radio.message.addr = 0xffff;
  radio.message.type = 18;
  radio.message.length = 7;
  // Gives the values -3 to 3, so the round trip covers negative data bytes as well as positive
  // ones.
  for (int i = 0; i < 7; ++i) radio.message.data[i] = static_cast<int8_t>(i - 3);
  // The LED event's time has eight different bytes, so a swapped or dropped byte shows up. The
  // radio packet takes the largest mote number and the largest time the header can hold.
  return {message(AM_VARNELINITEVENT, 0, 0, &init), message(AM_DEBUGMSGEVENT, 2, 4000000, &debug),
          message(AM_LEDEVENT, 1, 0x0102030405060708, &leds), message(AM_RADIOMSGSENTEVENT, 65535, INT64_MAX, &radio)};
}

// Builds the 10 bytes that open a recording, 9 of magic and 1 of version. The version is a
// parameter so that the refusal cases can forge other ones.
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
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy raw bytes, where formatted reads would skip bytes that look like
  // white space. A file that cannot be opened yields an empty vector rather than an error.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory for files, removed with everything in it.
class LumetraRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumetra_record_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. A
    // failure here is fatal and keeps the test body from running.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Results are ignored on purpose: a listed file may never have been created, or may already be
    // gone after discard(). The files must go first, since rmdir only removes an empty directory.
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Registers the path for removal before anything exists there. A test that creates a file under
  // a path built by hand would leave it behind and make rmdir fail.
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
    lumetra::RecordReader r(std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end())), "rec");
    lumetra::EventMessage m;
    while (r.next(m)) {
      // Messages are handed over one by one, so those read before a damaged one remain in `out`
      // when next() throws.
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
    // The inner scope ends the writer's life before the file is read back, so the comparison sees
    // a finished file.
    lumetra::RecordWriter w(path, false);
    w.start();
    for (const Bytes& m : wire) w.write(event_of(m));
    EXPECT_EQ(w.messages(), wire.size());
    w.close();
  }
  Bytes expected = file_header();
  for (const Bytes& m : wire) expected.insert(expected.end(), m.begin(), m.end());
  EXPECT_EQ(read_file(path), expected);
  // Spelled out instead of taken from the constants, so that a change to the magic or version in
  // the header file fails here rather than silently changing the format.
  const std::string magic_and_version = std::string("VARNELREC") + '\x01';
  EXPECT_EQ(std::string(expected.begin(), expected.begin() + 10), magic_and_version);

  lumetra::RecordReader r(path);
  EXPECT_EQ(r.version(), 1);
  // The constructor has already consumed the 10-byte header, so the first message starts at offset
  // 10. Offsets count from the start of the file, which is why the final one equals the file size.
  EXPECT_EQ(r.offset(), 10u);
  lumetra::EventMessage m;
  for (const Bytes& original : wire) {
    ASSERT_TRUE(r.next(m));
    const lumetra::EventMessage want = event_of(original);
    EXPECT_EQ(m.header.msgType, want.header.msgType);
    EXPECT_EQ(m.header.moteID, want.header.moteID);
    EXPECT_EQ(m.header.time, want.header.time);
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
    EXPECT_EQ(e.status(), 2);
    EXPECT_EQ(std::string(e.what()), path + " already exists; add --force to overwrite it");
  }
  EXPECT_EQ(read_file(path), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'})) << "the refused file is untouched";

  // Opening with overwriting allowed must not empty the file yet; that waits for start(). Since
  // this writer did not create the file, discard() must not delete it either.
  lumetra::RecordWriter(path, true).discard();
  EXPECT_EQ(read_file(path), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}))
      << "an existing file given up before start() is untouched";
  {
    lumetra::RecordWriter w(path, true);
    w.start();
    w.close();
  }
  EXPECT_EQ(read_file(path), file_header()) << "overwriting empties the file";

  // Built by hand rather than with file(), because nothing is ever created there to clean up. This
  // failure carries status 1, while the refusal to overwrite above carries 2.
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
  w.discard();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(LumetraRecord, RefusesDamagedAndForeignFilesSayingWhatIsWrongAndWhere) {
  const std::vector<Bytes> wire = sample_messages();
  const Bytes& init = wire[0];    // 14 + 9 bytes
  const Bytes& debug = wire[1];   // 14 + 512 bytes
  const Bytes head = file_header();
  Bytes unknown_type = wire[2];
  // The header stores numbers high byte first, so byte 1 is the low half of the type and byte 0
  // stays zero.
  unknown_type[1] = 3;  // type 3: not a protocol type
  const SetRateCommand rate{1000};
  const Bytes command = message(AM_SETRATECOMMAND, 0, 0, &rate);
  Bytes wrong_length = wire[2];
  // Bytes 12 and 13 hold the payload length, high byte first. The real LED payload is 1 byte, so
  // only the announced length is wrong.
  wrong_length[13] = 2;  // a LED event of 2 bytes
  Bytes huge_length = wire[2];
  huge_length[12] = 0xff;
  huge_length[13] = 0xff;

  // Positions in the errors name the start of the faulty message, not the byte where reading
  // stopped. After the 10-byte header and the 23-byte start-up event (14 + 9), the next message
  // begins at byte 33.
  const struct {
    const char* what;
    Bytes file;
    // Compared in full. A short file that matches the magic as far as it goes is reported as cut
    // off, while one that differs, such as "VAX", is simply foreign.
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
      {"future version", concat({file_header(2), init}),
       "rec: recording version 2 is not supported (lumetra reads version 1)"},
      {"version 0", file_header(0), "rec: recording version 0 is not supported (lumetra reads version 1)"},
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
    EXPECT_EQ(read_all(c.file, &read), c.error) << c.what;
    // Messages before the damage are still delivered.
    if (c.file.size() > head.size() + init.size() &&
        std::equal(init.begin(), init.end(), c.file.begin() + static_cast<long>(head.size())) &&
        c.file[lumetra::kRecordMagicLength] == 1) {
      // Fatal, because the next line indexes the first element and would read past an empty
      // vector.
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
