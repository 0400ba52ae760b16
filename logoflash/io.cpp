// The low-level steps shared by root's run and the image reader's child: see io.h for which the
// child calls, and under which rights.

#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// abort does not flush standard output, so the progress lines a log file or pipe still holds in
// the buffer are written out first, keeping errno for the message.
void pabort(const char *message)
{
    int cause = errno;
    fflush(stdout);
    errno = cause;
    perror(message);
    abort();
}

bool read_first_line(FILE *stream, char *line, size_t size)
{
    if (!fgets(line, static_cast<int>(size), stream)) {
        line[0] = '\0';
        return false;
    }
    line[strcspn(line, "\n")] = '\0';
    return true;
}

FILE *open_to_read(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!file && fd >= 0)
        close(fd);
    return file;
}

bool read_file_line(const char *path, char *line, size_t size)
{
    FILE *file = open_to_read(path);
    if (!file) {
        line[0] = '\0';
        return false;
    }
    bool read = read_first_line(file, line, size);
    fclose(file);
    return read;
}

bool read_exactly(int fd, void *buffer, size_t size, off_t offset)
{
    auto *bytes = static_cast<unsigned char *>(buffer);
    for (size_t done = 0; done < size;) {
        ssize_t got = pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool write_whole(int fd, const void *data, size_t size, off_t offset)
{
    auto *at = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t put = offset < 0 ? write(fd, at, size) : pwrite(fd, at, size, offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        size -= static_cast<size_t>(put);
        if (offset >= 0)
            offset += put;
    }
    return true;
}
