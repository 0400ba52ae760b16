// The program's own module compiled into a test program: main becomes logoflash_main, and the
// including file reaches the private steps too. Exactly one file of each test program includes
// this.
#pragma once

#define main logoflash_main
#include "../logoflash.cpp"
#undef main
