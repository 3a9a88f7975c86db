// The EEPROM backing store: one file holds every mote's EEPROM region. It is
// the file named by -ef=, or an anonymous temporary file that has no name
// once created and disappears with the process. Failures are reported in the
// error mode and the run goes on without a store.
#pragma once

int createEEPROM(const char* file, int motes, int eempromBytes);
int namedEEPROM(const char* name, int fnumMotes, int eepromSize);
int anonymousEEPROM(int fnumMotes, int eepromSize);

// The store's descriptor, or -1 when none was created.
int eeprom_descriptor();
