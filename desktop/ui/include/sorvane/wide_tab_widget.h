#pragma once
// The tab control of the main window and of the Data Graphic tab's left panel: tabs at least
// 150 pixels wide and 30 high; wider captions widen their tab.

#include <QTabWidget>

namespace sorvane {

class WideTabWidget : public QTabWidget {
public:
    explicit WideTabWidget(QWidget* parent = nullptr);
};

}  // namespace sorvane
