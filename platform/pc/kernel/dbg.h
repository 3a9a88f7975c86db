// Debug output: every diagnostic of the simulator and of the node code.
//
// `dbg` and `dbg_clear` are macros so that an inactive message costs one AND
// of two 64-bit values and evaluates none of its arguments. A shown message
// goes to standard output (unless -nodbgout) and, when its mode does not
// include DBG_SIM, to the connected front ends. Only messages printed on the
// main thread reach the front ends: those of the front-end threads (command
// and event accept thread) use DBG_SIM, and are kept from the publisher
// whatever their mode.
//
// The mask is one atomic value: the front end's command thread replaces it
// while the main thread reads it.
#pragma once

#include <atomic>
#include <cstdint>

#include "types/dbg_modes.h"

extern std::atomic<KES_dbg_mode> dbg_modes;
extern bool dbg_suppress_stdout;

inline bool dbg_active(KES_dbg_mode mode) {
  return (dbg_modes.load(std::memory_order_relaxed) & mode) != 0;
}

void dbg_print(KES_dbg_mode mode, const char* format, ...) __attribute__((format(printf, 2, 3)));
void dbg_clear_print(KES_dbg_mode mode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#define dbg(mode, ...)                                   \
  do {                                                   \
    if (dbg_active(mode)) dbg_print((mode), __VA_ARGS__); \
  } while (0)
#define dbg_clear(mode, ...)                                   \
  do {                                                         \
    if (dbg_active(mode)) dbg_clear_print((mode), __VA_ARGS__); \
  } while (0)

// Where shown messages of other modes than DBG_SIM go besides standard
// output: the front-end event publisher installs itself here. `wanted` tells
// whether anyone would receive a message now; only then is it formatted and
// handed to `send`, cut to 511 characters. A dbg_clear message, which goes
// on with the line of the one before it, is handed to `send_continued`
// instead when there is one.
struct dbg_frontend_t {
  bool (*wanted)();
  void (*send)(const char* text);
  void (*send_continued)(const char* text) = nullptr;
};
extern std::atomic<const dbg_frontend_t*> dbg_frontend;

// Longest DBG value that is read; longer values are cut (with a warning).
constexpr int DBG_MODES_BUFFER = 256;

void dbg_init();
void dbg_add_modes(const char* modes);
void dbg_add_mode(const char* name);
void dbg_help();
void dbg_set(KES_dbg_mode modes);


// Simulation time as "%i:%i:%i.%08i" (hours, minutes, seconds, 10 ns units).
int printOtherTime(char* buf, int len, int64_t ftime);
int printTime(char* buf, int len);
// Text of the current time in a process-wide buffer; main thread only.
char* currentTime();
