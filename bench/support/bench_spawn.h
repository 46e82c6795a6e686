#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quenwick::bench {

/// Starts program with args (args[0] is the name it sees). Its standard output goes to
/// stdoutFd, or to /dev/null when that is -1; its standard error to /dev/null when quietErrors,
/// else to ours. The child's pid, or -1.
pid_t spawnProgram(const char* program, std::vector<std::string> args, int stdoutFd,
                   bool quietErrors);

}  // namespace quenwick::bench
