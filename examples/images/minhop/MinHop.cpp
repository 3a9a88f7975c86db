// The wiring of the minhop image: what the node OS calls (system/NodeImage.h).
#include <iterator>

#include "MinHopRouteM.h"
#include "SenseM.h"
#include "interfaces/Timer.h"
#include "sensorboards/korusb/PhotoTempM.h"
#include "system/AMPromiscuous.h"
#include "system/NodeComponents.h"
#include "system/TimerM.h"

namespace {

// Started by the top of the image, in this order.
const StdControl kStartUp[] = {
    {"SenseM", SenseM::StdControl_init, SenseM::StdControl_start, SenseM::StdControl_stop},
    {"MinHopRouteM", MinHopRouteM::StdControl_init, MinHopRouteM::StdControl_start, MinHopRouteM::StdControl_stop},
    {"PhotoTempM", PhotoTempM::PhotoStdControl_init, PhotoTempM::PhotoStdControl_start,
     PhotoTempM::PhotoStdControl_stop},
    {"TimerM", TimerM::StdControl_init, TimerM::StdControl_start, TimerM::StdControl_stop},
    {"AMPromiscuous", AMPromiscuous::Control_init, AMPromiscuous::Control_start, AMPromiscuous::Control_stop},
};

// The image's records, the sensor's, and the node OS's every image has.
const NodeImage::Component kComponents[] = {SenseM::component,         MinHopRouteM::component,
                                            NodeComponents::photo_temp, NodeComponents::adc,
                                            NODE_OS_COMPONENTS};

}  // namespace

NodeImage::Image NodeImage::image = {"minhop", kStartUp, std::size(kStartUp), kComponents, std::size(kComponents),
                                     nullptr};

// The light reading goes to the application.
PhotoTempM::dataReady_t PhotoTempM::ExternalPhotoADC_dataReady_wiring = SenseM::Light_ready;

// Timer ids: the readings, the light sensor's, active messages' activity,
// the beacon period.
result_t NodeImage::Timer_fired(uint8_t id) {
  switch (id) {
    case SENSE_TIMER: return SenseM::Timer_fired();
    case TIMER_ID_PHOTOTEMP: return PhotoTempM::PhotoTempTimer_fired();
    case TIMER_ID_AM_ACTIVITY: return AMPromiscuous::ActivityTimer_fired();
    case MINHOP_TIMER: return MinHopRouteM::Timer_fired();
    default: return SUCCESS;
  }
}

KES_MsgPtr NodeImage::AM_receive(uint8_t type, KES_MsgPtr msg) {
  switch (type) {
    case AM_MINHOPBEACON: return MinHopRouteM::Beacon_receive(msg);
    case AM_QUORLMSG: return MinHopRouteM::Reading_receive(msg);
    default: return msg;
  }
}

// Every send of the image goes through MinHopRouteM's queue.
result_t NodeImage::AM_sendDone(uint8_t type, KES_MsgPtr msg, result_t success) {
  (void)type;
  return MinHopRouteM::SendMsg_sendDone(msg, success);
}
