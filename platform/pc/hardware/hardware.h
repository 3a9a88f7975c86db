// The simulated hardware of the motes as the simulator sets it up: the IO
// register model and the pin operations of the node image.
//
// Pin operations become a debug line in the hardware mode and an update of a
// small register model that nothing reads. The model is one record for all
// motes, not per-mote state.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/kernel/kes_state.h"

struct KESH_pc_hardware_t {
  int8_t status_register;
  int8_t register_A;
  int8_t register_B;
  int8_t register_C;
  int8_t register_D;
  int8_t register_E;
  int8_t register_default;
};
extern KESH_pc_hardware_t KESH_pc_hardware;

// Visits every simulated mote as the current node and sets the status
// register; leaves the last mote current.
void init_hardware();

int8_t set_io_bit(int8_t port, int8_t bit);
int8_t clear_io_bit(int8_t port, int8_t bit);

inline void KESH_SET_INT1_PIN() { set_io_bit(67, 1); }
inline void KESH_CLR_INT1_PIN() { clear_io_bit(67, 1); }
inline void KESH_MAKE_INT1_OUTPUT() { set_io_bit(69, 1); }
inline void KESH_MAKE_INT1_INPUT() { clear_io_bit(69, 1); }
inline void KESH_SET_INT2_PIN() { set_io_bit(67, 2); }
inline void KESH_CLR_INT2_PIN() { clear_io_bit(67, 2); }
inline void KESH_MAKE_INT2_OUTPUT() { set_io_bit(69, 2); }
inline void KESH_MAKE_INT2_INPUT() { clear_io_bit(69, 2); }
inline void KESH_CLR_RFM_TXD_PIN() { clear_io_bit(55, 3); }
inline void KESH_MAKE_RFM_TXD_INPUT() { clear_io_bit(57, 3); }
inline void KESH_SET_RFM_CTL0_PIN() { set_io_bit(67, 7); }
inline void KESH_CLR_RFM_CTL0_PIN() { clear_io_bit(67, 7); }
inline void KESH_SET_RFM_CTL1_PIN() { set_io_bit(67, 6); }
inline void KESH_SET_PW2_PIN() { set_io_bit(64, 2); }
inline void KESH_CLR_PW2_PIN() { clear_io_bit(64, 2); }
