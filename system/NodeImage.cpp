// The node OS's side of the image interface: the image as Orlo runs it, and
// the fixed wiring of the radio stack under active messages.
#include "system/NodeImage.h"

#include <cstring>

#include "platform/pc/hardware/PowerStateM.h"
#include "platform/pc/kernel/Orlo.h"
#include "platform/pc/radio/KoruHighSpeedRadioM.h"
#include "platform/pc/radio/radio_model.h"
#include "system/AMPromiscuous.h"
#include "system/CrcFilter.h"

// The radio packet layer's completions go to active messages, its received
// records through the checksum filter.
result_t (*KoruHighSpeedRadioM::Radio_sendDone_wiring)(KES_MsgPtr, result_t) = AMPromiscuous::RadioSend_sendDone;
KES_MsgPtr (*KoruHighSpeedRadioM::Radio_receive_wiring)(KES_MsgPtr) = CrcFilter::LowerReceive_receive;

namespace NodeImage {

namespace {

// Calls the operation of every component in the fan-out, whatever each
// returns, and combines the results left to right.
result_t fan_out(result_t (*StdControl::*op)()) {
  result_t result = SUCCESS;
  bool first = true;
  for (size_t i = 0; i < image.start_up_count; ++i) {
    const result_t r = (image.start_up[i].*op)();
    result = first ? r : rcombine(result, r);
    first = false;
  }
  return result;
}

result_t image_init() { return fan_out(&StdControl::init); }
result_t image_start() { return fan_out(&StdControl::start); }
result_t image_stop() { return fan_out(&StdControl::stop); }

void image_stopped(int mote) {
  PowerStateM::PowerState_moteOff();
  radio_model_current().mote_stopped(mote);
}

}  // namespace

void reset(int mote) {
  for (size_t i = 0; i < image.component_count; ++i) {
    const Component& c = image.components[i];
    if (c.before_reset != nullptr) c.before_reset(mote);
    std::memset(static_cast<unsigned char*>(c.records) + c.record_size * static_cast<size_t>(mote), 0,
                c.record_size);
  }
}

const OrloImage orlo_image = {image_init,    image_start, image_stop, reset, image_stopped,
                              AMPromiscuous::RadioReceive_receive, AMPromiscuous::UARTReceive_receive};

}  // namespace NodeImage
