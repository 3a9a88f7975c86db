#include "platform/pc/radio/packet/lazy_channel_monitor.h"

void LazyChannelMonitor::init(int64_t now) {
  vars_->CM_waiting = -1;
  start_symbol_search(now);
}

void LazyChannelMonitor::start_symbol_search(int64_t now) {
  vars_->CM_state = ChannelMonC::IDLE_STATE;
  next_ = now + SAMPLE_RATE;
  running_ = true;
}

void LazyChannelMonitor::stop() {
  vars_->CM_state = ChannelMonC::DISABLED_STATE;
  running_ = false;
}

int64_t LazyChannelMonitor::skip_silent(int64_t n) {
  ChannelMonC::Vars& v = *vars_;
  if (v.CM_state == ChannelMonC::IDLE_STATE) {
    int64_t k = n;
    if (v.CM_waiting != -1) {
      // The (CM_waiting - 1)-th sample decides. A wait below 2 is never
      // armed (it would run down past -1): take such samples one by one.
      if (v.CM_waiting < 2) return 0;
      k = std::min<int64_t>(n, v.CM_waiting - 2);
      v.CM_waiting = static_cast<int16_t>(v.CM_waiting - k);
    }
    v.CM_search[0] = k >= 16 ? 0 : static_cast<uint16_t>(v.CM_search[0] << k);
    return k;
  }
  if (v.CM_state == ChannelMonC::START_SYMBOL_SEARCH) {
    // The CM_startSymBits-th sample ends the search; a count of 0 would
    // wrap around: one by one.
    if (v.CM_startSymBits == 0) return 0;
    const int64_t k = std::min<int64_t>(n, v.CM_startSymBits - 1);
    // The registers take the samples in turn, CM_lastBit's first, and keep
    // 9 bits.
    const int shifts[2] = {static_cast<int>((k + 1) / 2), static_cast<int>(k / 2)};
    for (int i = 0; i < 2; ++i) {
      uint16_t& r = v.CM_search[v.CM_lastBit ^ i];
      if (shifts[i] > 0) r = static_cast<uint16_t>((r << shifts[i]) & 0x1FF);
    }
    v.CM_lastBit = static_cast<uint8_t>(v.CM_lastBit ^ (k & 1));
    v.CM_startSymBits = static_cast<uint8_t>(v.CM_startSymBits - k);
    return k;
  }
  return n;  // any other state drops its samples
}

int LazyChannelMonitor::idle_quiet(uint64_t bits, int n) {
  ChannelMonC::Vars& v = *vars_;
  // The register's 16 bits followed by the n samples: after sample i it
  // holds bits n - i to n - i + 15.
  const uint64_t x = (static_cast<uint64_t>(v.CM_search[0]) << n) | bits;
  // Where the low 12 bits match the preamble pattern (x & 0x777) == 0x707.
  uint64_t match = x & (x >> 1) & (x >> 2) & ~(x >> 4) & ~(x >> 5) & ~(x >> 6) & (x >> 8) & (x >> 9) & (x >> 10);
  match &= (1ull << n) - 1;
  int stop = n + 1;  // the first sample that does something
  if (match != 0) stop = n - (63 - __builtin_clzll(match));
  if (v.CM_waiting != -1) {
    // The (CM_waiting - 1)-th sample decides; a wait below 2: one by one.
    if (v.CM_waiting < 2) return 0;
    stop = std::min(stop, v.CM_waiting - 1);
  }
  const int k = std::min(n, stop - 1);
  if (k == 0) return 0;
  v.CM_search[0] = static_cast<uint16_t>(x >> (n - k));
  if (v.CM_waiting != -1) v.CM_waiting = static_cast<int16_t>(v.CM_waiting - k);
  return k;
}

int LazyChannelMonitor::search_quiet(uint64_t bits, int n) {
  ChannelMonC::Vars& v = *vars_;
  // The CM_startSymBits-th sample ends the search; a count of 0 would wrap
  // around: one by one.
  if (v.CM_startSymBits == 0) return 0;
  auto heard = [&](int i) { return static_cast<uint32_t>((bits >> (n - 1 - i)) & 1); };
  // Sample i (from 0) goes to register CM_lastBit ^ (i & 1), which then
  // holds its last 9 samples; 0x135 is the start symbol.
  int stop = v.CM_startSymBits;  // the first sample that does something, from 1
  for (int reg = 0; reg < 2; ++reg) {
    uint32_t r = v.CM_search[v.CM_lastBit ^ reg];
    for (int i = reg; i < n && i + 1 < stop; i += 2) {
      r = ((r << 1) & 0x1FF) | heard(i);
      if (r == 0x135) {
        stop = i + 1;
        break;
      }
    }
  }
  const int k = std::min(n, stop - 1);
  for (int i = 0; i < k; ++i) {
    uint16_t& r = v.CM_search[v.CM_lastBit];
    r = static_cast<uint16_t>(((r << 1) & 0x1FF) | heard(i));
    v.CM_lastBit ^= 1;
  }
  v.CM_startSymBits = static_cast<uint8_t>(v.CM_startSymBits - k);
  return k;
}
