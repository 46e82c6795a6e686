#include "sorvane/lls_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>
#include <cstring>

#include "protocol/text.h"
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

// The serial number as a path component: the text up to its first NUL, made safe.
QString serialComponent(std::string_view serialNumber) {
    const std::size_t nul = serialNumber.find('\0');
    const std::string safe = safeFileName(serialNumber.substr(0, nul));
    return QString::fromUtf8(safe.data(), static_cast<qsizetype>(safe.size()));
}

}  // namespace

std::uint8_t llsHeaderByte(int loggerType, int recordFormat, bool fahrenheit) {
    return static_cast<std::uint8_t>(((loggerType & 7) << 4) | (recordFormat & 15) |
                                     (fahrenheit ? 0x80 : 0));
}

std::array<std::uint8_t, 32> llsNameField(const QString& name) {
    std::array<std::uint8_t, 32> field{};
    const QByteArray utf8 = name.toUtf8();
    const std::string gbk = protocol::utf8ToGbk(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    std::size_t used = 0;
    for (std::size_t i = 0; i < gbk.size();) {
        // A lead byte (0x81..0xFE) starts a two-byte character, which is never cut in half.
        const auto lead = static_cast<std::uint8_t>(gbk[i]);
        const std::size_t length = (lead >= 0x81 && lead <= 0xFE && i + 1 < gbk.size()) ? 2 : 1;
        if (used + length > field.size())
            break;
        for (std::size_t k = 0; k < length; ++k)
            field[used++] = static_cast<std::uint8_t>(gbk[i + k]);
        i += length;
    }
    return field;
}

QString llsFolder(const QString& home, std::string_view serialNumber) {
    return home + QStringLiteral("/Files/") + serialComponent(serialNumber);
}

QString llsBaseName(std::string_view serialNumber, std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "_%Y%m%d_%H%M%S", &local);
    return serialComponent(serialNumber) + QString::fromLatin1(stamp);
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
    const QString base = folder + QLatin1Char('/') + llsBaseName(serialNumber, t);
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
        std::array<std::uint8_t, 33> head{};
        head[0] = llsHeaderByte(header.loggerType, header.recordFormat, header.fahrenheit);
        const auto name = llsNameField(header.name);
        std::copy(name.begin(), name.end(), head.begin() + 1);
        if (!writeAll(fd_, head, error)) {
            errorText_ = QString::fromLocal8Bit(std::strerror(error));
            abandon();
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

QString writeLlsFile(const QString& home, std::string_view serialNumber, std::time_t t,
                     const LlsHeader& header, std::span<const std::uint8_t> records,
                     QString* errorPath, QString* errorText) {
    LlsFileWriter writer;
    const bool ok =
        writer.create(home, serialNumber, t, header) && writer.append(records) && writer.finish();
    if (ok)
        return writer.path();
    if (errorPath != nullptr)
        *errorPath = writer.errorPath();
    if (errorText != nullptr)
        *errorText = writer.errorText();
    return {};
}

}  // namespace sorvane
