// One update at a time: the lock on /run/logoflash.lock is taken before the conversion writes
// /run/bootlogo.bmp and held until the process ends, after the partition's flush, so that each
// run copies the logo it made itself.

#include "update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

// Seconds a run waits for another run's update before it gives up, as README and the manual
// page tell (tests/unit_lock_test.cpp holds the wait to them).
constexpr int lock_wait_seconds = 60;

double seconds_since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The descriptor is left open across exec on purpose: the tools inherit the lock, and a run
// killed while its mount or fsck.fat still works leaves the lock with them until they end.
bool take_update_lock()
{
    int lock = open("/run/logoflash.lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (lock < 0) {
        perror("Failed to open /run/logoflash.lock");
        return false;
    }
    return wait_for_lock(lock);
}

bool wait_for_lock(int lock)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool told = false;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            perror("Failed to lock /run/logoflash.lock");
            return false;
        }
        if (!told) {
            puts("Waiting for another logoflash run to finish");
            fflush(stdout);
            told = true;
        }
        if (seconds_since(start) >= lock_wait_seconds) {
            puts("Another logoflash run is still running: try again later");
            return false;
        }
        timespec pause{0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}
