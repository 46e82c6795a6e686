/*
 * The Data Graphic tab: it builds the real-time run, the left panel, the graph page and the plot,
 * and lays them out as a fixed-width left column beside a fixed-height graph page with the plot
 * below it. It shows each uploaded file as soon as the upload finishes. It also holds the helpers
 * that take a log path from the command line and open it at start.
 */
#include "sorvane/data_graphic_tab.h"

#include <QDir>
#include <QResizeEvent>
#include <QTabWidget>

#include <algorithm>

#include "platform/clock.h"
#include "sorvane/coordinate_graphs.h"
#include "sorvane/file_list.h"
#include "sorvane/gr_left_dlg.h"
#include "sorvane/graphic_dlg.h"
#include "sorvane/link_session.h"
#include "sorvane/link_timer.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/realtime_run.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/sorvane_dlg.h"

namespace sorvane {

DataGraphicTab::DataGraphicTab(CSorvaneApp& app, CLogSettingDlg& settings, TimerFactory* timers,
                               platform::Clock* clock, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("dataGraphicPage"));
    // Null timers or clock fall back to Qt timers and the system clock.
    TimerFactory& factory = timers != nullptr ? *timers : qtTimerFactory();
    // The lambdas read the app when called, so the run sees a language or interval changed later;
    // the app must outlive the run.
    RealTimeRun::Setup setup{[&app] { return app.programDirectory; },
                             [&app] { return app.language; },
                             [&app] { return app.refreshIntervalText; }};
    run_ =
        std::make_unique<RealTimeRun>(app.document, settings.session(), std::move(setup), factory,
                                      clock != nullptr ? *clock : platform::systemClock());
    // The tree first: it is read again when the run recovers a killed run's journal.
    left_ = new CGRleftDlg(app, this);
    // The monitor receives the load trace of each file the list opens.
    left_->fileList().setMonitor(&settings.monitor());
    // Recovery runs once the tree exists and before the graph page is built.
    run_->recoverLeftOverJournal();
    graph_ = new CGraphicDlg(app, settings, *run_, factory, this);
    plot_ = new CCoordinateGraphs(app, this);
    // An upload's file is shown as soon as it is written.
    connect(&settings.session(), &LinkSession::uploadFinished, this, [this](const QString& path) {
        left_->fileList().RefreshTree();
        left_->fileList().OpenFile(path);
    });
}

DataGraphicTab::~DataGraphicTab() = default;

int DataGraphicTab::preferredWidth() const {
    return kLeftPanelWidth + kEdgeMargin + graph_->preferredWidth();
}

void DataGraphicTab::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int w = width();
    const int h = height();
    // The right column's width never goes negative when the tab is narrower than the left panel
    // plus its margin.
    const int right = std::max(0, w - kLeftPanelWidth - kEdgeMargin);
    left_->setGeometry(0, 0, kLeftPanelWidth, h);
    graph_->setGeometry(kLeftPanelWidth, 0, right, kGraphPageHeight);
    // The plot takes the height left under the graph page, less the bottom margin, again never
    // negative.
    plot_->setGeometry(kLeftPanelWidth, kGraphPageHeight, right,
                       std::max(0, h - kGraphPageHeight - kEdgeMargin));
}

QString logFileArgument(const QStringList& arguments) {
    // Index 0 is the program name. "--home" consumes the next argument, and other dash options and
    // empty arguments are skipped; the first one left is made absolute. E.g. sorvane --home /x
    // a.lls gives the current folder's a.lls, and no candidate gives an empty string.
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

bool openLogAtStart(CSorvaneDlg& window, const QString& path) {
    // Index 1 is the Data Graphic tab, brought to front before the file opens.
    window.tabs().setCurrentIndex(1);
    // Relies on the Data Graphic page being a DataGraphicTab; true only when OpenFile loaded data.
    return static_cast<DataGraphicTab&>(window.dataGraphicPage())
        .leftPanel()
        .fileList()
        .OpenFile(path);
}

}  // namespace sorvane
