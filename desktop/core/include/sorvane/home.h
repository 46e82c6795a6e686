#pragma once
// Where the desktop program keeps config.ini and Files/, and the two keys of config.ini.

#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace sorvane {

struct HomeChoice {
    QString path;   ///< absolute, without trailing '/'; empty on failure
    QString error;  ///< why no home could be made ready
};

/// The home is, in this order: homeOption (--home), $SORVANE_HOME, the program directory when
/// it is writable, else $XDG_DATA_HOME/sorvane (~/.local/share/sorvane when unset). The chosen
/// folder and its Files/ are created; a folder that cannot be created is an error, never a
/// silent fall-back.
HomeChoice prepareHome(const QString& homeOption, const QString& programDirectory);

/// Section "Config" of home/config.ini.
QString configPath(const QString& home);
/// "Language": 0 English, 1 Chinese; absent or any other value gives 0.
int readLanguage(const QString& home);
/// "COM": the last serial port used, "COM1" when absent.
QString readSavedPort(const QString& home);
/// Writes "COM", keeping every other key of the file. False when the file cannot be written.
bool writeSavedPort(const QString& home, const QString& port);

/// Writes "COM" on a thread of its own, so that opening a port never waits for the disk (the
/// file is synced before it replaces the old one). Only the last port asked for is written;
/// nothing asked for is lost at destruction.
class SavedPortWriter {
public:
    SavedPortWriter();
    ~SavedPortWriter();
    SavedPortWriter(const SavedPortWriter&) = delete;
    SavedPortWriter& operator=(const SavedPortWriter&) = delete;

    void post(const QString& home, const QString& port);
    /// Waits until everything posted is written; false when the last write failed.
    bool flush();

private:
    void run();

    // Guards pending_, busy_, stop_ and lastOk_; never held while the file is written.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<std::pair<QString, QString>> pending_;
    bool busy_ = false;
    bool stop_ = false;
    bool lastOk_ = true;
    std::thread thread_;
};

}  // namespace sorvane
