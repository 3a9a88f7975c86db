// NodeImage: the one interface through which a node image plugs into the
// node OS and the simulator.
//
// The node OS and the simulator know no application. Every image (the
// shipped sensing image in apps/quorl, the examples in examples/images)
// supplies, in its own sources:
//
//   - `NodeImage::image`: its name, the start-up fan-out (the components
//     started by the top of the image, in call order) and its component
//     list (each component's per-mote records, what a mote's reset clears,
//     and the variables the front ends read by name);
//   - `NodeImage::Timer_fired`: the timer table, TimerM's Timer.fired by id;
//   - `NodeImage::AM_receive` and `NodeImage::AM_sendDone`: the active-message
//     receive dispatch by type and the completion of a send.
//
// These are plain definitions, resolved when the image is linked: an image
// that leaves one out does not link, and the linker names the missing one
// ("undefined reference to `NodeImage::AM_receive(...)'"). The libraries of
// lib/ ask for their own signals the same way once an image uses them (see
// below).
//
// The node OS's own stack is fixed and needs no wiring: radio packet layer ->
// CrcFilter -> AMPromiscuous -> the image's AM_receive; the serial port ->
// AMPromiscuous. docs/node-images.md shows a whole image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interfaces/StdControl.h"
#include "system/AM.h"
#include "system/kes.h"

namespace NodeImage {

// How the front end sees a variable's element.
enum class VariableKind : uint8_t {
  Plain,        // the bytes as they are
  MsgRef,       // one reference to a record, shown as its location
  MsgRefs,      // an array of references to records
  EventRef,     // one reference to an event, shown as its number plus one
  QueueEntries  // QueuedSendM's entries, each holding a reference
};

// One variable of a component's per-mote record, read by name
// ("Component$field") by `lumetra var`, the page and Python.
struct Variable {
  const char* name;
  size_t offset;  // within the record
  size_t size;    // bytes of one element as the front end sees it
  VariableKind kind;
};

// One component of the image: the one registration that gives its per-mote
// reset, its record size and its variables' names.
struct Component {
  const char* component;
  void* records;       // array of KESNODES records
  size_t record_size;  // bytes of one record
  // Called before the records of a mote are cleared: releases what they
  // refer to (pending hardware events). May be null.
  void (*before_reset)(int mote);
  const Variable* variables;
  size_t variable_count;
};

struct Image {
  const char* name;
  // The StdControl fan-out of the top of the image, in call order.
  const StdControl* start_up;
  size_t start_up_count;
  // Every component with per-mote state, the node OS's it uses included
  // (system/NodeComponents.h registers those). Variables are numbered in
  // this order.
  const Component* components;
  size_t component_count;
  // Where `-sample=TICKS` goes: the image's sampling interval. Null when the
  // image samples nothing; the option is then refused.
  void (*set_sample_interval)(int ticks);
};

// ---- Supplied by every image ------------------------------------------------

// The image every mote runs. Not const so that tests can run a smaller
// start-up tree.
extern Image image;

// TimerM's Timer.fired for timer `id` (0 .. NUM_TIMERS-1); ids without a
// user return SUCCESS.
result_t Timer_fired(uint8_t id);

// A record of active-message type `type` received by the current mote;
// returns the record the layer below fills next (`msg` itself when the
// image keeps nothing).
KES_MsgPtr AM_receive(uint8_t type, KES_MsgPtr msg);

// The send of `msg` (type `type`) handed to AMPromiscuous is over.
result_t AM_sendDone(uint8_t type, KES_MsgPtr msg, result_t success);

// ---- Supplied by an image that uses the library named -----------------------

// lib/Queue/QueuedSendM: a queued send of type `id` is over.
result_t QueuedSend_sendDone(uint8_t id, KES_MsgPtr msg, result_t success);
// lib/Route/MultiHopEngineM: a multi-hop message of type `id` passes this
// mote (SUCCESS: forward it), and the send of one of this mote's is over.
result_t MultiHopEngine_intercept(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen);
result_t MultiHopEngine_sendDone(uint8_t id, KES_MsgPtr msg, result_t success);
// lib/Broadcast/BcastM: a flooded message of type `id` reached this mote.
KES_MsgPtr Bcast_receive(uint8_t id, KES_MsgPtr msg, void* payload, uint16_t payloadLen);
// sensorboards/korusb/PhotoTempM: an image that reads the light sensor
// defines `PhotoTempM::ExternalPhotoADC_dataReady_wiring`, the reading's
// user; without it, readings reach a default handler.

// ---- Provided by the node OS ------------------------------------------------

// The image's per-mote reset, in component order.
void reset(int mote);

}  // namespace NodeImage

// The image as the kernel's Orlo runs it (orlo_install_image): the fan-out,
// the reset, what a mote switched off does, and AMPromiscuous's receive
// entries.
struct OrloImage;
namespace NodeImage {
extern const OrloImage orlo_image;
}  // namespace NodeImage
