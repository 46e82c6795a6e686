#pragma once
// The upload progress window: a bar and "uploading...n/N". Only the upload closes it; Enter,
// Escape and the close button do nothing.

#include <QDialog>

class QLabel;
class QProgressBar;

namespace sorvane {

class CProgressBar : public QDialog {
    Q_OBJECT
public:
    explicit CProgressBar(int language, QWidget* parent = nullptr);

    /// Opens the window (window-modal, without a nested event loop) with the bar at 0.
    void begin();
    /// Package number of total stored.
    void setProgress(int number, int total);
    /// The upload ended either way.
    void finish();

    QString text() const;
    int value() const;
    int maximum() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    int language_;
    QProgressBar* bar_;
    QLabel* text_;
    bool closing_ = false;
};

}  // namespace sorvane
