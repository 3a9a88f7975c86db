/*
 * Holds one fixed position per mote, drawn by simple_spatial_init and copied out on request. Until
 * that has run, every mote stands at 0, 0, 0.
 */
#include "platform/pc/hardware/spatial_model.h"

#include <cstdlib>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/sim_rand.h"
#include "system/kes.h"

namespace {
point3D points[KESNODES];
}  // namespace

spatial_model* create_simple_spatial_model() {
  // The table is static and shared by all callers, so it must not be deleted.
  static spatial_model model = {simple_spatial_init, simple_spatial_get_position};
  return &model;
}

void simple_spatial_init() {
  for (auto& p : points) {
    // The remainder keeps whole-number coordinates below 1000: a draw of 4321 gives 321.
    p.xCoordinate = static_cast<double>(sim_rand() % 1000);
    p.yCoordinate = static_cast<double>(sim_rand() % 1000);
    p.zCoordinate = static_cast<double>(sim_rand() % 1000);
  }
}

void simple_spatial_get_position(int moteID, int64_t ftime, point3D* point) {
  (void)ftime;
  // Checked before the array is indexed. The caller gets no failure result, only an untouched
  // point, so it should fill in a default beforehand.
  if (moteID < 0 || moteID >= KESNODES || point == nullptr) {
    dbg(DBG_ERROR, "SIM: no position for mote %i\n", moteID);
    return;
  }
  *point = points[moteID];
}
