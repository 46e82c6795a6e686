#pragma once
// Window mode of the server: the Qt application, the main window, the start sequence and the
// event loop until the orderly shutdown. Returns the process exit code.

#include <string>

namespace quenwick {

int runWindow(int argc, char** argv, const std::string& home);

}  // namespace quenwick
