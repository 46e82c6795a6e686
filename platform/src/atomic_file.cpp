/*
 * Replaces a file so that readers see either the old contents or the complete new ones. create()
 * makes a uniquely named temporary beside the target, gives it the target's permissions and opens
 * a buffered stream on it. The caller writes through stream() or by name, then commit() flushes,
 * syncs to disk and renames the temporary over the target. A failed commit(), or destruction
 * without a commit, removes the temporary and leaves the target as it was; the reason is kept in
 * error_.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace platform {

namespace {

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t currentUmask() {
    // /proc/self/status has a line such as "Umask:\t0022"; stoul in base 8 skips the tab, so that
    // reads as 022.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    // The usual default, used when the line is missing or the file cannot be read.
    return 022;
}

// A replaced file keeps its permissions; a new one gets what an ordinary create would give it.
mode_t modeFor(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    // For example, a umask of 022 gives 0666 & ~022 = 0644.
    return 0666 & ~currentUmask();
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {}

AtomicFile::~AtomicFile() {
    if (!committed_)
        discard();
}

bool AtomicFile::fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    return false;
}

bool AtomicFile::create() {
    discard();
    // mkstemp replaces the six X in place and creates the file exclusively; staying in the
    // target's folder keeps the later rename within one file system.
    std::string temp = path_ + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail("cannot create the file");
    // Recorded at once, so that discard() removes the file if a later step fails.
    temp_ = temp;
    if (::fchmod(fd, modeFor(path_)) != 0) {
        // close() may change errno, so the value is restored and fail() reports the real error.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("cannot set the file's permissions");
    }
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("cannot open the file");
    }
    // Large writes go out in few system calls.
    std::setvbuf(stream_, nullptr, _IOFBF, 1 << 20);
    return true;
}

std::FILE* AtomicFile::stream() {
    return stream_;
}

bool AtomicFile::closeStream() {
    if (stream_ == nullptr)
        return true;
    const bool ok = std::fclose(stream_) == 0;
    stream_ = nullptr;
    // fclose flushes the buffer, so a write error that was only buffered shows up here; the stream
    // is gone either way.
    return ok ? true : fail("cannot write the file");
}

bool AtomicFile::commit() {
    if (temp_.empty()) {
        error_ = "the file was not created";
        return false;
    }
    if (stream_ != nullptr) {
        // ferror catches an earlier write that failed while its data was still buffered.
        if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) {
            fail("cannot write the file");
            discard();
            return false;
        }
        // The data reaches the disk before the rename, so a crash cannot leave the target name on
        // contents that were never written.
        if (::fsync(::fileno(stream_)) != 0) {
            fail("cannot write the file");
            discard();
            return false;
        }
        if (!closeStream()) {
            discard();
            return false;
        }
    } else {
        // Written by name: sync what the writer left there.
        const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!synced) {
            fail("cannot write the file");
            discard();
            return false;
        }
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        fail("cannot replace the file");
        discard();
        return false;
    }
    // Cleared so that neither discard() nor the destructor unlinks what is now the target.
    temp_.clear();
    committed_ = true;
    return true;
}

void AtomicFile::discard() {
    if (stream_ != nullptr) {
        // The result is ignored because the file is being thrown away.
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace platform
