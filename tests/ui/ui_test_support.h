/*
 * Shared helpers for the UI tests. TempHome creates a fresh temporary directory, points
 * XDG_CONFIG_HOME inside it and builds a ServerApp whose paths lie in that directory, so no test
 * touches real settings. CountingSound takes the place of event sounds and only counts calls.
 * writeFile and readFile handle plain file contents.
 */
#pragma once
// A ServerApp in a fresh temporary program directory, and a sound that only counts.

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <string>

#include "platform/event_sound.h"
#include "quenwick/server_app.h"
#include "quenwick/server_lifecycle.h"

namespace quenwick::test {

struct CountingSound final : platform::EventSound {
    int played = 0;
    int cancelled = 0;
    // Always reports success, so sound playback never fails.
    bool play(const std::string&) override {
        ++played;
        return true;
    }
    void cancel() override { ++cancelled; }
};

inline constexpr const char* kExecutable = "/opt/Quenwick/bin/quenwick";

/// Each test gets its own program directory and its own XDG config folder.
struct TempHome {
    QTemporaryDir dir;
    std::unique_ptr<ServerApp> app;

    TempHome() {
        QVERIFY(dir.isValid());
        // Set before the ServerApp is built, so anything it reads from the config home lands
        // inside the temporary directory.
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
        app = std::make_unique<ServerApp>(
            AppPaths::forDirectory(dir.path().toStdString(), kExecutable));
        prepareLogDirectory(app->paths);
    }
    QString path(const QString& relative) const { return dir.path() + "/" + relative; }
    QString settingsPath() const { return QString::fromStdString(app->paths.settingsPath); }
};

inline void writeFile(const QString& path, const QByteArray& content) {
    // Creates missing parent directories first, then truncates the file.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as empty, the same as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

}  // namespace quenwick::test
