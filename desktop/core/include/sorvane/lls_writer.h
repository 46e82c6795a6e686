#pragma once
// Writing .lls log files: one header byte, a 32-byte name field in GBK, then the raw sample
// records. Every write is checked, so a full disk is reported instead of leaving a short file
// that looks complete.

#include <QString>

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

struct LlsHeader {
    int loggerType = 0;    ///< only its low three bits reach the file
    int recordFormat = 0;  ///< only its low four bits reach the file
    bool fahrenheit = false;
    QString name;  ///< the logger's name; stored in GBK by encodeNameField
};

/// Bits 0..3 the record format, 4..6 the logger type, 7 the temperature unit (1 = Fahrenheit).
std::uint8_t llsHeaderByte(int loggerType, int recordFormat, bool fahrenheit);

/// The header byte and the name field.
std::array<std::uint8_t, 33> llsHeaderBytes(const LlsHeader& header);

/// "Files/SN" under home, SN through safeFileName.
QString llsFolder(const QString& home, std::string_view serialNumber);
/// "_%Y%m%d_%H%M%S" of the local time t.
QString llsTimeSuffix(std::time_t t);
/// "SN_%Y%m%d_%H%M%S" of the local time t (no extension).
QString llsBaseName(std::string_view serialNumber, std::time_t t);

/// One .lls file being written. Nothing is ever overwritten: create() makes a new file, and a
/// name already taken (two files in the same second) gets the suffix "_2", "_3", ...
class LlsFileWriter {
public:
    LlsFileWriter() = default;
    ~LlsFileWriter();
    LlsFileWriter(const LlsFileWriter&) = delete;
    LlsFileWriter& operator=(const LlsFileWriter&) = delete;

    /// Creates Files/SN/ under home when needed, then a new file named by SN and t, and writes
    /// the 33 header bytes. On failure errorPath() names the folder or file that failed.
    bool create(const QString& home, std::string_view serialNumber, std::time_t t,
                const LlsHeader& header);
    /// The same with the name's time part ("_%Y%m%d_%H%M%S") and the 33 header bytes given.
    bool createWithSuffix(const QString& home, std::string_view serialNumber,
                          const QString& timeSuffix, const std::array<std::uint8_t, 33>& head);
    /// Appends raw records; false when they could not all be written.
    bool append(std::span<const std::uint8_t> records);
    /// Flushes and closes; false when the data could not be put on disk.
    bool finish();
    /// Closes without further checks (the partial file stays).
    void abandon();
    /// Closes and removes the file.
    void discard();

    bool isOpen() const { return fd_ >= 0; }
    const QString& path() const { return path_; }
    const QString& errorPath() const { return errorPath_; }
    /// The system's reason for the last failure.
    const QString& errorText() const { return errorText_; }

private:
    bool fail(const QString& path);
    int fd_ = -1;
    QString path_;
    QString errorPath_;
    QString errorText_;
};

/// The whole file in one go (the real-time writer): create, header, records, finish.
/// Returns the path, or an empty text with errorPath/errorText filled and no file left.
QString writeLlsFile(const QString& home, std::string_view serialNumber, std::time_t t,
                     const LlsHeader& header, std::span<const std::uint8_t> records,
                     QString* errorPath = nullptr, QString* errorText = nullptr);

}  // namespace sorvane
