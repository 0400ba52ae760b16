// The program's entry: the run sequence lives in the library (kmsshow.cpp), where the tests run
// it in their own process against a DRM device held in memory.
#include "kmsshow.h"

int main(int argc, char **argv)
{
    return kmsshow_main(argc, argv);
}
