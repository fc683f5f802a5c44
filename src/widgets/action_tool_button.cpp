/*
 * Keeps a menu of actions in step with a map from id to action and function. The title call comes
 * first, because adding needs the menu it installs. Triggering goes from the action through the
 * map to the stored function, so the map decides what runs.
 */
#include "widgets/action_tool_button.h"

#include <QLabel>
#include <QMenu>
#include <QWidgetAction>

#include <map>

namespace {

struct RegisteredAction
{
    QAction *action = nullptr;
    std::function<void(int)> function;
};

} // namespace

class ActionToolButtonPrivate
{
public:
    std::map<int, RegisteredAction> actions;
    QWidgetAction *titleAction = nullptr;
};

ActionToolButton::ActionToolButton(QWidget *parent)
    : QToolButton(parent)
    , d(std::make_unique<ActionToolButtonPrivate>())
{}

ActionToolButton::~ActionToolButton()
{
    // Runs while the map and the child menu still exist; both are destroyed after this body.
    clearActions();
}

void ActionToolButton::addMenuTitle(const QString &title)
{
    auto *menu = new QMenu(this);
    auto *label = new QLabel(QStringLiteral("<b>") + title + QStringLiteral("</b>"), this);
    label->setTextFormat(Qt::RichText);
    d->titleAction = new QWidgetAction(this);
    d->titleAction->setDefaultWidget(label);
    menu->addAction(d->titleAction);
    setMenu(menu);
}

void ActionToolButton::addAction(int id, QAction *action, std::function<void(int)> function)
{
    // Without the menu of addMenuTitle there is nothing to add to.
    if (!menu() || d->actions.count(id))
        return;
    d->actions.emplace(id, RegisteredAction{action, std::move(function)});
    menu()->addAction(action);
    // The connection holds only the id and looks the function up at trigger time, so an entry
    // erased meanwhile runs nothing.
    connect(action, &QAction::triggered, this, [this, id] {
        const auto it = d->actions.find(id);
        if (it == d->actions.end() || !it->second.function)
            return;
        // A copy: the function may clear this button's actions while it runs.
        const std::function<void(int)> function = it->second.function;
        function(id);
    });
}

void ActionToolButton::removeAction(int id)
{
    const auto it = d->actions.find(id);
    if (it == d->actions.end())
        return;
    // Copied out first, since erasing the entry invalidates the iterator.
    QAction *action = it->second.action;
    if (menu())
        menu()->removeAction(action);
    d->actions.erase(it);
    // Cuts every receiver of the signal, including connections made outside this class.
    disconnect(action, &QAction::triggered, nullptr, nullptr);
}

void ActionToolButton::clearActions()
{
    QMenu *buttonMenu = menu();
    if (!buttonMenu)
        return;
    // Walks the menu's list, which a destroyed QAction leaves by itself. It is a copy, so removing
    // while looping is fine.
    const QList<QAction *> actions = buttonMenu->actions();
    for (QAction *action : actions) {
        buttonMenu->removeAction(action);
        disconnect(action, &QAction::triggered, nullptr, nullptr);
    }
    d->actions.clear();
    // The loop took the title out too, so it goes back in as the first row.
    if (d->titleAction)
        buttonMenu->addAction(d->titleAction);
}

QAction *ActionToolButton::registeredAction(int id) const
{
    const auto it = d->actions.find(id);
    return it == d->actions.end() ? nullptr : it->second.action;
}

void addMenuTitle(ActionToolButton *button, const QString &title)
{
    button->addMenuTitle(title);
}
