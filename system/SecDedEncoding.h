// SecDedEncoding: every radio byte travels as three coded bytes, a check byte
// with five SEC-DED check bits and two balanced bytes that carry each data
// bit as the pair 01 or 10. The receiver corrects any single flipped data or
// check bit and detects two flipped bits.
//
// Half-duplex: encoding and decoding share one state, so an encode fails
// while a coded triple is half received. Both directions are table lookups.
#pragma once

#include <cstdint>

#include "system/kes.h"

namespace SecDedEncoding {

constexpr int8_t IDLE_STATE = 0;
constexpr int8_t DECODING_BYTE_3 = 1;
constexpr int8_t DECODING_BYTE_2 = 2;
constexpr int8_t DECODING_BYTE_1 = 3;
constexpr int8_t ENCODING_BYTE = 4;

struct Vars {
  int8_t data1;  // encoding: the byte; decoding: the first coded byte
  int8_t data2;
  int8_t data3;
  int8_t state;
};
extern Vars vars[KESNODES];

// The coder itself, without a mote's state or any output: the component runs
// these, and so can the simulator wherever it needs to know what a receiver
// makes of a coded byte.
struct CodedByte {
  uint8_t check, high, low;  // in the order they are sent
};
struct DecodedByte {
  uint8_t data;
  int8_t error;  // as for Code.decodeDone
};
CodedByte encode_byte(uint8_t d);
DecodedByte decode_byte(uint8_t check, uint8_t high, uint8_t low);

// Encodes `d` at once: Code.encodeDone is signalled with the check byte, the
// high byte and the low byte, in that order, before this returns SUCCESS.
// FAIL, with nothing encoded, unless the component is idle.
result_t Code_encode(int8_t d);
result_t Code_encode_flush();
// Takes one received coded byte; the third of a triple is decoded at once and
// Code.decodeDone signalled with the byte and the error: -1 delivered as
// received, 0 one data bit corrected, 1 uncorrectable (delivered anyway).
result_t Code_decode(int8_t d1);

// Where Code.encodeDone and Code.decodeDone go: the radio packet layer sets
// these when it joins the image. Until then they reach handlers that return
// SUCCESS.
extern result_t (*Code_encodeDone_wiring)(int8_t data);
extern result_t (*Code_decodeDone_wiring)(int8_t data, int8_t error);
result_t Code_encodeDone_default(int8_t data);
result_t Code_decodeDone_default(int8_t data, int8_t error);

}  // namespace SecDedEncoding
