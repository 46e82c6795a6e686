#pragma once
// sorvane --export: converts .lls files to TXT, PDF, BMP or CSV without a window, with the same
// code the window's exports run.

namespace sorvane {

inline constexpr int kExportDone = 0;
inline constexpr int kExportFailed = 1;  ///< at least one file could not be converted
inline constexpr int kExportUsage = 2;

/// argv[1] is "--export". Messages and progress go to standard error.
int runExportMode(int argc, char** argv);

}  // namespace sorvane
