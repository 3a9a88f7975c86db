// The EEPROM backing store of a run: the named file, an existing file, a path
// that cannot be created, and the anonymous file that leaves nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/run_varnel.h"

namespace {

// A failed stat gives -1, so a missing file never passes for an empty one.
long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Names starting with a dot are skipped, which leaves out "." and ".." but also any hidden file.
int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace

TEST(Eeprom, NamedStoreIsSizedForEveryMote) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  // The store is named by a relative path, so it is looked for in this fresh directory.
  o.cwd = make_temp_dir();
  const VarnelRun run = run_varnel({"-ef=store", "-t=1", "2"}, o);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(file_size(o.cwd + "/store"), 1048577);
  std::ifstream f(o.cwd + "/store", std::ios::binary);
  // Offset 1048576 is the last of the 1048577 bytes; get() would return EOF, not 0, if it were
  // absent.
  f.seekg(1048576);
  EXPECT_EQ(f.get(), 0);
}

TEST(Eeprom, ExistingStoreKeepsItsLengthAndContents) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  o.cwd = make_temp_dir();
  {
    std::ofstream f(o.cwd + "/big", std::ios::binary);
    std::string chunk(1000000, 'x');
    // Five chunks make 5000000 bytes, longer than the 1048577 a new store gets, so a truncation
    // would show.
    for (int i = 0; i < 5; ++i) f << chunk;
  }
  const VarnelRun run = run_varnel({"-ef=big", "-t=1", "2"}, o);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(file_size(o.cwd + "/big"), 5000000);
  std::ifstream f(o.cwd + "/big", std::ios::binary);
  // The three reads cover offsets 1048575 to 1048577: only the middle byte has become 0, and its
  // neighbours keep their 'x'.
  f.seekg(1048575);
  EXPECT_EQ(f.get(), 'x');
  EXPECT_EQ(f.get(), 0);
  EXPECT_EQ(f.get(), 'x');
}

TEST(Eeprom, UncreatableStoreIsReportedAndTheRunGoesOn) {
  VarnelOptions o;
  o.env["DBG"] = "error";
  const VarnelRun run = run_varnel({"-ef=/nonexistent-dir/store", "-t=1", "2"}, o);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("0: ERROR: Unable to create EEPROM backing store file.\n"
                         "0: ERROR: Unable to create named EEPROM region: /nonexistent-dir/store.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Simulation of 2 motes completed.\n"), std::string::npos);
}

TEST(Eeprom, AnonymousStoreLeavesNothingBehind) {
  VarnelOptions o;
  o.env["DBG"] = "none";
  const std::string tmp = make_temp_dir();
  // A fresh directory starts with no entries, so whatever is counted after the run was left by it.
  o.env["TMPDIR"] = tmp;
  const VarnelRun run = run_varnel({"-t=1", "3"}, o);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(entries(tmp), 0);
}
