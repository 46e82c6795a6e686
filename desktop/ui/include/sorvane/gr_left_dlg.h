#pragma once
// The left panel of the Data Graphic tab: the File List and Data List pages on two tabs. While
// real-time acquisition runs it stays on the Data List.

#include <QWidget>

#include "sorvane/log_document.h"

class QTabWidget;

namespace sorvane {

class CSorvaneApp;
class CFileList;
class CDataList;

class CGRleftDlg : public QWidget, private LogObserver {
    Q_OBJECT
public:
    explicit CGRleftDlg(CSorvaneApp& app, QWidget* parent = nullptr);
    ~CGRleftDlg() override;

    CFileList& fileList() { return *fileList_; }
    CDataList& dataList() { return *dataList_; }
    QTabWidget& tabs() { return *tabs_; }
    /// Brings the Data List forward (real-time start).
    void showDataList();

private:
    void onTabChanged(int index);
    void realTimeChanged(bool active) override {
        if (active)
            showDataList();
    }

    CSorvaneApp& app_;
    QTabWidget* tabs_;
    CFileList* fileList_;
    CDataList* dataList_;
};

}  // namespace sorvane
