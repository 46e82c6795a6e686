#pragma once
// The meeting point of the desktop's window: language, home, the loaded log, the real-time
// state and the references through which the views find each other. One instance lives as long
// as the window.

#include <QObject>
#include <QString>

#include <cstddef>

#include "sorvane/loaded_log.h"
#include "sorvane/record_buffer.h"

namespace sorvane {

class CSorvaneDlg;
class CFileList;
class CDataList;
class CCoordinateGraphs;
class CGraphicDlg;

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
    /// The log being shown: a loaded file or the running real-time acquisition.
    LoadedLog loadedLog;
    /// The logger's refresh interval in seconds as the settings page last read it.
    QString refreshIntervalText;
    /// The real-time record buffer; the settings page's link owns it and sets this at start.
    RecordBuffer* recordBuffer = nullptr;

    // View references; each view stores itself here when it is set up.
    CSorvaneDlg* mainWindow = nullptr;
    CFileList* fileList = nullptr;
    CDataList* dataList = nullptr;
    CCoordinateGraphs* plot = nullptr;
    CGraphicDlg* graphPage = nullptr;

    /// Real-time acquisition running: the main window keeps the Data Graphic tab shown.
    int realTimeActive() const { return realTimeActive_; }
    void setRealTimeActive(int active) {
        if (active == realTimeActive_)
            return;
        realTimeActive_ = active;
        emit realTimeActiveChanged(active != 0);
    }

signals:
    void realTimeActiveChanged(bool active);

private:
    int realTimeActive_ = 0;
};

}  // namespace sorvane
