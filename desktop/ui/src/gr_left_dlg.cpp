/*
 * Builds the left panel as a tab widget with the file list at index 0 and the data list at index
 * 1, and registers the panel as a document observer from construction until destruction. While the
 * document reports an active real-time run, onTabChanged pushes any switch away from index 1
 * straight back, so the data list stays in front.
 */
#include "sorvane/gr_left_dlg.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "sorvane/data_list.h"
#include "sorvane/file_list.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/view_texts.h"
#include "sorvane/wide_tab_widget.h"

namespace sorvane {

CGRleftDlg::CGRleftDlg(CSorvaneApp& app, QWidget* parent)
    : QWidget(parent),
      app_(app),
      tabs_(new WideTabWidget(this)),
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
    app_.document.addObserver(this);
}

CGRleftDlg::~CGRleftDlg() {
    // Pairs with the addObserver call in the constructor, so the document keeps no pointer to a
    // destroyed panel.
    app_.document.removeObserver(this);
}

void CGRleftDlg::showDataList() {
    tabs_->setCurrentIndex(1);
}

void CGRleftDlg::onTabChanged(int index) {
    // The table follows the arriving samples; the tree stays out of reach until Stop.
    if (app_.document.realTimeActive() && index != 1)
        tabs_->setCurrentIndex(1);
}

}  // namespace sorvane
