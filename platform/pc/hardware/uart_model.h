// The serial port of a mote. A record sent to it leaves as one serial-packet
// event to the front ends at once, and its send completes a fixed 1600 ticks
// later through an event in the queue.
#pragma once

#include <cstdint>

#include "platform/pc/kernel/event_queue.h"
#include "system/AM.h"
#include "system/kes.h"

constexpr int UART_SEND_DELAY = 1600;

struct uart_send_done_data_t {
  KES_MsgPtr msg;
  int32_t success;
};

void KESH_uart_send(KES_MsgPtr msg);
void ORLO_uart_send_done(KES_MsgPtr fmsg, result_t fsuccess);
void event_uart_write_create(event_t* uevent, int mote, int64_t utime, KES_MsgPtr msg, result_t success);
void event_uart_write_handle(event_t* uevent, KES_state* state);
