#include "sorvane/data_graphic_tab.h"

#include <QDir>
#include <QResizeEvent>
#include <QTabWidget>

#include <algorithm>

#include "sorvane/coordinate_graphs.h"
#include "sorvane/file_list.h"
#include "sorvane/gr_left_dlg.h"
#include "sorvane/graphic_dlg.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/sorvane_dlg.h"

namespace sorvane {

DataGraphicTab::DataGraphicTab(CSorvaneApp& app, CLogSettingDlg& settings, TimerFactory* timers,
                               platform::Clock* clock, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("dataGraphicPage"));
    // The tree first: the graph page refreshes it when it recovers a killed run's journal.
    left_ = new CGRleftDlg(app, this);
    left_->fileList().setMonitor(&settings.monitor());
    graph_ = new CGraphicDlg(app, settings, timers, clock, this);
    plot_ = new CCoordinateGraphs(app, this);
}

int DataGraphicTab::preferredWidth() const {
    return kLeftPanelWidth + kEdgeMargin + graph_->preferredWidth();
}

void DataGraphicTab::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int w = width();
    const int h = height();
    const int right = std::max(0, w - kLeftPanelWidth - kEdgeMargin);
    left_->setGeometry(0, 0, kLeftPanelWidth, h);
    graph_->setGeometry(kLeftPanelWidth, 0, right, kGraphPageHeight);
    plot_->setGeometry(kLeftPanelWidth, kGraphPageHeight, right,
                       std::max(0, h - kGraphPageHeight - kEdgeMargin));
}

QString logFileArgument(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == QLatin1String("--home")) {
            ++i;
            continue;
        }
        if (arg.startsWith(QLatin1Char('-')) || arg.isEmpty())
            continue;
        return QDir::current().absoluteFilePath(arg);
    }
    return {};
}

bool openLogAtStart(CSorvaneDlg& window, CSorvaneApp& app, const QString& path) {
    window.tabs().setCurrentIndex(1);
    return app.fileList != nullptr && app.fileList->OpenFile(path);
}

}  // namespace sorvane
