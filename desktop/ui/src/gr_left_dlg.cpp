#include "sorvane/gr_left_dlg.h"

#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "sorvane/data_list.h"
#include "sorvane/file_list.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/view_texts.h"

namespace sorvane {

namespace {

// Tabs at least 150 pixels wide and 30 high, like the main window's.
class PanelTabBar : public QTabBar {
public:
    using QTabBar::QTabBar;

protected:
    QSize tabSizeHint(int index) const override {
        const QSize hint = QTabBar::tabSizeHint(index);
        return {std::max(hint.width(), 150), 30};
    }
};

class PanelTabWidget : public QTabWidget {
public:
    explicit PanelTabWidget(QWidget* parent) : QTabWidget(parent) {
        setTabBar(new PanelTabBar(this));
    }
};

}  // namespace

CGRleftDlg::CGRleftDlg(CSorvaneApp& app, QWidget* parent)
    : QWidget(parent),
      app_(app),
      tabs_(new PanelTabWidget(this)),
      fileList_(new CFileList(app)),
      dataList_(new CDataList(app)) {
    setObjectName(QStringLiteral("leftPanel"));
    tabs_->setObjectName(QStringLiteral("leftTabs"));
    tabs_->addTab(fileList_, viewText::fileListTab(app_.language));
    tabs_->addTab(dataList_, viewText::dataListTab(app_.language));
    tabs_->setCurrentIndex(0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 0, 0, 0);
    layout->addWidget(tabs_);
    connect(tabs_, &QTabWidget::currentChanged, this, &CGRleftDlg::onTabChanged);
    connect(&app_, &CSorvaneApp::realTimeActiveChanged, this, [this](bool active) {
        if (active)
            showDataList();
    });
}

void CGRleftDlg::showDataList() {
    tabs_->setCurrentIndex(1);
}

void CGRleftDlg::onTabChanged(int index) {
    // The table follows the arriving samples; the tree stays out of reach until Stop.
    if (app_.realTimeActive() != 0 && index != 1)
        tabs_->setCurrentIndex(1);
}

}  // namespace sorvane
