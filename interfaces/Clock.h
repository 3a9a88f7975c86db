// Clock: the one hardware timer of a mote, provided by HPLClock to TimerM.
//   setRate(interval, scale)  fire every interval + 1 steps of the scale
//   setInterval(value)        next firing when the counter reaches value + 1
//   readCounter()             steps since the last firing, modulo 256
//   getInterval()             the compare interval in force
//   fire()                    signalled at every tick
#pragma once
