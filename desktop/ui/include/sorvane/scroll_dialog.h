#pragma once
// A page whose content is a fixed virtual area, larger than its window, moved by both scroll
// bars 8 pixels per line, with a size grip in the corner between them.

#include <QScrollArea>

class QSizeGrip;

namespace sorvane {

class CScrollDialog : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kVirtualWidth = 1250;
    static constexpr int kVirtualHeight = 680;
    static constexpr int kLineStep = 8;

    explicit CScrollDialog(QWidget* parent = nullptr);

    /// The content widget; a derived page puts its layout here, then calls setupScrollbars.
    QWidget* page() const { return page_; }
    /// Sizes the content to the virtual area, or to the page's minimum size when that is larger,
    /// and the bars to the window; positions past the new end are clamped by the bars.
    void setupScrollbars();
    /// Moves the content by whole lines: positive down, negative up; stops at both ends.
    void scrollLines(int lines);
    QSize virtualSize() const;
    QSizeGrip* grip() const { return grip_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QWidget* page_;
    QSizeGrip* grip_;
    int wheelRemainder_ = 0;
};

}  // namespace sorvane
