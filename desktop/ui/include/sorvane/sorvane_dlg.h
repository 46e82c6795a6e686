#pragma once
// The main window "Sorvane": two tabs, the logger settings page and the Data Graphic tab, with
// the window's keys (F7 shows the monitor, F1 and Enter do nothing, Escape closes) and the mouse
// wheel that always scrolls the settings page.

#include <QDialog>
#include <QRect>
#include <QSize>

class QTabWidget;

namespace sorvane {

class CSorvaneApp;
class CLogSettingDlg;
class LinkSession;

/// Where the three views of the Data Graphic tab sit for a window client size, in the tab
/// control's coordinates.
struct DataGraphicPlacement {
    QRect leftPanel;
    QRect graphPage;
    QRect plot;
};

class CSorvaneDlg : public QDialog {
    Q_OBJECT
public:
    /// The smallest client area: the plot keeps room for its axes and time labels, the graph
    /// page for its summary table.
    static constexpr int kMinimumClientWidth = 960;
    static constexpr int kMinimumClientHeight = 600;

    /// session null: the settings page makes its own.
    explicit CSorvaneDlg(CSorvaneApp& app, LinkSession* session = nullptr,
                         QWidget* parent = nullptr);
    ~CSorvaneDlg() override;

    CLogSettingDlg& settingsPage() { return *settings_; }
    QWidget& dataGraphicPage() { return *dataGraphic_; }
    QTabWidget& tabs() { return *tabs_; }

    static DataGraphicPlacement dataGraphicPlacement(QSize client);
    /// The window's template size (739 x 421 dialog units) in pixels of the given font metrics.
    static QSize templateClientSize(int averageCharWidth, int lineHeight);
    /// The initial client size: wanted, cut to the screen's available area less the frame, never
    /// below the minimum.
    static QSize initialClientSize(QSize wanted, QSize available, QSize frameExtra);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void onTabChanged(int index);

    CSorvaneApp& app_;
    QTabWidget* tabs_;
    CLogSettingDlg* settings_;
    QWidget* dataGraphic_;
    int wheelRemainder_ = 0;
};

}  // namespace sorvane
