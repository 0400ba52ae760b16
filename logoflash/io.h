// The low-level steps that both sides of logoflash use: root's run, and the image reader's child.
// write_whole is called in the child under its system-call filter (reader_filter.cpp), where it
// may make only the calls it makes now, write and pwrite64; open_to_read and read_first_line are
// called there before the filter is in; read_exactly only in root's run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// The updater's fatal stop: perror's line with the message, after every line printed before.
[[noreturn]] void pabort(const char *message);

// Reads one line of at most size - 1 characters into `line`, without its line feed.
// Returns false, leaving `line` empty, when the stream holds no more lines.
bool read_first_line(FILE *stream, char *line, size_t size);

// The file at `path` as a stream to read, not inherited by the tools; null when it cannot be
// opened.
FILE *open_to_read(const char *path);

// Reads the first line of the file at `path` into `line`; false when there is none.
bool read_file_line(const char *path, char *line, size_t size);

// Reads `size` bytes at `offset` into `buffer`; false when the file fails the read or ends
// before them.
bool read_exactly(int fd, void *buffer, size_t size, off_t offset);

// Writes all of `data`, at the descriptor's own position or, for an `offset` that is not
// negative, from there on.
bool write_whole(int fd, const void *data, size_t size, off_t offset = -1);
