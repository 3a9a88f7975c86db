/*
 * Creates the one file that backs the EEPROM of all motes and keeps its descriptor for
 * eeprom_descriptor. Named and anonymous stores differ in how the file is opened, then share
 * record, which notes the layout and refuses a second store, and finish_create, which sizes the
 * file and publishes the descriptor. Once a store exists it stays for the rest of the run.
 */
#include "platform/pc/hardware/eeprom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/pc/kernel/dbg.h"

namespace {

std::string local_filename;
int numMotes = 0;
int moteSize = 0;
int initialized = 0;
int local_fd = -1;

// Sizes an open store: the byte just past the last region is 0.
void size_store(int fd) {
  // Three motes of 1000 bytes put the extra byte at offset 3000, so a new file becomes 3001 bytes
  // long. The skipped part of a new file reads as zeros.
  const int64_t end = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(moteSize) *
                                                                static_cast<uint32_t>(numMotes)));
  if (lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) {
    dbg(DBG_ERROR, "ERROR: Unable to establish EEPROM of correct size.\n");
  }
  const char zero = 0;
  if (write(fd, &zero, 1) != 1) dbg(DBG_ERROR, "ERROR: Unable to establish EEPROM of correct size.\n");
}

// The common steps once a descriptor exists (or failed to).
int finish_create(int fd) {
  if (fd < 0) {
    dbg(DBG_ERROR, "ERROR: Unable to create EEPROM backing store file.\n");
    return -1;
  }
  size_store(fd);
  // Set only once a descriptor exists, so a failed open can be followed by another attempt.
  initialized = 1;
  local_fd = fd;
  return fd;
}

bool record(const char* file, int motes, int bytes) {
  local_filename = file != nullptr ? file : "";
  numMotes = motes;
  moteSize = bytes;
  if (initialized) {
    dbg(DBG_ERROR, "ERROR: Trying to initialize EEPROM twice.\n");
    return false;
  }
  return true;
}

}  // namespace

int createEEPROM(const char* file, int motes, int eempromBytes) {
  if (!record(file, motes, eempromBytes)) return -1;
  // The file is not truncated, so an existing store keeps the contents of its regions from an
  // earlier run.
  return finish_create(open(file, O_RDWR | O_CREAT, 0744));
}

int namedEEPROM(const char* name, int fnumMotes, int eepromSize) {
  if (createEEPROM(name, fnumMotes, eepromSize) == -1) {
    dbg(DBG_ERROR, "ERROR: Unable to create named EEPROM region: %s.\n", name);
    return -1;
  }
  return 0;
}

int anonymousEEPROM(int fnumMotes, int eepromSize) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varnel-eeprom-XXXXXX";
  // mkstemp creates the file exclusively, readable and writable by the owner only.
  const int fd = mkstemp(templ.data());
  if (fd < 0 || !record(templ.c_str(), fnumMotes, eepromSize)) {
    // Reached with a valid descriptor when a store already exists; the new file is then closed and
    // removed so that nothing is left behind.
    if (fd >= 0) {
      close(fd);
      unlink(templ.c_str());
    }
    dbg(DBG_ERROR, "ERROR: Unable to create anonymous EEPROM region.\n");
    return -1;
  }
  finish_create(fd);
  // Removing the name does not remove the data: the file lives on as long as the descriptor is
  // open.
  unlink(templ.c_str());
  return 0;
}

int eeprom_descriptor() { return local_fd; }
