/*
 * Defines the global simulation state; each thread starts with its own kes_on_helper_thread false.
 */
#include "platform/pc/kernel/kes_state.h"

KES_state kes_state{};
uint16_t KES_LOCAL_ADDRESS = 1;
std::atomic<int64_t> kes_shared_time{0};
std::atomic<int16_t> kes_shared_node{0};
constinit thread_local bool kes_on_helper_thread = false;
std::atomic<uint32_t> kes_attention{0};

