#pragma once

#include <QColor>
#include <QWidget>

#include <memory>

class SignalBarPrivate;

// A level meter: a bar inside a one-pixel frame whose length shows an integer
// value between a minimum and a maximum. Values are tenths of a decibel
// relative to full scale, as the tool tip says.
class SignalBar : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int value READ value WRITE setValue)
public:
    enum Orientation { Horizontal = 0, Vertical = 1 };

    explicit SignalBar(QWidget *parent = nullptr);
    SignalBar(int orientation, const QColor &barColor, const QColor &borderColor, int value, int minimum,
              int maximum, int valueOffset, QWidget *parent = nullptr);
    ~SignalBar() override;

    int value() const;
    // Stores the value, sets the tool tip and repaints; an unchanged value
    // does nothing.
    void setValue(int value);
    // Animates from the present value to this one over two seconds with an
    // overshoot; a running animation is restarted from where it is.
    void setValueAnimated(int value);
    void animateTo(int value) { setValueAnimated(value); }
    bool isAnimating() const;

    // The setters below store only; the next repaint shows them.
    void setBarColor(const QColor &color);
    void setBorderColor(const QColor &color);
    void setMinimum(int minimum);
    void setMaximum(int maximum);
    void setValueOffset(int offset);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::unique_ptr<SignalBarPrivate> d;
};
