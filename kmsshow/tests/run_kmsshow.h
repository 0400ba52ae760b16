// Runs kmsshow's main in this process against the fake device and collects what a user sees.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status; // as the shell sees it: main's result modulo 256
    std::string out;
    std::string err;
};

run_result run_kmsshow(const std::vector<std::string> &args);

// main itself, with its output left where it goes: for runs that end the process.
int call_kmsshow_main(const std::vector<std::string> &args);
