// The run-info text: always one JSON object that fits its record, whatever
// the command line and the file names hold.
#include "platform/pc/frontend/run_info.h"
#include "tests/support/run_varnel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// Formats several run descriptions with format_run_info and parses each text back with
// nlohmann::json to see which fields came through whole. The cases start from one small
// description and change a field or two, so a wrong flag points at its cause. A second test
// compares file_sha256 with the digest of a three-byte file, then asks for a file that does not
// exist.
RunDescription description() {
  RunDescription d;
  d.seed = -7;
  d.command_line = {"varnel", "-seed=-7", "5"};
  d.motes = 5;
  return d;
}

}  // namespace

TEST(RunInfoText, FitsItsRecordWhateverTheInput) {
  struct Case {
    const char* what;
    RunDescription d;
    bool command_line_cut;
    bool topology_cut;
  };
  RunDescription plain = description();
  RunDescription long_line = description();
  // 500 arguments of 10 characters make 5000 characters before any quotes or commas.
  long_line.command_line.assign(500, std::string("-a=generic"));
  RunDescription long_topology = description();
  // The command line stays short here, yet it is expected to be cut too: an overlong topology name
  // costs both fields.
  long_topology.topology = std::string(4000, 'x') + ".nss";
  RunDescription control = description();
  control.command_line.assign(400, std::string("\x01\x02"));  // six bytes each when escaped
  RunDescription bad_utf8 = description();
  bad_utf8.command_line.push_back("caf\xe9");
  bad_utf8.topology = "\xff\xfe.nss";
  const Case cases[] = {
      {"plain", plain, false, false},
      {"long command line", long_line, true, false},
      {"topology name longer than the record", long_topology, true, true},
      {"control characters", control, true, false},
      {"invalid UTF-8", bad_utf8, false, false},
  };
  for (const auto& c : cases) {
    const std::string text = format_run_info(c.d, "0123456789abcdef");
    EXPECT_LE(text.size(), RUN_INFO_MAX_TEXT) << c.what;
    // With exceptions off, bad JSON gives a discarded value, which the ASSERT below reports
    // together with the text.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.what << ": " << text.substr(0, 200);
    // An absent flag counts as false.
    EXPECT_EQ(j.value("command_line_truncated", false), c.command_line_cut) << c.what;
    EXPECT_EQ(j.value("topology_truncated", false), c.topology_cut) << c.what;
    EXPECT_EQ(j["seed"], -7) << c.what;
    EXPECT_EQ(j["build"], "0123456789abcdef") << c.what;
    if (!c.command_line_cut) {
      EXPECT_EQ(j["command_line"].size(), c.d.command_line.size()) << c.what;
    }
  }
  // Invalid UTF-8 comes out as U+FFFD, never as bytes a JSON reader refuses.
  const auto j = nlohmann::json::parse(format_run_info(bad_utf8, ""));
  EXPECT_EQ(j["command_line"].back(), "caf\xef\xbf\xbd");
  EXPECT_EQ(j["build"], nullptr) << "no build id";
  // Each bad byte is replaced on its own, so two bytes become two U+FFFD.
  EXPECT_EQ(j["topology"], "\xef\xbf\xbd\xef\xbf\xbd.nss");
}

TEST(RunInfoText, FileDigestIsTheSha256OfItsBytes) {
  const std::string path = make_temp_dir() + "/run_info_digest.txt";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
  }
  EXPECT_EQ(file_sha256(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string error;
  EXPECT_EQ(file_sha256(path + ".missing", &error), std::nullopt);
  EXPECT_EQ(error, "No such file or directory");
}
