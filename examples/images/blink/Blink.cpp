// The wiring of the blink image: what the node OS calls (system/NodeImage.h).
#include "BlinkM.h"

#include <iterator>

#include "interfaces/Timer.h"
#include "system/AMPromiscuous.h"
#include "system/NodeComponents.h"
#include "system/TimerM.h"

namespace {

// Started by the top of the image, in this order.
const StdControl kStartUp[] = {
    {"BlinkM", BlinkM::StdControl_init, BlinkM::StdControl_start, BlinkM::StdControl_stop},
    {"TimerM", TimerM::StdControl_init, TimerM::StdControl_start, TimerM::StdControl_stop},
    {"AMPromiscuous", AMPromiscuous::Control_init, AMPromiscuous::Control_start, AMPromiscuous::Control_stop},
};

// BlinkM's records and the node OS's every image has.
const NodeImage::Component kComponents[] = {BlinkM::component, NODE_OS_COMPONENTS};

}  // namespace

NodeImage::Image NodeImage::image = {"blink", kStartUp, std::size(kStartUp), kComponents, std::size(kComponents),
                                     nullptr};

// Timer ids: BlinkM's, and the one active messages keeps for its activity.
result_t NodeImage::Timer_fired(uint8_t id) {
  switch (id) {
    case BLINK_TIMER: return BlinkM::Timer_fired();
    case TIMER_ID_AM_ACTIVITY: return AMPromiscuous::ActivityTimer_fired();
    default: return SUCCESS;
  }
}

KES_MsgPtr NodeImage::AM_receive(uint8_t type, KES_MsgPtr msg) {
  if (type == AM_BLINKMSG) return BlinkM::Receive_receive(msg);
  return msg;
}

result_t NodeImage::AM_sendDone(uint8_t type, KES_MsgPtr msg, result_t success) {
  if (type == AM_BLINKMSG) return BlinkM::Send_sendDone(msg, success);
  return SUCCESS;
}
