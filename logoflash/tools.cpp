// The tools logoflash starts. A tool that is missing half way through an update would leave the
// partition mounted or half changed, so each step's tools are looked for before the step begins.

#include "tools.h"

#include "io.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

// Whether `name` is an executable file in a folder of PATH, as the shell and posix_spawnp
// look for it. Looking is no failure: errno is left as it was for the perror lines after it.
static bool on_path(const char *name)
{
    int cause = errno;
    bool found = false;
    const char *path = getenv("PATH");
    std::string folders = path ? path : "/bin:/usr/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = std::min(folders.find(':', start), folders.size());
        std::string folder = folders.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat file {};
        found = stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
                access(candidate.c_str(), X_OK) == 0;
        start = found ? folders.size() + 1 : end + 1;
    }
    errno = cause;
    return found;
}

bool tools_present(std::initializer_list<tool> tools)
{
    for (const tool &needed : tools) {
        if (!on_path(needed.name)) {
            printf("%s not found: install %s\n", needed.name, needed.package);
            return false;
        }
    }
    return true;
}

// Standard output is flushed first, so that in a log the tool's lines follow the ones printed
// before.
int run_shell(const char *command)
{
    fflush(stdout);
    return system(command);
}

// Starts the tool argv[0], found on PATH, with `argv` and no shell in between: a device name
// reaches it as one argument whatever characters it holds. With out_fd or err_fd >= 0 the tool
// writes its standard output or error there. Returns the tool's process id, or -1 when it could
// not start.
static pid_t start_tool(const char *const argv[], int out_fd, int err_fd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    fflush(stdout);
    pid_t pid = -1;
    // posix_spawnp leaves the argument strings as they are; only its prototype is not const.
    int error =
        posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The wait status of a started tool, 0 for success; -1 for a tool that never started.
static int wait_tool(pid_t pid)
{
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return status;
}

int run_tool(const char *const argv[])
{
    return wait_tool(start_tool(argv, -1));
}

int run_tool_reading_line(const char *const argv[], char *line, size_t size)
{
    line[0] = '\0';
    int ends[2];
    // Close-on-exec keeps the tool from holding our end open; its dup onto 1 stays open.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = start_tool(argv, ends[1]);
    close(ends[1]);
    FILE *output = fdopen(ends[0], "r");
    if (output) {
        read_first_line(output, line, size);
        fclose(output);
    } else {
        close(ends[0]);
    }
    return wait_tool(pid);
}

int run_tool_quietly(const char *const argv[])
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int status = wait_tool(start_tool(argv, null, null));
    if (null >= 0)
        close(null);
    return status;
}
