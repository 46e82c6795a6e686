#pragma once
// The main window "Sorvane": two tabs, the logger settings page and the Data Graphic tab, with
// the window's keys (F7 shows the monitor, F1 and Enter do nothing, Escape inside a page does
// nothing, Escape on the window itself closes it unless a real-time run goes on) and the mouse
// wheel that always scrolls the settings page.

#include <QDialog>
#include <QRect>
#include <QSize>

#include "sorvane/log_document.h"

class QTabWidget;

namespace platform {
class Clock;
}

namespace sorvane {

class CSorvaneApp;
class CLogSettingDlg;
class LinkSession;
class TimerFactory;

/// Where the three views of the Data Graphic tab sit for a window client size, in the tab
/// control's coordinates.
struct DataGraphicPlacement {
    QRect leftPanel;
    QRect graphPage;
    QRect plot;
};

class CSorvaneDlg : public QDialog, private LogObserver {
    Q_OBJECT
public:
    /// The smallest client area: the plot keeps room for its axes and time labels, the graph
    /// page for its summary table.
    static constexpr int kMinimumClientWidth = 960;
    static constexpr int kMinimumClientHeight = 600;
    /// What the window's margins and the tab control's frame take of the client width.
    static constexpr int kPageChromeWidth = 24;

    /// session null: the settings page makes its own. viewTimers and clock (null: Qt timers,
    /// the system clock) drive the Data Graphic tab's real-time acquisition.
    explicit CSorvaneDlg(CSorvaneApp& app, LinkSession* session = nullptr,
                         QWidget* parent = nullptr, TimerFactory* viewTimers = nullptr,
                         platform::Clock* clock = nullptr);
    ~CSorvaneDlg() override;

    CLogSettingDlg& settingsPage() { return *settings_; }
    QWidget& dataGraphicPage() { return *dataGraphic_; }
    QTabWidget& tabs() { return *tabs_; }

    static DataGraphicPlacement dataGraphicPlacement(QSize client);
    /// The window's template size (739 x 421 dialog units) in pixels of the given font metrics.
    static QSize templateClientSize(int averageCharWidth, int lineHeight);
    /// The template size, widened until a Data Graphic tab of the given preferred width fits.
    static QSize wantedClientSize(QSize templateSize, int dataGraphicWidth);
    /// The initial client size: wanted, cut to the screen's available area less the frame, never
    /// below the minimum.
    static QSize initialClientSize(QSize wanted, QSize available, QSize frameExtra);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // While real-time acquisition runs the Data Graphic tab stays in front.
    void realTimeChanged(bool active) override;
    void onTabChanged(int index);
    /// The widget is one of the two pages or lies inside one.
    bool insidePage(const QWidget* widget) const;

    CSorvaneApp& app_;
    QTabWidget* tabs_;
    CLogSettingDlg* settings_;
    QWidget* dataGraphic_;
    int wheelRemainder_ = 0;
};

}  // namespace sorvane
