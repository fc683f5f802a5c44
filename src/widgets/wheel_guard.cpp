#include "widgets/wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWidget>

namespace {

// A control whose value the wheel would change. Scroll bars only move the
// view, so they keep the wheel.
bool isValueBox(const QObject *object)
{
    if (qobject_cast<const QScrollBar *>(object))
        return false;
    return qobject_cast<const QComboBox *>(object) || qobject_cast<const QAbstractSpinBox *>(object) ||
           qobject_cast<const QAbstractSlider *>(object);
}

class WheelGuard : public QObject
{
public:
    explicit WheelGuard(QWidget *root)
        : QObject(root)
    {
        watch(root);
    }

    // The widget and everything under it. A box is only known for what it is
    // once it is polished, so new children are taken on when they are.
    void watch(QWidget *widget)
    {
        take(widget);
        const QList<QWidget *> children = widget->findChildren<QWidget *>();
        for (QWidget *child : children)
            take(child);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::ChildPolished:
            if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
                watch(child);
            break;
        case QEvent::Wheel:
            if (isValueBox(watched) && !static_cast<QWidget *>(watched)->hasFocus()) {
                // Filtered but not accepted: the application hands the wheel
                // on to the box's parents.
                event->ignore();
                return true;
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    void take(QWidget *widget)
    {
        // Installing again only moves the filter to the front.
        widget->installEventFilter(this);
        if (isValueBox(widget))
            widget->setFocusPolicy(Qt::StrongFocus);
    }
};

} // namespace

void guardWheel(QWidget *root)
{
    if (root)
        new WheelGuard(root);
}
