// Spatial model: where each mote stands. The only model places every mote at
// a random point of a 1000 x 1000 x 1000 cube once, at start-up; positions do
// not move with time. Nothing in the simulation reads them yet.
#pragma once

#include <cstdint>

struct point3D {
  double xCoordinate;
  double yCoordinate;
  double zCoordinate;
};

struct spatial_model {
  void (*init)();
  void (*get_position)(int moteID, int64_t ftime, point3D* point);
};

spatial_model* create_simple_spatial_model();

// Draws three sim_rand() values per mote, x then y then z, for motes 0 to 999 in
// order. Runs before the simulation seed is set, so positions are the same
// in every run.
void simple_spatial_init();
// Copies the position of `moteID` into `point`; `ftime` is ignored. A mote
// number outside 0 to 999 leaves `point` unchanged.
void simple_spatial_get_position(int moteID, int64_t ftime, point3D* point);
