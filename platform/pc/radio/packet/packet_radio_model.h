// The packet-level radio (packet_radio.h) as a radio model (radio_model.h).
#pragma once

#include "platform/pc/radio/radio_model.h"

extern const radio_model packet_radio_model;
