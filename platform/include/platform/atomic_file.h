#pragma once
// A file written under a temporary name beside its final path and renamed onto that path only
// when it is complete, so a failed or cancelled write never leaves a half-written file and never
// spoils the file it was to replace.

#include <cstdio>
#include <string>

namespace platform {

class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    /// Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    /// Creates the temporary file beside the final path. False (with error()) when the folder
    /// cannot take it.
    bool create();
    /// The temporary file as a buffered stream for writing (null before create()).
    std::FILE* stream();
    /// Closes the temporary file without renaming; a writer that fills it by name (a library
    /// that opens the file itself) calls this first.
    bool closeStream();
    /// Flushes, syncs and closes the temporary file and renames it onto the final path.
    bool commit();
    /// Drops the temporary file.
    void discard();

    const std::string& path() const { return path_; }
    const std::string& temporaryPath() const { return temp_; }
    /// The system's reason for the last failure.
    const std::string& error() const { return error_; }

private:
    bool fail(const char* what);

    std::string path_;
    std::string temp_;
    std::string error_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};

}  // namespace platform
