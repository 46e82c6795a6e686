#include "sorvane/output_actions.h"

#include <QMessageBox>
#include <QWidget>

#include "sorvane/sorvane_app.h"

namespace sorvane {

// First cut: the buttons can be wired now; the exports land behind these entry points.
namespace {
void notYet(QWidget* parent) {
    QMessageBox::information(parent, QStringLiteral("Sorvane"),
                             QStringLiteral("Not available yet."));
}
}  // namespace

void exportTxt(QWidget* parent, CSorvaneApp&) {
    notYet(parent);
}
void exportPdf(QWidget* parent, CSorvaneApp&) {
    notYet(parent);
}
void printGraph(QWidget* parent, CSorvaneApp&, bool) {
    notYet(parent);
}
void saveScreenshot(QWidget* parent, CSorvaneApp&) {
    notYet(parent);
}

}  // namespace sorvane
