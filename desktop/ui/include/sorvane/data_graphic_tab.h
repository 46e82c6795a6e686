#pragma once
// The Data Graphic tab: the left panel (file list, data list), the graph page across the top
// right and the plot below it, placed like the main window's template places them. It owns the
// real-time run; the views observe the shown log, never each other.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

namespace platform {
class Clock;
}

namespace sorvane {

class CSorvaneApp;
class CSorvaneDlg;
class CLogSettingDlg;
class CGRleftDlg;
class CGraphicDlg;
class CCoordinateGraphs;
class RealTimeRun;
class TimerFactory;

class DataGraphicTab : public QWidget {
    Q_OBJECT
public:
    /// The width of the left panel and the height of the graph page.
    static constexpr int kLeftPanelWidth = 358;
    static constexpr int kGraphPageHeight = 307;
    /// Space kept free along the right and bottom edges.
    static constexpr int kEdgeMargin = 2;

    /// timers and clock null: Qt timers and the system clock.
    DataGraphicTab(CSorvaneApp& app, CLogSettingDlg& settings, TimerFactory* timers = nullptr,
                   platform::Clock* clock = nullptr, QWidget* parent = nullptr);
    ~DataGraphicTab() override;

    CGRleftDlg& leftPanel() { return *left_; }
    CGraphicDlg& graphPage() { return *graph_; }
    CCoordinateGraphs& plot() { return *plot_; }
    RealTimeRun& realTimeRun() { return *run_; }
    /// The width at which the graph page shows its summary and toolbar whole.
    int preferredWidth() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::unique_ptr<RealTimeRun> run_;
    CGRleftDlg* left_;
    CGraphicDlg* graph_;
    CCoordinateGraphs* plot_;
};

/// The log file named on a command line: the first argument after the program that is not an
/// option (nor the folder of --home), made absolute; empty when there is none.
QString logFileArgument(const QStringList& arguments);
/// Brings the Data Graphic tab forward and loads the file there; false when it did not load
/// (the reason has been shown).
bool openLogAtStart(CSorvaneDlg& window, const QString& path);

}  // namespace sorvane
