// Reading any component variable of any mote by name, for the front end.
//
// A location is an unsigned 32-bit number: the variable's place in the table
// (plus one) in the top 12 bits, and the byte within the variable's array of
// per-mote elements in the low 20, so consecutive bytes of an element have
// consecutive locations. Elements are read as their in-memory image, except
// that a reference to a record is shown as the location of that record (0
// when it names none or a record outside the table) and a reference to an
// event as the event record's number plus one (0: none), 4 bytes each.
//
// Reads run on the command thread while the simulation goes on, without a
// lock: a value being changed at that moment may be read half old, half new.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 and the location and size of `mote`'s element when `varname` names a
// variable of the table; -1 otherwise.
int orlo_variable_resolve(int mote, const char* varname, uint32_t* addr, uint32_t* size);

// Copies up to `length` bytes (0 means 256) from location `addr` into
// `value`, never past the end of the element the location lies in; returns
// the number of bytes copied (0 for a location that names no variable).
uint32_t orlo_variable_read(uint32_t addr, uint8_t length, uint8_t value[256]);

// The table, for tests.
size_t orlo_variable_count();
const char* orlo_variable_name(size_t index);
