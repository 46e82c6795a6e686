#pragma once
// The texts of the Data Graphic tab in English (language 0) and Chinese (language 1); any other
// language value is taken as English.

#include <QString>

#include <array>

namespace sorvane::viewText {

/// The two tabs of the left panel (six leading spaces, like the main window's tabs).
QString fileListTab(int language);
QString dataListTab(int language);

/// Captions of the graph page's ten toolbar buttons, in toolbar order.
std::array<QString, 10> toolbarCaptions(int language);

QString pleaseOpenPort(int language);    ///< "Please open the serial port!"
QString deleteQuestion(int language);    ///< "Whether or not to delete?"
QString machineStarts(int language);     ///< "The machine starts recording!"
QString standby(int language);           ///< "Standby equipment!"
QString setIntervalFirst(int language);  ///< "Please set the real-time acquisition ..."
QString realTimeFileError(int language, const QString& path, const QString& reason);
QString journalUnavailable(int language, const QString& path, const QString& reason);
QString journalHeldElsewhere(int language);  ///< the reason when another run holds it
QString journalHoldsUnsaved(int language);   ///< the reason when it holds an unsaved run
/// Below realTimeFileError: the run is kept and Stop tries again.
QString realTimeFileKept(int language);
/// The journal failed during a run (shown once a run).
QString journalWriteFailed(int language, const QString& path, const QString& reason);
/// A real-time sample of another record format ended the run.
QString recordFormatChanged(int language);
/// A real-time sample of a format no file can state ended the run.
QString recordFormatUnsized(int language);
QString cannotOpenFile(int language, const QString& path, const QString& reason);
QString fileTooLarge(int language, const QString& path);

}  // namespace sorvane::viewText
