// The program's own module compiled into a test program, the one way every test program gets
// it: main becomes kmsshow_main, and the including file reaches the private steps too. Exactly
// one file of each test program includes this.
#pragma once

#define main kmsshow_main
#include "../kmsshow.cpp"
#undef main
