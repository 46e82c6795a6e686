#include "sorvane/sorvane_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QKeyEvent>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "sorvane/log_setting_dlg.h"
#include "sorvane/settings_text.h"
#include "sorvane/sorvane_app.h"

// The pictures are compiled into this static library; this pulls them into the program.
static void initSorvaneResources() {
    Q_INIT_RESOURCE(sorvane);
}

namespace sorvane {

namespace {

// Tabs at least 150 pixels wide and 30 high; wider captions widen their tab.
class SorvaneTabBar : public QTabBar {
public:
    using QTabBar::QTabBar;

protected:
    QSize tabSizeHint(int index) const override {
        const QSize hint = QTabBar::tabSizeHint(index);
        return {std::max(hint.width(), 150), 30};
    }
};

class SorvaneTabWidget : public QTabWidget {
public:
    explicit SorvaneTabWidget(QWidget* parent) : QTabWidget(parent) {
        setTabBar(new SorvaneTabBar(this));
    }
};

bool isInsideCombo(QWidget* widget) {
    for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (qobject_cast<QComboBox*>(w) != nullptr)
            return true;
    }
    return false;
}

}  // namespace

CSorvaneDlg::CSorvaneDlg(CSorvaneApp& app, LinkSession* session, QWidget* parent)
    : QDialog(parent), app_(app), tabs_(new SorvaneTabWidget(this)) {
    initSorvaneResources();
    setObjectName(QStringLiteral("sorvaneMainWindow"));
    setWindowTitle(QStringLiteral("Sorvane"));
    setWindowIcon(QIcon(QStringLiteral(":/sorvane/sorvane.svg")));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    app_.mainWindow = this;

    tabs_->setObjectName(QStringLiteral("tabs"));
    settings_ = new CLogSettingDlg(app_, session);
    dataGraphic_ = new QWidget;
    // The views of the Data Graphic tab arrive with the data views; until then it is empty.
    dataGraphic_->setObjectName(QStringLiteral("dataGraphicPage"));
    const int language = app_.language == kChinese ? kChinese : kEnglish;
    tabs_->addTab(settings_, QString::fromStdString(label::kSettingsTab.text(language)));
    tabs_->addTab(dataGraphic_, QString::fromStdString(label::kGraphTab.text(language)));
    tabs_->setCurrentIndex(0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(tabs_);

    connect(tabs_, &QTabWidget::currentChanged, this, &CSorvaneDlg::onTabChanged);
    connect(&app_, &CSorvaneApp::realTimeActiveChanged, this, [this](bool active) {
        if (active)
            tabs_->setCurrentIndex(1);
    });

    // Window shortcuts fire while an edit of a page has the focus.
    auto* monitorKey = new QShortcut(QKeySequence(Qt::Key_F7), this);
    monitorKey->setContext(Qt::WindowShortcut);
    connect(monitorKey, &QShortcut::activated, this, [this] { settings_->showMonitor(); });
    auto* helpKey = new QShortcut(QKeySequence(Qt::Key_F1), this);
    helpKey->setContext(Qt::WindowShortcut);
    connect(helpKey, &QShortcut::activated, this, [] {});

    setMinimumSize(kMinimumClientWidth, kMinimumClientHeight);
    const QFontMetrics metrics(font());
    const QSize wanted = templateClientSize(metrics.averageCharWidth(), metrics.height());
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize available = screen != nullptr ? screen->availableGeometry().size() : wanted;
    // The frame is not known before the window is shown; a title bar and borders of a usual
    // desktop take about this much.
    resize(initialClientSize(wanted, available, QSize(16, 40)));

    qApp->installEventFilter(this);
}

CSorvaneDlg::~CSorvaneDlg() {
    qApp->removeEventFilter(this);
    if (app_.mainWindow == this)
        app_.mainWindow = nullptr;
}

QSize CSorvaneDlg::templateClientSize(int averageCharWidth, int lineHeight) {
    return {739 * averageCharWidth / 4, 421 * lineHeight / 8};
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

void CSorvaneDlg::onTabChanged(int index) {
    // While real-time acquisition runs the Data Graphic tab stays in front.
    if (app_.realTimeActive() != 0 && index != 1)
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
            close();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

}  // namespace sorvane
