/*
 * Gives each test its own temporary folder, made by mkdtemp from a unique pattern and deleted with
 * its contents on destruction. It also offers helpers that read and write whole files byte for
 * byte, list a folder's entry names and report a file's permission bits.
 */
#pragma once
// A private folder per test, removed afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace coretest {

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quenwick-core-XXXXXX").string();
        // If mkdtemp fails, path_ stays empty and the destructor skips removal.
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder sets ec and gives an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

inline unsigned fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // Returns only the permission, setuid, setgid and sticky bits, for example 0644, or 0 when
    // stat fails.
    return st.st_mode & 07777;
}

}  // namespace coretest
