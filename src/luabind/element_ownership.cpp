/*
 * Decides whether a parentless Qt object may be deleted, from two shared records: a wrapper count
 * per object and the list of tracked layouts. Both sit in one registry without a lock, so calls
 * must stay on one thread. A wrapper has to be removed before the deletion checks are asked, since
 * a count above zero refuses at once.
 */
#include "luabind/element_ownership.h"

#include <QHash>
#include <QLayout>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace vnluabind::widget::ownership {

namespace {

struct Registry
{
    QHash<QObject *, int> wrappers;
    std::vector<QPointer<QLayout>> layouts;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

bool layoutHolds(const QLayout *layout, const QWidget *widget)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->widget() == widget)
            return true;
        if (const QLayout *inner = item->layout(); inner && layoutHolds(inner, widget))
            return true;
    }
    return false;
}

// The layout is the innermost one holding the widget, the one it must be removed from.
struct Held
{
    QLayout *layout;
    QWidget *widget;
};

void collectHeld(QLayout *layout, std::vector<Held> &held)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *widget = item->widget())
            held.push_back({layout, widget});
        else if (QLayout *inner = item->layout())
            collectHeld(inner, held);
    }
}

} // namespace

void addWrapper(QObject *object)
{
    if (!object)
        return;
    Registry &r = registry();
    auto it = r.wrappers.find(object);
    if (it != r.wrappers.end()) {
        ++it.value();
        return;
    }
    r.wrappers.insert(object, 1);
    // The entry goes with the object, so that a later object at the same
    // address starts from nothing.
    QObject::connect(object, &QObject::destroyed, [](QObject *gone) { registry().wrappers.remove(gone); });
}

// A count that reaches 0 keeps its entry until the object is destroyed, so wrapping the object
// again only raises the count and does not connect to destroyed a second time. An unknown object
// is ignored.
void removeWrapper(QObject *object)
{
    auto it = registry().wrappers.find(object);
    if (it != registry().wrappers.end() && it.value() > 0)
        --it.value();
}

int wrapperCount(QObject *object)
{
    return registry().wrappers.value(object, 0);
}

void trackLayout(QLayout *layout)
{
    std::vector<QPointer<QLayout>> &layouts = registry().layouts;
    layouts.erase(
        std::remove_if(layouts.begin(), layouts.end(), [](const QPointer<QLayout> &l) { return !l; }),
        layouts.end());
    layouts.emplace_back(layout);
}

bool heldByLayout(const QWidget *widget)
{
    for (const QPointer<QLayout> &layout : registry().layouts) {
        // A layout inside another is reached through the outermost one.
        if (layout && !qobject_cast<QLayout *>(layout->parent()) && layoutHolds(layout.data(), widget))
            return true;
    }
    return false;
}

bool mayDeleteWidget(QObject *object)
{
    if (wrapperCount(object) > 0)
        return false;
    const auto *widget = qobject_cast<const QWidget *>(object);
    return !widget || !heldByLayout(widget);
}

bool mayDeleteLayout(QObject *object)
{
    if (wrapperCount(object) > 0)
        return false;
    auto *layout = qobject_cast<QLayout *>(object);
    if (!layout)
        return true;
    std::vector<QPointer<QLayout>> &layouts = registry().layouts;
    // Untracked before the widgets are checked; otherwise heldByLayout would find them in this
    // very layout and keep them all.
    layouts.erase(std::remove(layouts.begin(), layouts.end(), QPointer<QLayout>(layout)), layouts.end());
    // Gathered first, because removing widgets during the walk would shift the item indexes.
    std::vector<Held> held;
    collectHeld(layout, held);
    for (const Held &entry : held) {
        // With three held widgets, one parented, one still wrapped and one neither, only the last
        // is deleted.
        if (entry.widget->parent() || !mayDeleteWidget(entry.widget))
            continue;
        // Out of its layout first: the layout's item must not outlive it.
        entry.layout->removeWidget(entry.widget);
        entry.widget->deleteLater();
    }
    return true;
}

} // namespace vnluabind::widget::ownership
