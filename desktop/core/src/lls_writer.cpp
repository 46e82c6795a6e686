#include "sorvane/lls_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>
#include <cstring>

#include "sorvane/loaded_log.h"
#include "sorvane/safe_name.h"

namespace sorvane {

namespace {

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// Creates one folder level; an existing folder is fine, anything else in its place is not.
bool makeFolder(const QString& path, int& error) {
    const QByteArray p = encoded(path);
    if (::mkdir(p.constData(), 0755) == 0)
        return true;
    error = errno;
    if (error != EEXIST)
        return false;
    struct stat st {};
    if (::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    error = ENOTDIR;
    return false;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes, int& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes to a regular file means no room is left.
        error = n < 0 ? errno : ENOSPC;
        return false;
    }
    return true;
}

// The serial number as a path component, made safe. Zero bytes that only pad the field at its
// end are left out; one inside the number is part of it, so it does not cut the name short.
QString serialComponent(std::string_view serialNumber) {
    const std::size_t end = serialNumber.find_last_not_of('\0');
    const std::string safe =
        safeFileName(serialNumber.substr(0, end == std::string_view::npos ? 0 : end + 1));
    return QString::fromUtf8(safe.data(), static_cast<qsizetype>(safe.size()));
}

}  // namespace

std::uint8_t llsHeaderByte(int loggerType, int recordFormat, bool fahrenheit) {
    return static_cast<std::uint8_t>(((loggerType & 7) << 4) | (recordFormat & 15) |
                                     (fahrenheit ? 0x80 : 0));
}

std::array<std::uint8_t, 33> llsHeaderBytes(const LlsHeader& header) {
    std::array<std::uint8_t, 33> head{};
    head[0] = llsHeaderByte(header.loggerType, header.recordFormat, header.fahrenheit);
    const QByteArray utf8Name = header.name.toUtf8();
    const auto name = encodeNameField(
        std::string_view(utf8Name.constData(), static_cast<std::size_t>(utf8Name.size())));
    std::copy(name.begin(), name.end(), head.begin() + 1);
    return head;
}

QString llsFolder(const QString& home, std::string_view serialNumber) {
    return home + QStringLiteral("/Files/") + serialComponent(serialNumber);
}

QString llsTimeSuffix(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "_%Y%m%d_%H%M%S", &local);
    return QString::fromLatin1(stamp);
}

QString llsBaseName(std::string_view serialNumber, std::time_t t) {
    return serialComponent(serialNumber) + llsTimeSuffix(t);
}

LlsFileWriter::~LlsFileWriter() {
    abandon();
}

bool LlsFileWriter::fail(const QString& path) {
    errorPath_ = path;
    return false;
}

bool LlsFileWriter::create(const QString& home, std::string_view serialNumber, std::time_t t,
                           const LlsHeader& header) {
    return createWithSuffix(home, serialNumber, llsTimeSuffix(t), llsHeaderBytes(header));
}

bool LlsFileWriter::createWithSuffix(const QString& home, std::string_view serialNumber,
                                     const QString& timeSuffix,
                                     const std::array<std::uint8_t, 33>& head) {
    abandon();
    path_.clear();
    errorPath_.clear();
    errorText_.clear();
    int error = 0;
    const QString files = home + QStringLiteral("/Files");
    if (!makeFolder(files, error)) {
        errorText_ = QString::fromLocal8Bit(std::strerror(error));
        return fail(files);
    }
    const QString folder = llsFolder(home, serialNumber);
    if (!makeFolder(folder, error)) {
        errorText_ = QString::fromLocal8Bit(std::strerror(error));
        return fail(folder);
    }
    const QString base = folder + QLatin1Char('/') + serialComponent(serialNumber) + timeSuffix;
    // Never empty an existing log: a name already taken gets the next free suffix.
    for (int n = 1; n < 1000; ++n) {
        const QString path =
            base + (n == 1 ? QString() : QStringLiteral("_%1").arg(n)) + QStringLiteral(".lls");
        const int fd =
            ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            errorText_ = QString::fromLocal8Bit(std::strerror(errno));
            return fail(path);
        }
        fd_ = fd;
        path_ = path;
        if (!writeAll(fd_, head, error)) {
            errorText_ = QString::fromLocal8Bit(std::strerror(error));
            // A stub shorter than its header would be listed as a log that never was one.
            discard();
            return fail(path);
        }
        return true;
    }
    errorText_ = QString::fromLocal8Bit(std::strerror(EEXIST));
    return fail(base + QStringLiteral(".lls"));
}

bool LlsFileWriter::append(std::span<const std::uint8_t> records) {
    if (fd_ < 0)
        return fail(path_);
    int error = 0;
    if (!writeAll(fd_, records, error)) {
        errorText_ = QString::fromLocal8Bit(std::strerror(error));
        return fail(path_);
    }
    return true;
}

bool LlsFileWriter::finish() {
    if (fd_ < 0)
        return fail(path_);
    const int fd = fd_;
    fd_ = -1;
    // Delayed allocation can still fail at the flush; only a clean flush and close count.
    const bool synced = ::fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS;
    const int syncError = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        errorText_ = QString::fromLocal8Bit(std::strerror(!synced ? syncError : errno));
        return fail(path_);
    }
    return true;
}

void LlsFileWriter::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void LlsFileWriter::discard() {
    abandon();
    if (!path_.isEmpty())
        ::unlink(encoded(path_).constData());
}

QString writeLlsFile(const QString& home, std::string_view serialNumber, std::time_t t,
                     const LlsHeader& header, std::span<const std::uint8_t> records,
                     QString* errorPath, QString* errorText) {
    LlsFileWriter writer;
    const bool ok =
        writer.create(home, serialNumber, t, header) && writer.append(records) && writer.finish();
    if (ok)
        return writer.path();
    // The caller still holds the records and may try again: no partial file is left behind.
    writer.discard();
    if (errorPath != nullptr)
        *errorPath = writer.errorPath();
    if (errorText != nullptr)
        *errorText = writer.errorText();
    return {};
}

}  // namespace sorvane
