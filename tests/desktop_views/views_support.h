#pragma once
// Shared pieces of the Data Graphic suites: .lls files made with the logger's own record
// encoder, and the application object over a temporary home.

#include <QFile>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

#include "protocol/samples.h"
#include "sorvane/loaded_log.h"

namespace sorvane::views_test {

/// One reading a minute from 2020-01-01 00:00:00 on.
inline std::uint32_t minuteStamp(int i) {
    return protocol::packTime({2020, 1, 1 + i / 1440, (i / 60) % 24, i % 60, 0});
}

/// A .lls file of n samples: CH1 = 20.0 + i/10, CH2 = 50.0 + (i % 7), CH3 = 10.0, CH4 = 40.0.
inline QByteArray llsBytes(int loggerType, int recordFormat, int n, bool fahrenheit = false,
                           const std::string& name = "Cold room") {
    QByteArray out;
    out.append(static_cast<char>(llsHeaderByte(loggerType, recordFormat, fahrenheit)));
    const auto field = encodeNameField(name);
    out.append(reinterpret_cast<const char*>(field.data()), static_cast<qsizetype>(field.size()));
    const int size = protocol::recordSize(recordFormat);
    for (int i = 0; i < n; ++i) {
        std::uint8_t record[16] = {};
        protocol::encodeSampleRecord({minuteStamp(i), {200 + i, 500 + (i % 7) * 10, 100, 400}},
                                     recordFormat, std::span(record, size));
        out.append(reinterpret_cast<const char*>(record), size);
    }
    return out;
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

}  // namespace sorvane::views_test
