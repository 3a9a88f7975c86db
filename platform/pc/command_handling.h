// Commands from the front ends' command connections.
//
// Commands that change simulator-wide settings or ask questions are applied
// at once on the command thread; commands that act on a node (turn on, turn
// off, packet injection) and the interrupt marker become events in the queue
// at the time they carry and run on the main thread in that node's context.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pc/event_queue.h"
#include "platform/pc/external_comm/GuiMsg.h"

// Largest payload kept of a command; the longest command record is 256 bytes.
constexpr size_t COMMAND_PAYLOAD_KEPT = 256;

struct incoming_command_data_t {
  GuiMsg* msg;
  uint8_t* payLoad;  // COMMAND_PAYLOAD_KEPT bytes, zero beyond what was received
};

// Applies or queues one command; returns 1 with `reply` filled when the
// command has a reply, else 0.
int processCommand(int clifd, int clidx, const GuiMsg& msg, const uint8_t* payLoad,
                   std::vector<uint8_t>& reply);

void event_command_in_create(event_t* event, GuiMsg* msg, uint8_t* payLoad);
void event_command_in_handle(event_t* event, KES_state* state);
void event_command_cleanup(event_t* event);
