#pragma once

#include <QComboBox>
#include <QWidget>

#include <functional>
#include <memory>

class ActionToolButton;
class QAction;
class QToolButton;
class Ui_ActionComboBoxIndexWidget;

// The row widget laid over one entry of an ActionComboBox's list: a copy
// button with a menu of the other entries and a clear button, both shown only
// while the pointer is over the row.
class ActionComboBoxIndexWidget : public QWidget
{
    Q_OBJECT
public:
    ActionComboBoxIndexWidget(const QString &text, QWidget *parent = nullptr);
    ~ActionComboBoxIndexWidget() override;

    // Adds a copy target to the copy button's menu. The row takes ownership
    // of `action`: it lives as long as the row or until the copy menu is cleared.
    void addCopyAction(int id, QAction *action, std::function<void(int)> function);
    void clearCopyActions();

    ActionToolButton *copyToolButton() const;
    QToolButton *clearToolButton() const;

signals:
    void clearToolButtonClicked();

protected:
    bool event(QEvent *event) override;

private:
    std::unique_ptr<Ui_ActionComboBoxIndexWidget> ui;
};

class ActionComboBoxPrivate;

// A combo box whose list rows carry copy and clear buttons (the preset selector).
class ActionComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit ActionComboBox(QWidget *parent = nullptr);
    ~ActionComboBox() override;

    // Appends an entry shown as "  " + text. Choosing entry j in the copy
    // menu of the row of entry i calls entry j's function with (j, i).
    void addActionItem(const QString &text, std::function<void(int target, int source)> function);

    // Offers only the first `count` entries: the others stay in place (the
    // entries keep their indices) but are hidden, cannot be chosen and are
    // left out of every copy menu. All entries are offered until this is
    // called.
    void setOfferedCount(int count);
    int offeredCount() const;

    // The row widget of entry `index`, or null. The rows are built when the
    // list first opens, or here when asked for before that.
    ActionComboBoxIndexWidget *indexWidget(int index);

    void showPopup() override;

signals:
    void actionClear(int idx);

private:
    void buildRows();

    std::unique_ptr<ActionComboBoxPrivate> d;
};
