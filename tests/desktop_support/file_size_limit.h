#pragma once
// A full disk on demand: while a FileSizeLimit lives, writes past its size in any file of this
// process fail as they would on a full disk.

#include <signal.h>
#include <sys/resource.h>

namespace desktoptest {

/// While it lives (or until lift()), writes past `bytes` in any file of this process fail as
/// they would on a full disk; SIGXFSZ is ignored so the write returns an error instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0)
            return;
        rlimit small = saved_;
        small.rlim_cur = bytes;
        active_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active() const { return active_; }
    void lift() {
        if (active_)
            ::setrlimit(RLIMIT_FSIZE, &saved_);
        active_ = false;
    }

private:
    rlimit saved_{};
    bool active_ = false;
};

}  // namespace desktoptest
