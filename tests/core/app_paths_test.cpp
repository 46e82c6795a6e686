// Where the server finds its home, settings, log folder and warning sound.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quenwick/server_app.h"

namespace {

// The home "/opt/qw/" is expected back as "/opt/qw", so each derived file joins it with a single
// slash. resolveProgramPath is expected to turn backslashes into slashes and put the home in front
// of a relative path, as in "..\ZUDEzodir\WWW\PDF" becoming "/opt/qw/../ZUDEzodir/WWW/PDF". An
// absolute path comes back unchanged.
TEST(AppPathsTest, FilesLiveInTheProgramDirectory) {
    const quenwick::AppPaths paths =
        quenwick::AppPaths::forDirectory("/opt/qw/", "/opt/qw/quenwick");
    EXPECT_EQ(paths.directory, "/opt/qw");
    EXPECT_EQ(paths.executablePath, "/opt/qw/quenwick");
    EXPECT_EQ(paths.settingsPath, "/opt/qw/Quenwick.ini");
    EXPECT_EQ(paths.logDirectory, "/opt/qw/Log");
    EXPECT_EQ(paths.warningSoundPath, "/opt/qw/warning.wav");

    EXPECT_EQ(quenwick::resolveProgramPath(paths, "..\\ZUDEzodir\\WWW\\PDF"),
              "/opt/qw/../ZUDEzodir/WWW/PDF");
    EXPECT_EQ(quenwick::resolveProgramPath(paths, "/srv/pdf"), "/srv/pdf");
}

// /usr/bin counts as a system program folder with or without a trailing slash, and folders
// elsewhere do not. userDataDirectory appends "quenwick" to an absolute XDG_DATA_HOME. It falls
// back to HOME plus .local/share/quenwick, and gives an empty string when neither is usable.
TEST(AppPathsTest, AnInstalledProgramKeepsItsFilesInTheUsersDataFolder) {
    using quenwick::AppPaths;
    EXPECT_TRUE(AppPaths::isSystemProgramFolder("/usr/bin"));
    EXPECT_TRUE(AppPaths::isSystemProgramFolder("/usr/local/bin/"));
    EXPECT_FALSE(AppPaths::isSystemProgramFolder("/opt/quenwick"));
    EXPECT_FALSE(AppPaths::isSystemProgramFolder("/home/ann/build/server/app"));

    EXPECT_EQ(AppPaths::userDataDirectory("/home/ann/.data/", "/home/ann"),
              "/home/ann/.data/quenwick");
    EXPECT_EQ(AppPaths::userDataDirectory(nullptr, "/home/ann"), "/home/ann/.local/share/quenwick");
    // A relative XDG_DATA_HOME is invalid and ignored.
    EXPECT_EQ(AppPaths::userDataDirectory("data", "/home/ann"), "/home/ann/.local/share/quenwick");
    EXPECT_EQ(AppPaths::userDataDirectory(nullptr, nullptr), "");
}

// Builds an installed layout in a temp folder named after the pid, so parallel runs stay apart:
// the program in bin, a shared warning sound in share/quenwick and an empty home. The shared sound
// serves until the home holds its own warning.wav.
TEST(AppPathsTest, TheSharedWarningSoundServesWhenTheHomeHasNone) {
    const auto root =
        std::filesystem::temp_directory_path() / ("qw-installed-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "share/quenwick");
    std::filesystem::create_directories(root / "home");
    std::ofstream(root / "share/quenwick/warning.wav") << "RIFF";
    const std::string exe = (root / "bin/quenwick").string();
    const std::string home = (root / "home").string();

    EXPECT_EQ(quenwick::AppPaths::forDirectory(home, exe).warningSoundPath,
              (root / "share/quenwick/warning.wav").string());
    std::ofstream(root / "home/warning.wav") << "RIFF";
    EXPECT_EQ(quenwick::AppPaths::forDirectory(home, exe).warningSoundPath, home + "/warning.wav");
    // EXPECT failures do not return early, so this cleanup still runs after a mismatch above.
    std::filesystem::remove_all(root);
}

TEST(AppPathsTest, HomeOptionBeatsEnvironmentBeatsExecutable) {
    char exe[4096];
    // readlink does not add a terminating null, so the string is built from the returned length n.
    // The buffer size minus one leaves room.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string executable(exe, static_cast<std::size_t>(n));
    // The executable's folder is everything before its last slash, so "/tmp/b/core_test" gives
    // "/tmp/b".
    const std::string exeDir = executable.substr(0, executable.rfind('/'));

    // The value is copied into a string because a later setenv may overwrite the memory getenv
    // returned. The original setting is restored at the end.
    const char* saved = std::getenv("QUENWICK_HOME");
    const std::string savedValue = saved ? saved : "";
    ::unsetenv("QUENWICK_HOME");
    EXPECT_EQ(quenwick::AppPaths::locate("").directory, exeDir);
    EXPECT_EQ(quenwick::AppPaths::locate("").executablePath, executable);
    ::setenv("QUENWICK_HOME", "/var/lib/qw-env", 1);
    EXPECT_EQ(quenwick::AppPaths::locate("").directory, "/var/lib/qw-env");
    EXPECT_EQ(quenwick::AppPaths::locate("/var/lib/qw-opt/").settingsPath,
              "/var/lib/qw-opt/Quenwick.ini");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A relative --home value is resolved against the working directory, so "rel" becomes the cwd
    // plus "/rel".
    EXPECT_EQ(quenwick::AppPaths::locate("rel").directory, std::string(cwd) + "/rel");
    if (saved)
        ::setenv("QUENWICK_HOME", savedValue.c_str(), 1);
    else
        ::unsetenv("QUENWICK_HOME");
}

}  // namespace
