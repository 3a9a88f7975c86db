// Debug messages joined into lines for the front ends: pieces of one mote at
// one time until a newline, the waiting part sent when anything else comes
// (a new message, another mote, another time, a flush).
#include "platform/pc/frontend/debug_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One line as the receiver got it. The defaulted comparison lets a whole list of lines be checked
// at once.
struct Sent {
  int mote;
  int64_t time;
  std::string text;
  bool operator==(const Sent&) const = default;
};

// DebugLines is given a plain function, which has nowhere to keep results of its own, so they
// gather here and are emptied before each case.
std::vector<Sent> sent;
// Copies the text into a string, so the result does not depend on how long the passed pointer
// stays valid.
void collect(int mote, int64_t time, const char* text) { sent.push_back({mote, time, text}); }

struct Piece {
  int mote;
  int64_t time;
  std::string text;
  bool continues = false;  // a dbg_clear piece
};

// Pieces go in one by one, followed by a flush if asked for; expected lists the lines in the order
// they must come out.
struct Case {
  const char* name;
  std::vector<Piece> pieces;
  bool flush_at_end;
  std::vector<Sent> expected;
};

}  // namespace

TEST(DebugLines, JoinsThePiecesOfOneMoteAtOneTimeIntoLines) {
  // The opening piece ends in a newline and a tab. The tab waits and becomes the start of the dump
  // line, so the expected line begins with it too.
  std::string dump = "\t";
  std::vector<Piece> bytes = {{3, 50, "Received message:\n\t"}};
  for (int i = 0; i < 44; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x ", i);
    dump += b;
    // Each byte is marked as continuing; without the mark it would start a line of its own. The
    // dump comes to 1 + 44 * 3 = 133 characters before its newline, well below the cut.
    bytes.push_back({3, 50, b, true});
  }
  bytes.push_back({3, 50, "\n"});  // dbg(DBG_AM, "\n"): it only ends the line
  // At 600 characters this passes the limit of 511. The other 89 and the newline are lost, so the
  // line goes out without a newline.
  const std::string long_line(600, 'z');
  const Case cases[] = {
      {"whole lines pass as they are", {{1, 10, "BOOT: booting\n"}, {2, 10, "x\n"}}, false,
       {{1, 10, "BOOT: booting\n"}, {2, 10, "x\n"}}},
      {"a packet dump of one piece per byte is one line", bytes, false,
       {{3, 50, "Received message:\n"}, {3, 50, dump + "\n"}}},
      {"a message of two lines is two events", {{4, 7, "a\nb\n"}}, false, {{4, 7, "a\n"}, {4, 7, "b\n"}}},
      {"a new message starts a line of its own", {{1, 5, "Forwards addr=5"}, {1, 5, "QueuedSend: queued\n"}}, false,
       {{1, 5, "Forwards addr=5"}, {1, 5, "QueuedSend: queued\n"}}},
      {"a continuing piece goes on with the line", {{1, 5, "x = "}, {1, 5, "3", true}, {1, 5, "\n", true}}, false,
       {{1, 5, "x = 3\n"}}},
      {"another mote sends the waiting part first", {{1, 5, "half "}, {2, 5, "other\n"}}, false,
       {{1, 5, "half "}, {2, 5, "other\n"}}},
      {"a later time sends the waiting part first", {{1, 5, "half "}, {1, 6, "later\n"}}, false,
       {{1, 5, "half "}, {1, 6, "later\n"}}},
      {"a flush sends the waiting part", {{1, 5, "no newline"}}, true, {{1, 5, "no newline"}}},
      {"nothing waits after a newline", {{1, 5, "done\n"}}, true, {{1, 5, "done\n"}}},
      {"a waiting indent alone is dropped", {{1, 5, "Sending message: 5, 11\n\t"}}, true,
       {{1, 5, "Sending message: 5, 11\n"}}},
      {"a blank line is a line", {{1, 5, "\n"}}, false, {{1, 5, "\n"}}},
      {"a long line is cut to 511 characters, its rest dropped", {{1, 5, long_line + "\n"}, {1, 5, "next\n"}}, false,
       {{1, 5, std::string(511, 'z')}, {1, 5, "next\n"}}},
  };
  for (const Case& c : cases) {
    sent.clear();
    // A new object for each case, so that no waiting text carries over from the one before.
    DebugLines lines(collect);
    for (const Piece& p : c.pieces) lines.add(p.mote, p.time, p.text.c_str(), p.continues);
    if (c.flush_at_end) lines.flush();
    EXPECT_EQ(sent, c.expected) << c.name;
    // Only a flush promises that nothing is left waiting, so the other cases are not checked for
    // it.
    EXPECT_FALSE(c.flush_at_end && lines.waiting()) << c.name;
  }
}
