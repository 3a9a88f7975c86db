// The multi-hop header at the start of a record's data, and the route update
// that travels in it. Fields are read and written byte by byte (little
// endian): the header starts at an odd offset of the record.
#pragma once

#include <cstdint>

#include "system/AM.h"

constexpr uint8_t MULTIHOP_HEADER_LENGTH = 7;
constexpr uint8_t MULTIHOP_PAYLOAD_LENGTH = 22;  // DATA_LENGTH - header

namespace multihop {

inline uint8_t* bytes(KES_MsgPtr m) { return reinterpret_cast<uint8_t*>(m->data); }
inline const uint8_t* bytes(const KES_Msg* m) { return reinterpret_cast<const uint8_t*>(m->data); }
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline uint16_t sourceaddr(const KES_Msg* m) { return get16(bytes(m) + 0); }
inline uint16_t originaddr(const KES_Msg* m) { return get16(bytes(m) + 2); }
inline int16_t seqno(const KES_Msg* m) { return static_cast<int16_t>(get16(bytes(m) + 4)); }
inline uint8_t hopcount(const KES_Msg* m) { return bytes(m)[6]; }
inline void set_sourceaddr(KES_MsgPtr m, uint16_t v) { put16(bytes(m) + 0, v); }
inline void set_originaddr(KES_MsgPtr m, uint16_t v) { put16(bytes(m) + 2, v); }
inline void set_seqno(KES_MsgPtr m, int16_t v) { put16(bytes(m) + 4, static_cast<uint16_t>(v)); }
inline void set_hopcount(KES_MsgPtr m, uint8_t v) { bytes(m)[6] = v; }
// The payload after the header (22 bytes).
inline uint8_t* payload(KES_MsgPtr m) { return bytes(m) + MULTIHOP_HEADER_LENGTH; }

// RoutePacket, in the payload: parent (2), estEntries (1), estList of
// (id 2, receiveEst 1).
constexpr int ROUTE_PACKET_HEADER = 3;
constexpr int ROUTE_EST_ENTRY = 3;
constexpr int ROUTE_MAX_EST_ENTRIES = (DATA_LENGTH - MULTIHOP_HEADER_LENGTH - ROUTE_PACKET_HEADER) / ROUTE_EST_ENTRY;
inline uint16_t route_parent(const KES_Msg* m) { return get16(bytes(m) + 7); }
inline uint8_t route_estEntries(const KES_Msg* m) { return bytes(m)[9]; }
inline uint16_t route_est_id(const KES_Msg* m, int i) { return get16(bytes(m) + 10 + 3 * i); }
inline uint8_t route_est_receiveEst(const KES_Msg* m, int i) { return bytes(m)[12 + 3 * i]; }
inline void set_route_parent(KES_MsgPtr m, uint16_t v) { put16(bytes(m) + 7, v); }
inline void set_route_estEntries(KES_MsgPtr m, uint8_t v) { bytes(m)[9] = v; }
inline void set_route_est(KES_MsgPtr m, int i, uint16_t id, uint8_t est) {
  put16(bytes(m) + 10 + 3 * i, id);
  bytes(m)[12 + 3 * i] = est;
}

}  // namespace multihop
