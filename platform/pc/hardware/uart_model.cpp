/*
 * Models a serial send as an immediate copy for the front ends followed by a delayed completion.
 * KESH_uart_send publishes the record if that event is wanted, then queues an event holding the
 * pointer and the sender's node. When the queue runs it, event_uart_write_handle reports
 * completion to UARTNoCRCPacketM and gives the event back to the pool.
 */
#include "platform/pc/hardware/uart_model.h"

#include <cstring>

#include "platform/pc/kernel/dbg.h"
#include "platform/pc/frontend/external_comm.h"
#include "platform/pc/frontend/GuiMsg.h"
#include "platform/pc/kernel/kes_state.h"
#include "system/UARTNoCRCPacketM.h"

void KESH_uart_send(KES_MsgPtr msg) {
  const int node = kes_state.current_node;
  if (varnel_event_wanted(AM_UARTMSGSENTEVENT)) {
    UARTMsgSentEvent ev{};
    std::memcpy(&ev.message, msg, sizeof(KES_Msg));
    sendVarnelEvent(node, AM_UARTMSGSENTEVENT, kes_state.kes_time, &ev);
  }
  event_t* e = event_alloc();
  // The event keeps the pointer, not a copy of the record; a send at tick 5000 completes at 6600.
  event_uart_write_create(e, node, kes_state.kes_time + UART_SEND_DELAY, msg, SUCCESS);
  queue_insert_event(&kes_state.queue, e);
  if (dbg_active(DBG_UART)) {
    char timeVal[1024];
    printTime(timeVal, sizeof timeVal);
    dbg(DBG_UART, "Enqueueing uart_send_event at %s for mote %i", timeVal, node);
  }
}

void ORLO_uart_send_done(KES_MsgPtr fmsg, result_t fsuccess) {
  (void)UARTNoCRCPacketM::Send_sendDone(fmsg, fsuccess);
}

void event_uart_write_create(event_t* uevent, int mote, int64_t utime, KES_MsgPtr msg, result_t success) {
  auto* d = static_cast<uart_send_done_data_t*>(event_data_alloc(uevent, sizeof(uart_send_done_data_t)));
  dbg(DBG_MEM, "malloc uart send done data event.\n");
  d->msg = msg;
  d->success = success;
  uevent->mote = mote;
  uevent->time = utime;
  uevent->handle = event_uart_write_handle;
  uevent->cleanup = event_total_cleanup;
  uevent->pause = 0;
  // With force 0 the completion is dropped if the mote is off by then, and Send_sendDone is not
  // called for it.
  uevent->force = 0;
  uevent->release_on_discard = 1;  // no one else keeps a completion event
}

void event_uart_write_handle(event_t* uevent, KES_state* state) {
  (void)state;
  auto* d = static_cast<uart_send_done_data_t*>(uevent->data);
  ORLO_uart_send_done(d->msg, static_cast<result_t>(d->success));
  d->msg = nullptr;
  // The cleanup releases data and record, so neither uevent nor d may be used after it.
  event_cleanup(uevent);
  dbg(DBG_UART, "UART: packet transfer complete.\n");
}
