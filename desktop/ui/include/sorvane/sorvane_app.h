#pragma once
// What the desktop's window shares: language, home, the shown log's document and the refresh
// interval the settings page read. One instance lives as long as the window.

#include <QObject>
#include <QString>

#include <cstddef>

#include "sorvane/log_document.h"
#include "sorvane/record_buffer.h"

namespace sorvane {

class CSorvaneApp : public QObject {
    Q_OBJECT
public:
    /// Bytes of raw sample records a real-time run can collect.
    static constexpr std::size_t kRecordBufferSize = RecordBuffer::kCapacity;

    explicit CSorvaneApp(QObject* parent = nullptr) : QObject(parent) {}

    /// 0 English, 1 Chinese (read from config.ini at start; never written).
    int language = 0;
    /// The home folder with its trailing '/': config.ini and Files/ live here.
    QString programDirectory;
    /// The shown log and the views that observe it.
    LogDocument document;
    /// The log being shown: a loaded file or the running real-time acquisition.
    LoadedLog& loadedLog = document.log;
    /// The logger's refresh interval in seconds as the settings page last read it.
    QString refreshIntervalText;
    /// The real-time record buffer; the settings page's link owns it and sets this at start.
    RecordBuffer* recordBuffer = nullptr;
};

}  // namespace sorvane
