// The tools logoflash starts: each found on PATH, started without a shell (but for the fixed
// commands of run_shell) and waited for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>

// A tool the run starts, and the package that brings it onto a board that lacks it.
struct tool {
    const char *name;
    const char *package;
};

// Names the first of `tools` that is not there, with its package; true when all are.
bool tools_present(std::initializer_list<tool> tools);

// Runs the tool argv[0] with `argv` and waits for it: its wait status, 0 for success, -1 for a
// tool that never started.
int run_tool(const char *const argv[]);

// As run_tool, keeping the first line of the tool's standard output in `line`.
int run_tool_reading_line(const char *const argv[], char *line, size_t size);

// As run_tool, with the tool's messages discarded: only its status counts.
int run_tool_quietly(const char *const argv[]);

// Runs one of the fixed commands through the shell and waits for it; 0 for success.
int run_shell(const char *command);
