#pragma once

#include <QFrame>
#include <QWidget>

#include <functional>
#include <memory>

class QPropertyAnimation;
class AnimatedWidgetPrivate;

// A widget that fades in when shown and fades out before it hides. The base
// of pop-ups and editor forms; hidden when constructed.
class AnimatedWidget : public QWidget
{
    Q_OBJECT
public:
    explicit AnimatedWidget(QWidget *parent = nullptr, Qt::WindowFlags f = {});
    ~AnimatedWidget() override;

    int duration() const;
    // Length of later fades in milliseconds (500 unless set).
    void setDuration(int milliseconds);

public slots:
    // Shows at once and fades in, or fades out and hides at the end of the
    // fade; the opacity effect is removed when the fade ends. Every call
    // fades, whatever the present visibility.
    void setVisible(bool visible) override;

private:
    std::unique_ptr<AnimatedWidgetPrivate> d;
};

// Installs a new opacity effect on the widget (replacing any effect it had)
// and returns its fade, not started. The duration is the widget's own when
// it is an AnimatedWidget, else the AnimatedWidget default.
QPropertyAnimation *createFadeAnimation(QWidget *widget, bool visible);

// The fade of AnimatedWidget with a completion function: at the end of a
// fade-out the widget is hidden, then onFinished runs. The effect stays
// installed.
void animateVisibility(AnimatedWidget *widget, bool visible, std::function<void()> onFinished);

// A framed panel with a soft dark glow. Showing it fades it in; hiding it is
// immediate. The first show or hide replaces the glow by the fade's effect.
class AnimatedFrame : public QFrame
{
    Q_OBJECT
public:
    explicit AnimatedFrame(QWidget *parent = nullptr);

public slots:
    void setVisible(bool visible) override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
