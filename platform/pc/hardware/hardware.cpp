/*
 * Models the IO registers behind the pin operations and logs each operation in the hardware mode.
 * Setting a bit goes through register_for to one record shared by all motes, while clearing is
 * only logged. init_hardware changes the current node, so a caller that needs a particular node
 * must select it again afterwards.
 */
#include "platform/pc/hardware/hardware.h"

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"

KESH_pc_hardware_t KESH_pc_hardware;

namespace {

int8_t& register_for(int8_t port) {
  // Ports above 127 arrive as negative int8_t values; the cast restores them, so -56 is looked up
  // as 200. Unlisted ports, such as 57 and 69, share register_default.
  switch (static_cast<uint8_t>(port)) {
    case 0: return KESH_pc_hardware.status_register;
    case 52: return KESH_pc_hardware.register_A;
    case 55: return KESH_pc_hardware.register_B;
    case 64: return KESH_pc_hardware.register_C;
    case 67: return KESH_pc_hardware.register_D;
    case 112: return KESH_pc_hardware.register_E;
    default: return KESH_pc_hardware.register_default;
  }
}

}  // namespace

void init_hardware() {
  for (int i = 0; i < kes_state.num_nodes; ++i) {
    kes_set_current_node(i);
    KESH_pc_hardware.status_register = static_cast<int8_t>(0xFF);
  }
}

int8_t set_io_bit(int8_t port, int8_t bit) {
  int8_t& reg = register_for(port);
  dbg(DBG_HARD, "Set bit %i of port %u\n", bit, static_cast<unsigned>(static_cast<uint8_t>(port)));
  // The mask keeps the shift within the register: bit 9 sets bit 1.
  reg = static_cast<int8_t>(reg | (1 << (bit & 7)));
  return reg;
}

// The register keeps its bit: nothing reads the registers, and a clear has
// always been reported without changing them.
int8_t clear_io_bit(int8_t port, int8_t bit) {
  dbg(DBG_HARD, "Clear bit %i of port %u\n", bit, static_cast<unsigned>(static_cast<uint8_t>(port)));
  return -1;
}
