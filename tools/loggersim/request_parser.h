#pragma once
// Cuts validated request frames out of the byte stream a logger hears on its line.

#include <cstdint>
#include <vector>

#include "logger_model.h"

namespace loggersim {

/// Fed byte by byte. Noise, unknown codes and frames with a bad checksum or trailer are skipped
/// one byte at a time, so a good request that follows garbage is still found.
class RequestParser {
public:
    /// The requests this byte completed: usually none or one, more only when a rejected frame
    /// hid complete requests behind its first byte.
    std::vector<Request> feed(std::uint8_t byte);
    /// Bytes held while a request is being assembled.
    std::size_t held() const { return buffer_.size(); }
    /// Requests dropped because their checksum or trailer was wrong.
    int rejected() const { return rejected_; }

private:
    void dropFirst();

    std::vector<std::uint8_t> buffer_;
    int rejected_ = 0;
};

}  // namespace loggersim
