#pragma once

#include <QToolButton>

#include <functional>
#include <memory>

class ActionToolButtonPrivate;

// A tool button whose pop-up menu lists actions registered under integer ids,
// each with a function that receives the id, below a bold title row.
// addMenuTitle installs the menu and must run before actions are added.
class ActionToolButton : public QToolButton
{
    Q_OBJECT
public:
    explicit ActionToolButton(QWidget *parent = nullptr);
    ~ActionToolButton() override;

    // QWidget's overloads of these names stay usable beside ours.
    using QWidget::addAction;
    using QWidget::removeAction;

    // Gives the button a menu headed by `title` in bold (a label: choosing it
    // triggers nothing).
    void addMenuTitle(const QString &title);
    // Registers `action` under `id`; triggering it calls `function(id)`. An id
    // that is registered already keeps its action and the call does nothing.
    // The button does not own the action.
    void addAction(int id, QAction *action, std::function<void(int)> function);
    // Takes the action of `id` out of the menu and disconnects its triggered
    // signal; an unknown id does nothing.
    void removeAction(int id);
    // Leaves the menu with its title row only.
    void clearActions();

    // The action registered under `id`, or null.
    QAction *registeredAction(int id) const;

private:
    std::unique_ptr<ActionToolButtonPrivate> d;
};

// The same as button->addMenuTitle(title), for code that prefers a free function.
void addMenuTitle(ActionToolButton *button, const QString &title);
