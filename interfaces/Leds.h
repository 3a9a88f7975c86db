// Leds: the three LEDs of a mote (red, green, yellow). Only the operations
// the node image uses exist.
#pragma once

#include <cstdint>

constexpr uint8_t RED_BIT = 1;
constexpr uint8_t GREEN_BIT = 2;
constexpr uint8_t YELLOW_BIT = 4;
