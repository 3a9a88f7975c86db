// The radio's power lines that fall between the packet radio's events,
// noted when known and printed with their own tick once due.
#include "platform/pc/radio/packet/packet_radio_internal.h"

namespace PacketRadio {

// The radio's power changes that fall between the model's events, where the
// bit model's radio switches: a sender to receiving at its last bit, a
// receiver to sending one byte after its verdict. Each is noted when it
// becomes known and printed with its own tick once due: before any later
// power line of the mote (PowerStateM asks), at the model's next event for
// the mote, or at the end of the run. So a mote's lines stay in time order
// with no event of their own, and what the motes do is the same with or
// without -p.
void note_line(Mote& M, int64_t at, bool tx) {
  M.line_at = at;
  M.line_tx = tx;
}

void print_due_line(int m, int64_t upto) {
  Mote& M = motes[m];
  if (M.line_at > upto) return;
  const int64_t at = M.line_at;
  M.line_at = kNever;
  const int current = kes_state.current_node;
  kes_set_current_node(m);
  if (M.line_tx) {
    PowerStateM::PowerState_radioTxModeAt(at);
  } else {
    PowerStateM::PowerState_radioRxModeAt(at);
  }
  kes_set_current_node(current);
}

void due_lines(int mote, int64_t upto) {
  if (kes_state.radioModel != VARNEL_RADIO_MODEL_PACKET) return;
  if (mote >= 0) {
    if (mote < radio.num_motes) print_due_line(mote, upto);
    return;
  }
  for (int m = 0; m < radio.num_motes; ++m) print_due_line(m, upto);
}

}  // namespace PacketRadio
