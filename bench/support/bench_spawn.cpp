/*
 * Starts a child program with posix_spawn, routing its standard output and error through file
 * actions set up before the call, and returns the child's pid without waiting for it.
 */
#include "bench_spawn.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace quenwick::bench {

pid_t spawnProgram(const char* program, std::vector<std::string> args, int stdoutFd,
                   bool quietErrors) {
    std::vector<char*> argv;
    // argv points into args, which this function holds by value, so the pointers stay valid
    // through the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quietErrors)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace quenwick::bench
