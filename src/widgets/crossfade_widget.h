#pragma once

#include <QWidget>

#include <memory>

class CrossfadeWidgetPrivate;

// A short-lived overlay over a page that has just become current: it shows
// a snapshot of the page's window, grabbed from the screen before the page
// paints, and fades it out over 150 ms. It closes and deletes itself once
// faded while the page is visible; on a hidden page it waits until the page
// shows, or until the next overlay on the page replaces it. The parent must
// not be null.
class CrossfadeWidget : public QWidget
{
    Q_OBJECT
public:
    explicit CrossfadeWidget(QWidget *parent);
    ~CrossfadeWidget() override;

    // Opacity of the last paint on a 0 to 255 scale (255 until painted).
    double opacity() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void tick();
    void end();

    std::unique_ptr<CrossfadeWidgetPrivate> d;
};
