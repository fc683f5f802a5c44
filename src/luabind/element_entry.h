#pragma once

#include <QPointer>
#include <Qt>

class QBoxLayout;
class QObject;
struct lua_State;

namespace vnluabind::widget {

// A widget or layout element taken from a Lua argument, to be placed in a
// box layout on the GUI thread.
struct ElementEntry
{
    enum Kind { None, Widget, Layout };
    Kind kind = None;
    QPointer<QObject> object;
};

// The widget or layout element at the index; kind None for anything else.
ElementEntry elementEntry(lua_State *L, int index);

// On the GUI thread: puts the entry into the box layout at the index (a
// negative index appends). Nothing is placed that would make the layout or
// widget tree a loop, or that is gone.
void placeEntry(QBoxLayout *box, const ElementEntry &entry, int index, int stretch, Qt::Alignment alignment);

// A script's index into the box layout: past the end appends, as a negative
// one does.
int boxIndex(const QBoxLayout *box, int index);

// The end of a member that returns its object (index 1), so calls chain.
int returnSelf(lua_State *L);

} // namespace vnluabind::widget
