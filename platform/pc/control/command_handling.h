// Commands from the front ends' command connections.
//
// Commands that change simulator-wide settings or ask questions are applied
// at once on the command thread; commands that act on a node (turn on, turn
// off, packet injection) and the interrupt marker become events in the queue
// at the time they carry and run on the main thread in that node's context.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pc/kernel/event_queue.h"
#include "platform/pc/frontend/GuiMsg.h"

// Largest payload kept of a command; the longest command record is 256 bytes.
constexpr size_t COMMAND_PAYLOAD_KEPT = 256;

// A node command (turn on, turn off, packet injection, interrupt marker)
// stamped later than COMMAND_TIME_HORIZON is refused: it is acknowledged, a
// DBG_SIM | DBG_ERROR line says so, and nothing is queued. The margin above
// the horizon is what keeps every later `time + duration` of the simulation
// within int64_t; command_handling.cpp gives the reasoning.
constexpr int64_t COMMAND_TIME_MARGIN = int64_t{1} << 62;  // ticks: about 36,500 simulated years
constexpr int64_t COMMAND_TIME_HORIZON = INT64_MAX - COMMAND_TIME_MARGIN;

// At most this many node commands wait in the queue at once (each holds about
// 430 bytes until it is handled: 28 MB at the limit). A command beyond it is
// refused the same way, with a line naming the limit.
constexpr int COMMAND_PENDING_LIMIT = 65536;

// Node commands queued and not yet handled (any thread).
int command_events_pending();

struct incoming_command_data_t {
  GuiMsg* msg;
  uint8_t* payLoad;  // COMMAND_PAYLOAD_KEPT bytes, zero beyond what was received
};

// Reads one whole command from a command client; 0 while the connection is
// usable, negative when it has ended (the descriptor is then closed). This
// is the reader the start-up hands to initializeSockets.
int readVarnelCommand(int clifd, int clidx);

// Applies or queues one command; returns 1 with `reply` filled when the
// command has a reply, else 0.
int processCommand(int clifd, int clidx, const GuiMsg& msg, const uint8_t* payLoad,
                   std::vector<uint8_t>& reply);

void event_command_in_create(event_t* event, GuiMsg* msg, uint8_t* payLoad);
void event_command_in_handle(event_t* event, KES_state* state);
void event_command_cleanup(event_t* event);
