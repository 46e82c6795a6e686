#pragma once
// Shared pieces of the desktop window suites: a temporary home with config.ini, the shared
// kit's loggersim on a pseudo-terminal, and waiting on the event loop for something that arrives
// over the line.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <string>
#include <vector>

#include "simulator.h"
#include "sorvane/sorvane_app.h"

namespace sorvane::test {

/// Only a failing test waits this long.
inline constexpr int kWaitMs = 5000;

/// Runs the event loop until done() holds; false when the bound passed first.
inline bool spinUntil(const std::function<bool()>& done, int boundMs = kWaitMs) {
    QDeadlineTimer deadline(boundMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

/// A home folder with Files/ and, when asked, a config.ini.
struct TempHome {
    QTemporaryDir dir;
    TempHome() { QDir().mkpath(dir.path() + "/Files"); }
    QString path() const { return dir.path(); }
    void writeConfig(const QByteArray& text) const {
        QFile file(dir.path() + "/config.ini");
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(text);
    }
    QByteArray readConfig() const {
        QFile file(dir.path() + "/config.ini");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    /// An application object over this home.
    void fill(CSorvaneApp& app, int language) const {
        app.programDirectory = dir.path() + "/";
        app.language = language;
    }
};

/// loggersim serving one logger on a pty behind the symbolic link link().
class Simulator {
public:
    explicit Simulator(const QString& folder, const QStringList& options = {},
                       const QString& serialNumber = QStringLiteral("SV00000042"))
        : link_(folder + "/logger-tty") {
        std::vector<std::string> extra;
        for (const QString& option : options)
            extra.push_back(option.toStdString());
        sim_.startSerial(link_.toStdString(), {serialNumber.toStdString()}, extra);
    }
    bool ready() const { return sim_.ready(); }
    const QString& link() const { return link_; }

private:
    QString link_;
    testsupport::Simulator sim_;
};

/// The message box of that kind that the page shows, or null.
inline QMessageBox* shownBox(const QString& textStart) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box != nullptr && box->isVisible() && box->text().startsWith(textStart))
            return box;
    }
    return nullptr;
}

inline int visibleBoxCount() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible() ? 1 : 0;
    return n;
}

inline void closeBoxes() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
            box->done(QMessageBox::Ok);
    }
}

}  // namespace sorvane::test
