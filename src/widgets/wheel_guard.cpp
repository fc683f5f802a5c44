#include "widgets/wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

#include <cstdlib>

namespace {

// A control whose value the wheel would change. Scroll bars only move the
// view, so they keep the wheel.
bool isValueControl(const QObject *object)
{
    if (qobject_cast<const QScrollBar *>(object))
        return false;
    return qobject_cast<const QComboBox *>(object) || qobject_cast<const QAbstractSpinBox *>(object) ||
           qobject_cast<const QAbstractSlider *>(object);
}

class WheelGuard : public QObject
{
public:
    explicit WheelGuard(QObject *parent)
        : QObject(parent)
    {
        // Widgets already polished see no Polish event again.
        for (QWidget *widget : QApplication::allWidgets())
            take(widget);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Polish:
            if (watched->isWidgetType())
                take(static_cast<QWidget *>(watched));
            break;
        case QEvent::Wheel: {
            if (!isValueControl(watched))
                break;
            auto *control = static_cast<QWidget *>(watched);
            if (!control->hasFocus()) {
                // Filtered but not accepted: the application hands the wheel
                // on to the control's parents.
                event->ignore();
                return true;
            }
            if (auto *slider = qobject_cast<QAbstractSlider *>(control))
                return stepSlider(slider, static_cast<QWheelEvent *>(event));
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    static void take(QWidget *widget)
    {
        if (isValueControl(widget) && widget->focusPolicy() != Qt::StrongFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
    }

    // One single step per notch of 120 eighths of a degree; smaller deltas
    // of smooth wheels add up until they make a notch.
    bool stepSlider(QAbstractSlider *slider, QWheelEvent *event)
    {
        const QPoint angle = event->angleDelta();
        int delta = std::abs(angle.x()) > std::abs(angle.y()) ? -angle.x() : angle.y();
        if (event->inverted())
            delta = -delta;
        if (slider->invertedControls())
            delta = -delta;
        if (slider != pending) {
            pending = slider;
            pendingDelta = 0;
        }
        pendingDelta += delta;
        const int steps = pendingDelta / 120;
        pendingDelta -= steps * 120;
        const QAbstractSlider::SliderAction action =
            steps > 0 ? QAbstractSlider::SliderSingleStepAdd : QAbstractSlider::SliderSingleStepSub;
        for (int i = 0; i < std::abs(steps); ++i)
            slider->triggerAction(action);
        event->accept();
        return true;
    }

    QPointer<QAbstractSlider> pending;
    int pendingDelta = 0;
};

} // namespace

void installWheelGuard()
{
    static QPointer<WheelGuard> installed;
    if (installed || !qApp)
        return;
    installed = new WheelGuard(qApp);
    qApp->installEventFilter(installed);
}
