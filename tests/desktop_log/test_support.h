#pragma once
// Crafted `.lls` files and a private temporary folder.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/samples.h"
#include "sorvane/loaded_log.h"

namespace desktop_log_test {

using Bytes = std::vector<std::uint8_t>;

/// 2016-11-04 19:27:05 plus `seconds` (no field wraps below 33 seconds... callers keep it small).
inline std::uint32_t stampAt(int minute, int second) {
    return protocol::packTime({2016, 11, 4, 19, minute, second});
}

struct Record {
    std::uint32_t stamp;
    std::array<std::int32_t, 4> tenths;
};

/// Header byte, the given name field bytes (padded with zeros to 32 unless longer data is
/// wanted), then the records in the given format.
inline Bytes llsFile(std::uint8_t header, const Bytes& nameField,
                     const std::vector<Record>& records) {
    Bytes out{header};
    Bytes name = nameField;
    name.resize(32, 0);
    out.insert(out.end(), name.begin(), name.end());
    const int format = header & 15;
    const int size = protocol::recordSize(format);
    for (const Record& r : records) {
        std::uint8_t buf[16];
        protocol::encodeSampleRecord({r.stamp, r.tenths}, format, std::span(buf, size));
        out.insert(out.end(), buf, buf + size);
    }
    return out;
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "desklog.XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::string path_;
};

inline Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace desktop_log_test
