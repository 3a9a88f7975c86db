/*
 * Filters debug messages by a mode mask and passes the shown ones to the installed front end and
 * to standard output. dbg_print and dbg_clear_print both end in dbg_emit and differ in the node
 * prefix and the front-end callback. dbg_init sets the mask from the DBG environment variable, and
 * dbg_set or dbg_add_modes can change it later.
 */
#include "platform/pc/kernel/dbg.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pc/kernel/kes_state.h"

std::atomic<KES_dbg_mode> dbg_modes{DBG_DEFAULT};
bool dbg_suppress_stdout = false;
std::atomic<const dbg_frontend_t*> dbg_frontend{nullptr};


namespace {

char timeBuf[128];

void dbg_emit(KES_dbg_mode mode, bool prefix, const char* format, va_list args) {
  // Only the main thread publishes events. A message printed on a front-end
  // thread should be in DBG_SIM anyway; one that is not still stays off the
  // publisher, which would otherwise wait for an event client on that thread
  // or write the event connections alongside the main thread.
  if ((mode & DBG_SIM) == 0 && !kes_on_helper_thread) {
    const dbg_frontend_t* fe = dbg_frontend.load(std::memory_order_acquire);
    if (fe != nullptr && fe->wanted()) {
      char text[512];
      // vsnprintf uses up its argument list, and args is needed again for standard output, so the
      // front end's text is formatted from a copy.
      va_list copy;
      va_copy(copy, args);
      std::vsnprintf(text, sizeof text, format, copy);
      va_end(copy);
      if (!prefix && fe->send_continued != nullptr) {
        fe->send_continued(text);
      } else {
        fe->send(text);
      }
    }
  }
  // Tested after the front-end part, so suppressing standard output does not silence the front
  // ends.
  if (dbg_suppress_stdout) return;
  flockfile(stdout);  // keep prefix and message together across threads
  if (prefix) {
    // A helper thread reads the atomic copy of the node number, since the main thread changes
    // kes_state.current_node without a lock.
    const int node = kes_on_helper_thread ? kes_shared_node.load(std::memory_order_relaxed)
                                          : kes_state.current_node;
    std::fprintf(stdout, "%i: ", node);
  }
  std::vfprintf(stdout, format, args);
  funlockfile(stdout);
}

}  // namespace

void dbg_print(KES_dbg_mode mode, const char* format, ...) {
  if (!dbg_active(mode)) return;
  va_list args;
  va_start(args, format);
  dbg_emit(mode, true, format, args);
  va_end(args);
}

void dbg_clear_print(KES_dbg_mode mode, const char* format, ...) {
  if (!dbg_active(mode)) return;
  va_list args;
  va_start(args, format);
  dbg_emit(mode, false, format, args);
  va_end(args);
}

void dbg_set(KES_dbg_mode modes) { dbg_modes.store(modes, std::memory_order_relaxed); }

// A leading minus clears the mode's bits instead of setting them. dbg_add_modes applies its pieces
// from left to right, so a later one can undo an earlier one.
void dbg_add_mode(const char* name) {
  bool remove = false;
  if (name[0] == '-') {
    remove = true;
    ++name;
  }
  for (const dbg_mode* m = dbg_nametab; m->d_name != nullptr; ++m) {
    if (std::strcmp(m->d_name, name) == 0) {
      if (remove) {
        dbg_modes.fetch_and(~m->d_mode, std::memory_order_relaxed);
      } else {
        dbg_modes.fetch_or(m->d_mode, std::memory_order_relaxed);
      }
      return;
    }
  }
  std::fprintf(stderr, "Warning: Unknown debug option: \"%s\"\n", name);
}

void dbg_add_modes(const char* modes) {
  char buf[DBG_MODES_BUFFER];
  const size_t len = std::strlen(modes);
  if (len >= sizeof buf) {
    std::fprintf(stderr, "Warning: DBG is %zu characters long; only its first %zu are used\n", len,
                 sizeof buf - 1);
  }
  std::snprintf(buf, sizeof buf, "%s", modes);
  char* save = nullptr;
  for (char* piece = strtok_r(buf, ",", &save); piece != nullptr;
       piece = strtok_r(nullptr, ",", &save)) {
    dbg_add_mode(piece);
  }
}

void dbg_init() {
  // A given DBG value replaces the default rather than adding to it, so parsing starts from an
  // empty mask.
  dbg_modes.store(DBG_NONE, std::memory_order_relaxed);
  const char* value = std::getenv("DBG");
  if (value == nullptr) {
    dbg_modes.store(DBG_DEFAULT, std::memory_order_relaxed);
    return;
  }
  dbg_add_modes(value);
}

void dbg_help() {
  std::printf("Known dbg modes: ");
  for (const dbg_mode* m = dbg_nametab; m->d_name != nullptr; ++m) {
    std::printf("%s%s", m->d_name, m[1].d_name != nullptr ? ", " : "");
  }
  std::printf("\n");
}

int printOtherTime(char* buf, int len, int64_t ftime) {
  // One second is 4,000,000 ticks, so a tick is 250 ns, or 25 units of 10 ns. For 6,000,001 ticks
  // this gives 1 second and 2,000,001 * 25 = 50,000,025, printed as 0:0:1.50000025.
  int64_t seconds64 = ftime / 4000000;
  const int64_t secondBillionths = (ftime % 4000000) * 25;
  int seconds = static_cast<int>(seconds64);
  int minutes = seconds / 60;
  const int hours = minutes / 60;
  seconds %= 60;
  minutes %= 60;
  return std::snprintf(buf, static_cast<size_t>(len), "%i:%i:%i.%08i", hours, minutes, seconds,
                       static_cast<int>(secondBillionths));
}

int printTime(char* buf, int len) { return printOtherTime(buf, len, kes_state.kes_time); }

// Each call overwrites the same buffer, so text needed beyond the next call must be copied.
char* currentTime() {
  printTime(timeBuf, sizeof timeBuf);
  return timeBuf;
}
