#pragma once

#include <QSlider>

#include <memory>

// A slider that jumps to the clicked position: a left press on the groove sets
// the value under the pointer at once instead of paging towards it. Presses on
// the handle and presses with other buttons behave as in QSlider.
class QImprovedSlider : public QSlider
{
    Q_OBJECT
public:
    explicit QImprovedSlider(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    // The handle's rectangle as the current style lays it out.
    QRect handleRect() const;
};

class LimiterSliderPrivate;

// The limiter's slider: prints its value on the handle, with a soft shadow
// around the slider.
class LimiterSlider : public QImprovedSlider
{
    Q_OBJECT
public:
    explicit LimiterSlider(QWidget *parent = nullptr);
    ~LimiterSlider() override;

    // The text drawn on the handle: "0" until the value first changes.
    QString valueText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::unique_ptr<LimiterSliderPrivate> d;
};
