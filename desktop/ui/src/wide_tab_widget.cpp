/*
 * Gives tab widgets tabs that are at least 150 pixels wide and always 30 high: WideTabBar widens
 * Qt's own size hint, and the WideTabWidget constructor installs that bar.
 */
#include "sorvane/wide_tab_widget.h"

#include <QTabBar>

#include <algorithm>

namespace sorvane {

namespace {

class WideTabBar : public QTabBar {
public:
    using QTabBar::QTabBar;

protected:
    QSize tabSizeHint(int index) const override {
        const QSize hint = QTabBar::tabSizeHint(index);
        return {std::max(hint.width(), 150), 30};
    }
};

}  // namespace

WideTabWidget::WideTabWidget(QWidget* parent) : QTabWidget(parent) {
    setTabBar(new WideTabBar(this));
}

}  // namespace sorvane
