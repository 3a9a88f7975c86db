#include "platform/pc/sim_main.h"

int main(int argc, char** argv) { return sim_main(argc, argv); }
