// The simulated hardware of the motes, as the simulator sets it up.
#pragma once

// Visits every simulated mote as the current node to reset its hardware;
// leaves the last mote current.
void init_hardware();
