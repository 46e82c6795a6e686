/*
 * Picks and prepares the program's home folder, and reads and writes the language and saved port
 * in its config.ini. The home comes from the first of these that gives a value: the option,
 * SORVANE_HOME, the program directory if writable, or the XDG data folder plus /sorvane. It is
 * accepted only if it can be created and holds a writable Files subfolder. SavedPortWriter writes
 * the port on its own thread. post keeps only the latest request, and flush waits until no request
 * is pending or in progress.
 */
#include "sorvane/home.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/ini_file.h"
#include "sorvane/bilingual.h"

namespace sorvane {

namespace {

QString environment(const char* name) {
    return qEnvironmentVariable(name);
}

bool writableFolder(const QString& path) {
    // Execute permission is checked along with write because creating entries in a folder needs
    // both.
    return !path.isEmpty() && ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

QString withoutTrailingSlash(QString path) {
    // A lone "/" keeps its slash: the loop stops at size 1.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

}  // namespace

HomeChoice prepareHome(const QString& homeOption, const QString& programDirectory) {
    QString chosen = homeOption;
    if (chosen.isEmpty())
        chosen = environment("SORVANE_HOME");
    if (chosen.isEmpty() && writableFolder(programDirectory))
        chosen = programDirectory;
    if (chosen.isEmpty()) {
        QString data = environment("XDG_DATA_HOME");
        // A relative XDG_DATA_HOME is to be ignored.
        if (data.isEmpty() || QDir::isRelativePath(data))
            data = QDir::homePath() + QStringLiteral("/.local/share");
        chosen = data + QStringLiteral("/sorvane");
    }
    HomeChoice choice;
    // Example: a relative "data/" becomes an absolute path under the current directory, without
    // the trailing slash.
    const QString path = withoutTrailingSlash(QDir::cleanPath(QDir(chosen).absolutePath()));
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir()) {
        choice.error = QStringLiteral("cannot create the home folder %1").arg(path);
        return choice;
    }
    const QString files = path + QStringLiteral("/Files");
    if (!QDir().mkpath(files) || !writableFolder(files)) {
        choice.error = QStringLiteral("cannot create a writable folder %1").arg(files);
        return choice;
    }
    choice.path = path;
    return choice;
}

QString configPath(const QString& home) {
    return home + QStringLiteral("/config.ini");
}

int readLanguage(const QString& home) {
    const auto ini = platform::IniFile::load(QFile::encodeName(configPath(home)).toStdString());
    const int language = ini.getInt("Config", "Language", 0);
    // Any stored value other than kChinese, including a missing one, gives kEnglish.
    return language == kChinese ? kChinese : kEnglish;
}

QString readSavedPort(const QString& home) {
    const auto ini = platform::IniFile::load(QFile::encodeName(configPath(home)).toStdString());
    // Falls back to "COM1" when the key is missing.
    return QString::fromStdString(ini.getString("Config", "COM", "COM1", 256));
}

bool writeSavedPort(const QString& home, const QString& port) {
    const std::string path = QFile::encodeName(configPath(home)).toStdString();
    auto ini = platform::IniFile::load(path);
    ini.setString("Config", "COM", port.toStdString());
    // The file is saved with mode 0644.
    return ini.save(path, 0644);
}

SavedPortWriter::SavedPortWriter() : thread_([this] { run(); }) {}

SavedPortWriter::~SavedPortWriter() {
    {
        std::lock_guard lock(mutex_);
        // stop_ is set under the lock so the worker cannot check its wait condition in between and
        // miss it.
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SavedPortWriter::post(const QString& home, const QString& port) {
    {
        std::lock_guard lock(mutex_);
        // A newer post replaces a pending unwritten one, so only the latest port is written.
        pending_.emplace(home, port);
    }
    wake_.notify_one();
}

bool SavedPortWriter::flush() {
    std::unique_lock lock(mutex_);
    // Returns the result of the last completed write.
    idle_.wait(lock, [this] { return !pending_ && !busy_; });
    return lastOk_;
}

void SavedPortWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || pending_.has_value(); });
        // On stop, a pending request is still written first; the thread exits only once nothing is
        // pending.
        if (!pending_)
            return;
        const auto [home, port] = std::move(*pending_);
        pending_.reset();
        busy_ = true;
        // The lock is released during the file write so post() and flush() are not blocked by disk
        // work.
        lock.unlock();
        const bool ok = writeSavedPort(home, port);
        lock.lock();
        busy_ = false;
        lastOk_ = ok;
        idle_.notify_all();
    }
}

}  // namespace sorvane
