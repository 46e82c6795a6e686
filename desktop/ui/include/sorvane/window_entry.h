#pragma once
// The window mode of sorvane. The program's main calls it only when the sorvane_ui target is
// part of the build (SORVANE_HAVE_WINDOW).

namespace sorvane {

/// Runs the main window until it closes and returns the process exit code. argv may carry a
/// .lls file to show at start. QApplication is created inside.
int runWindow(int argc, char** argv);

}  // namespace sorvane
