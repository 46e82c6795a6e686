#pragma once
// Where the desktop program keeps config.ini and Files/, and the two keys of config.ini.

#include <QString>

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

}  // namespace sorvane
