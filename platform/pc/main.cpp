#include <unistd.h>

#include <cstdio>

#include "platform/pc/sim_main.h"

// The front-end threads run until the process ends; ending it with _exit
// after flushing keeps static destructors from running under their feet.
int main(int argc, char** argv) {
  const int status = sim_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
