/*
 * Defines the simulation state that other sources share through kes_state.h.
 */
#include "platform/pc/kes_state.h"

KES_state kes_state{};
uint16_t KES_LOCAL_ADDRESS = 1;
std::atomic<int64_t> kes_shared_time{0};
