/*
 * Fills one constant radio_model table with PacketRadio's functions.
 */
#include "platform/pc/radio/packet/packet_radio_model.h"

#include "platform/pc/radio/packet/packet_radio.h"

// Entries match radio_model's fields by position; the included header's extern gives this const
// external linkage.
const radio_model packet_radio_model = {
    "packet",
    VARNEL_RADIO_MODEL_PACKET,
    PacketRadio::init,
    PacketRadio::monitor_init,
    PacketRadio::monitor_start_symbol_search,
    PacketRadio::monitor_stop,
    PacketRadio::monitor_mac_delay,
    PacketRadio::mote_stopped,
    PacketRadio::report,
};
