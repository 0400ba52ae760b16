// The update lock's wait, on a clock of the test's own (linked in place of the system's with
// --wrap=clock_gettime,--wrap=nanosleep) that each of the wait's sleeps moves on at once: a run
// waits a minute for another's update, as README and the manual page say, and no longer.
#include "update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace {

// The test's clock, when on: where it stands, in nanoseconds since it was set on, and what
// happens at each sleep.
bool test_clock_on = false;
long long test_clock_nanoseconds = 0;
void (*at_each_sleep)() = nullptr;

} // namespace

extern "C" {

int __real_clock_gettime(clockid_t clock, timespec *now);
int __real_nanosleep(const timespec *pause, timespec *left);

int __wrap_clock_gettime(clockid_t clock, timespec *now)
{
    if (!test_clock_on)
        return __real_clock_gettime(clock, now);
    now->tv_sec = 1000 + test_clock_nanoseconds / 1000000000;
    now->tv_nsec = test_clock_nanoseconds % 1000000000;
    return 0;
}

int __wrap_nanosleep(const timespec *pause, timespec *left)
{
    if (!test_clock_on)
        return __real_nanosleep(pause, left);
    test_clock_nanoseconds += pause->tv_sec * 1000000000LL + pause->tv_nsec;
    if (at_each_sleep)
        at_each_sleep();
    return 0;
}
}

namespace {

// Another run's hold on the lock file: its own open file, which flock sets apart from the
// waiting one's.
int holder = -1;

void let_go_after_59_9_seconds()
{
    if (test_clock_nanoseconds >= 59900000000LL && holder >= 0) {
        close(holder);
        holder = -1;
    }
}

class logoflash_update_lock : public testing::Test {
  protected:
    void SetUp() override
    {
        char name[] = "/tmp/logoflash-lock-XXXXXX";
        int made = mkstemp(name);
        ASSERT_GE(made, 0);
        path = name;
        close(made);
        holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
        waiting = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_GE(waiting, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        test_clock_nanoseconds = 0;
        test_clock_on = true;
    }

    void TearDown() override
    {
        test_clock_on = false;
        at_each_sleep = nullptr;
        if (holder >= 0)
            close(holder);
        holder = -1;
        close(waiting);
        unlink(path.c_str());
    }

    double waited_seconds() const
    {
        return static_cast<double>(test_clock_nanoseconds) / 1e9;
    }

    // Waits for the lock as a run does; whether it was taken, and what the run printed.
    std::pair<bool, std::string> wait_as_a_run()
    {
        testing::internal::CaptureStdout();
        bool taken = wait_for_lock(waiting);
        return {taken, testing::internal::GetCapturedStdout()};
    }

    std::string path;
    int waiting = -1;
};

TEST_F(logoflash_update_lock, wait_gives_up_after_a_minute)
{
    auto [taken, out] = wait_as_a_run();
    EXPECT_FALSE(taken);
    EXPECT_GE(waited_seconds(), 60.0);
    EXPECT_LT(waited_seconds(), 60.2);
    EXPECT_EQ(out, "Waiting for another logoflash run to finish\n"
                   "Another logoflash run is still running: try again later\n");
}

TEST_F(logoflash_update_lock, wait_takes_a_lock_let_go_just_before_the_minute)
{
    at_each_sleep = let_go_after_59_9_seconds;
    auto [taken, out] = wait_as_a_run();
    EXPECT_TRUE(taken);
    EXPECT_GE(waited_seconds(), 59.9);
    EXPECT_LT(waited_seconds(), 60.0);
    EXPECT_EQ(out, "Waiting for another logoflash run to finish\n");
}

TEST_F(logoflash_update_lock, free_lock_is_taken_without_waiting)
{
    close(holder);
    holder = -1;
    auto [taken, out] = wait_as_a_run();
    EXPECT_TRUE(taken);
    EXPECT_EQ(out, "");
    EXPECT_EQ(waited_seconds(), 0.0);
}

} // namespace
