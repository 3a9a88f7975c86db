#include "platform/pc/control/variable_resolution.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/Queue/QueuedSendM.h"
#include "platform/pc/kernel/event_queue.h"
#include "system/NodeImage.h"

namespace {

using Kind = NodeImage::VariableKind;

struct Variable {
  const char* name;
  const unsigned char* base;  // the component's array of per-mote records
  size_t stride;              // bytes of one per-mote record
  size_t offset;              // of the variable within the record
  size_t size;                // bytes of one element as the front end sees it
  Kind kind;
};

constexpr int kLocationShift = 20;
constexpr uint32_t kLocationMask = (1u << kLocationShift) - 1;
constexpr size_t kQueueEntryImage = 12;  // address 2, length, id, xmit_count, filler 3, reference 4

// The variables of the image's components, numbered in the order of its
// component list; made once, at the first look-up.
const std::vector<Variable>& variables() {
  static const std::vector<Variable> table = [] {
    std::vector<Variable> t;
    for (size_t c = 0; c < NodeImage::image.component_count; ++c) {
      const NodeImage::Component& comp = NodeImage::image.components[c];
      for (size_t i = 0; i < comp.variable_count; ++i) {
        const NodeImage::Variable& v = comp.variables[i];
        t.push_back({v.name, static_cast<const unsigned char*>(comp.records), comp.record_size, v.offset, v.size,
                     v.kind});
      }
    }
    return t;
  }();
  return table;
}

uint32_t location(size_t index, int mote, size_t byte) {
  return (static_cast<uint32_t>(index + 1) << kLocationShift) |
         static_cast<uint32_t>(static_cast<size_t>(mote) * variables()[index].size + byte);
}

const unsigned char* element_address(const Variable& v, int mote) {
  return v.base + v.stride * static_cast<size_t>(mote) + v.offset;
}

// The location of the byte `p` points to, when it lies in a plain variable
// of the table; 0 otherwise.
uint32_t location_of(const void* p) {
  if (p == nullptr) return 0;
  const auto* b = static_cast<const unsigned char*>(p);
  const std::vector<Variable>& table = variables();
  for (size_t i = 0; i < table.size(); ++i) {
    const Variable& v = table[i];
    if (v.kind != Kind::Plain || b < v.base + v.offset) continue;
    const size_t from_first = static_cast<size_t>(b - (v.base + v.offset));
    const size_t mote = from_first / v.stride;
    const size_t within = from_first % v.stride;
    if (mote < KESNODES && within < v.size) return location(i, static_cast<int>(mote), within);
  }
  return 0;
}

void put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T read_field(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The element image of `mote` as the front end sees it.
void element_image(const Variable& v, int mote, uint8_t* out) {
  const unsigned char* at = element_address(v, mote);
  switch (v.kind) {
    case Kind::Plain:
      std::memcpy(out, at, v.size);
      break;
    case Kind::MsgRef:
      put32(out, location_of(read_field<const void*>(at)));
      break;
    case Kind::MsgRefs:
      for (size_t i = 0; i < v.size / 4; ++i) put32(out + 4 * i, location_of(read_field<const void*>(at + i * sizeof(void*))));
      break;
    case Kind::EventRef: {
      const auto* e = read_field<const event_t*>(at);
      put32(out, e != nullptr ? e->serial + 1 : 0);
      break;
    }
    case Kind::QueueEntries:
      for (size_t i = 0; i < v.size / kQueueEntryImage; ++i) {
        const auto& entry = reinterpret_cast<const QueuedSendM::_msgq_entry*>(at)[i];
        uint8_t* o = out + i * kQueueEntryImage;
        o[0] = static_cast<uint8_t>(entry.address);
        o[1] = static_cast<uint8_t>(entry.address >> 8);
        o[2] = entry.length;
        o[3] = entry.id;
        o[4] = entry.xmit_count;
        o[5] = o[6] = o[7] = 0;
        put32(o + 8, location_of(entry.pMsg));
      }
      break;
  }
}

}  // namespace

int orlo_variable_resolve(int mote, const char* varname, uint32_t* addr, uint32_t* size) {
  if (mote < 0 || mote >= KESNODES) return -1;
  const std::vector<Variable>& table = variables();
  for (size_t i = 0; i < table.size(); ++i) {
    if (std::strcmp(table[i].name, varname) != 0) continue;
    *addr = location(i, mote, 0);
    *size = static_cast<uint32_t>(table[i].size);
    return 0;
  }
  return -1;
}

uint32_t orlo_variable_read(uint32_t addr, uint8_t length, uint8_t value[256]) {
  const uint32_t n = length == 0 ? 256 : length;
  const uint32_t index_plus_one = addr >> kLocationShift;
  const std::vector<Variable>& table = variables();
  if (index_plus_one == 0 || index_plus_one > table.size()) return 0;
  const Variable& v = table[index_plus_one - 1];
  const uint32_t rel = addr & kLocationMask;
  const size_t mote = rel / v.size;
  const size_t byte = rel % v.size;
  if (mote >= KESNODES) return 0;
  uint8_t image[1024];
  element_image(v, static_cast<int>(mote), image);
  const auto count = static_cast<uint32_t>(std::min<size_t>(n, v.size - byte));
  std::memcpy(value, image + byte, count);
  return count;
}

size_t orlo_variable_count() { return variables().size(); }
const char* orlo_variable_name(size_t index) {
  return index < variables().size() ? variables()[index].name : nullptr;
}
