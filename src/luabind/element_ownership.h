#pragma once

class QLayout;
class QObject;
class QWidget;

// Who keeps a parentless Qt object that scripts made alive. Qt parents do
// most of it; these rules cover what a parent does not: a layout not yet
// placed in a widget holds its widgets without being their parent, and
// several Lua wrappers may stand for one object. Everything here runs on the
// GUI thread only.
namespace vnluabind::widget::ownership {

// One more or one fewer live Lua wrapper over the object.
void addWrapper(QObject *object);
void removeWrapper(QObject *object);
int wrapperCount(QObject *object);

// A layout the library made: while it lives, it keeps the parentless widgets
// it holds, directly or through nested layouts.
void trackLayout(QLayout *layout);
bool heldByLayout(const QWidget *widget);

// The checks run before a collected wrapper's parentless object is deleted:
// true lets it go. A layout that goes takes with it the parentless widgets it
// held that no live wrapper still wraps.
bool mayDeleteWidget(QObject *object);
bool mayDeleteLayout(QObject *object);

} // namespace vnluabind::widget::ownership
