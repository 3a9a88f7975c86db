/*
 * Steps current_node from 0 to num_nodes - 1; with no motes it stays unchanged.
 */
#include "platform/pc/hardware.h"

#include "platform/pc/kes_state.h"

void init_hardware() {
  for (int i = 0; i < kes_state.num_nodes; ++i) kes_state.current_node = static_cast<int16_t>(i);
}
