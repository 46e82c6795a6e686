#include "sorvane/sorvane_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QKeyEvent>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "sorvane/data_graphic_tab.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/settings_text.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/wide_tab_widget.h"

// The pictures are compiled into this static library; this pulls them into the program.
static void initSorvaneResources() {
    Q_INIT_RESOURCE(sorvane);
}

namespace sorvane {

namespace {

bool isInsideCombo(QWidget* widget) {
    for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (qobject_cast<QComboBox*>(w) != nullptr)
            return true;
    }
    return false;
}

}  // namespace

CSorvaneDlg::CSorvaneDlg(CSorvaneApp& app, LinkSession* session, QWidget* parent,
                         TimerFactory* viewTimers, platform::Clock* clock)
    : QDialog(parent), app_(app), tabs_(new WideTabWidget(this)) {
    initSorvaneResources();
    setObjectName(QStringLiteral("sorvaneMainWindow"));
    setWindowTitle(QStringLiteral("Sorvane"));
    setWindowIcon(QIcon(QStringLiteral(":/sorvane/sorvane.svg")));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);

    tabs_->setObjectName(QStringLiteral("tabs"));
    settings_ = new CLogSettingDlg(app_, session);
    auto* dataGraphic = new DataGraphicTab(app_, *settings_, viewTimers, clock);
    dataGraphic_ = dataGraphic;
    const int language = app_.language == kChinese ? kChinese : kEnglish;
    tabs_->addTab(settings_, QString::fromStdString(label::kSettingsTab.text(language)));
    tabs_->addTab(dataGraphic_, QString::fromStdString(label::kGraphTab.text(language)));
    tabs_->setCurrentIndex(0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(tabs_);

    connect(tabs_, &QTabWidget::currentChanged, this, &CSorvaneDlg::onTabChanged);
    app_.document.addObserver(this);

    // Window shortcuts fire while an edit of a page has the focus.
    auto* monitorKey = new QShortcut(QKeySequence(Qt::Key_F7), this);
    monitorKey->setContext(Qt::WindowShortcut);
    connect(monitorKey, &QShortcut::activated, this, [this] { settings_->showMonitor(); });
    auto* helpKey = new QShortcut(QKeySequence(Qt::Key_F1), this);
    helpKey->setContext(Qt::WindowShortcut);
    connect(helpKey, &QShortcut::activated, this, [] {});

    setMinimumSize(kMinimumClientWidth, kMinimumClientHeight);
    const QFontMetrics metrics(font());
    // The template alone leaves the graph page too narrow for its summary and toolbar in
    // common fonts, so the window asks for what that page needs when the screen has room.
    const QSize wanted =
        wantedClientSize(templateClientSize(metrics.averageCharWidth(), metrics.height()),
                         dataGraphic->preferredWidth());
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize available = screen != nullptr ? screen->availableGeometry().size() : wanted;
    // The frame is not known before the window is shown; a title bar and borders of a usual
    // desktop take about this much.
    resize(initialClientSize(wanted, available, QSize(16, 40)));

    qApp->installEventFilter(this);
}

CSorvaneDlg::~CSorvaneDlg() {
    qApp->removeEventFilter(this);
    app_.document.removeObserver(this);
}

QSize CSorvaneDlg::templateClientSize(int averageCharWidth, int lineHeight) {
    return {739 * averageCharWidth / 4, 421 * lineHeight / 8};
}

QSize CSorvaneDlg::wantedClientSize(QSize templateSize, int dataGraphicWidth) {
    return templateSize.expandedTo(QSize(dataGraphicWidth + kPageChromeWidth, 0));
}

QSize CSorvaneDlg::initialClientSize(QSize wanted, QSize available, QSize frameExtra) {
    QSize size = wanted.boundedTo(available - frameExtra);
    return size.expandedTo(QSize(kMinimumClientWidth, kMinimumClientHeight));
}

DataGraphicPlacement CSorvaneDlg::dataGraphicPlacement(QSize client) {
    const int cx = client.width();
    const int cy = client.height();
    return {QRect(2, 33, 358, cy - 55), QRect(358, 33, cx - 382, 307),
            QRect(358, 340, cx - 382, cy - 362)};
}

bool CSorvaneDlg::insidePage(const QWidget* widget) const {
    if (widget == nullptr)
        return false;
    const QWidget* pages[] = {settings_, dataGraphic_};
    for (const QWidget* page : pages) {
        if (widget == page || page->isAncestorOf(widget))
            return true;
    }
    return false;
}

void CSorvaneDlg::realTimeChanged(bool active) {
    if (active)
        tabs_->setCurrentIndex(1);
}

void CSorvaneDlg::onTabChanged(int index) {
    // While real-time acquisition runs the Data Graphic tab stays in front.
    if (app_.document.realTimeActive() && index != 1)
        tabs_->setCurrentIndex(1);
}

bool CSorvaneDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || !watched->isWidgetType())
        return QDialog::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->window() != this)
        return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    // A wheel event that nobody takes travels up to the parents; count it once, at the widget
    // under the mouse.
    if (QWidget* child = widget->childAt(widget->mapFromGlobal(wheel->globalPosition().toPoint()));
        child != nullptr && !child->testAttribute(Qt::WA_TransparentForMouseEvents))
        return false;
    wheelRemainder_ += wheel->angleDelta().y();
    const int notches = wheelRemainder_ / 120;
    wheelRemainder_ -= notches * 120;
    if (notches != 0)
        settings_->scrollLines(-notches);
    // A drop list never changes under the wheel, and the settings page moves only by the lines
    // above; views of the other tab still get the wheel.
    return isInsideCombo(widget) || widget == settings_ || settings_->isAncestorOf(widget);
}

void CSorvaneDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            return;
        case Qt::Key_Escape:
            event->accept();
            // Closing from inside a page would drop the values typed there and the open port,
            // and end a real-time run before its log is saved: only the window's own Escape
            // closes it, and never while a run goes on.
            if (!app_.document.realTimeActive() && !insidePage(QApplication::focusWidget()))
                close();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

}  // namespace sorvane
