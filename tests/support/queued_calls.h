#pragma once

#include <QEvent>
#include <QObject>

namespace vn::test {

// Counts the queued calls delivered to the objects it is installed on as an
// event filter; lets every call through.
class QueuedCalls : public QObject
{
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        count += event->type() == QEvent::MetaCall ? 1 : 0;
        return false;
    }
};

} // namespace vn::test
