#include "widgets/action_combo_box.h"

#include "ui_action_combo_box_index_widget.h"

#include <QAbstractItemView>
#include <QAction>
#include <QEvent>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QStandardItemModel>

#include <algorithm>
#include <limits>
#include <map>

ActionComboBoxIndexWidget::ActionComboBoxIndexWidget(const QString &text, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui_ActionComboBoxIndexWidget>())
{
    ui->setupUi(this);
    ui->copyToolButton->hide();
    ui->clearToolButton->hide();
    connect(ui->clearToolButton, &QToolButton::clicked, this, [this] { emit clearToolButtonClicked(); });
    ui->copyToolButton->addMenuTitle(QStringLiteral("Copy ") + text + QStringLiteral(" to ..."));
}

ActionComboBoxIndexWidget::~ActionComboBoxIndexWidget() = default;

void ActionComboBoxIndexWidget::addCopyAction(int id, QAction *action, std::function<void(int)> function)
{
    action->setParent(this);
    ui->copyToolButton->addAction(id, action, std::move(function));
}

void ActionComboBoxIndexWidget::clearCopyActions()
{
    const QList<QAction *> previous = ui->copyToolButton->menu()->actions();
    ui->copyToolButton->clearActions();
    // The copy actions belong to this row; the title row belongs to the button.
    // Later, because a copy function may be running from one of them.
    for (QAction *action : previous)
        if (action->parent() == this)
            action->deleteLater();
}

ActionToolButton *ActionComboBoxIndexWidget::copyToolButton() const
{
    return ui->copyToolButton;
}

QToolButton *ActionComboBoxIndexWidget::clearToolButton() const
{
    return ui->clearToolButton;
}

// Events reach the row's layout before they reach this handler, so the row
// still lays out; painting and input go to the child buttons. The row itself
// only shows and hides its buttons and leaves every event unhandled.
bool ActionComboBoxIndexWidget::event(QEvent *event)
{
    if (event->type() == QEvent::Enter) {
        ui->copyToolButton->show();
        ui->clearToolButton->show();
    } else if (event->type() == QEvent::Leave) {
        ui->copyToolButton->hide();
        ui->clearToolButton->hide();
    }
    return false;
}

namespace {

struct ActionItem
{
    QString text;
    std::function<void(int target, int source)> function;
};

// Styles that show the list as a menu (Fusion, the style sheets' base on
// Linux) give the combo box a delegate that never places row widgets, so they
// would all sit on the first row, and that ignores the rows' size hints, so
// rows grow wider than the list and cut off their buttons. This delegate
// leaves painting and input to the style's own delegate, honours the size
// hint and lays each row widget over its row.
class RowWidgetDelegate : public QAbstractItemDelegate
{
public:
    RowWidgetDelegate(QAbstractItemDelegate *styleDelegate, QObject *parent)
        : QAbstractItemDelegate(parent)
        , styleDelegate(styleDelegate)
    {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (styleDelegate)
            styleDelegate->paint(painter, option, index);
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QVariant hint = index.data(Qt::SizeHintRole);
        if (hint.isValid())
            return hint.toSize();
        return styleDelegate ? styleDelegate->sizeHint(option, index) : QSize();
    }
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override
    {
        return styleDelegate && styleDelegate->editorEvent(event, model, option, index);
    }
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &) const override
    {
        editor->setGeometry(option.rect);
    }

private:
    QPointer<QAbstractItemDelegate> styleDelegate;
};

} // namespace

class ActionComboBoxPrivate
{
public:
    explicit ActionComboBoxPrivate(ActionComboBox *q)
        : q(q)
    {}

    // Lays a row widget over entry idx.
    void addRow(int idx);
    // Every row's copy menu lists all other entries.
    void rebuildCopyMenus();

    // Whether entry idx is offered.
    bool offered(int idx) const { return idx < offeredCount; }
    // Hides and disables entry idx unless it is offered.
    void applyOffer(int idx);

    ActionComboBox *q;
    std::map<int, ActionItem> items;
    int offeredCount = std::numeric_limits<int>::max();
    // The row widgets and their menus are built when the list first opens:
    // until then nobody sees them, and each costs a form and a menu.
    bool rowsBuilt = false;
};

void ActionComboBoxPrivate::addRow(int idx)
{
    auto *row = new ActionComboBoxIndexWidget(items[idx].text);
    QObject::connect(row, &ActionComboBoxIndexWidget::clearToolButtonClicked, q,
                     [this, idx] { emit q->actionClear(idx); });
    q->view()->setIndexWidget(q->model()->index(idx, 0), row);
}

void ActionComboBoxPrivate::applyOffer(int idx)
{
    if (auto *list = qobject_cast<QStandardItemModel *>(q->model())) {
        if (QStandardItem *item = list->item(idx))
            item->setEnabled(offered(idx));
    }
    if (auto *view = qobject_cast<QListView *>(q->view()))
        view->setRowHidden(idx, !offered(idx));
}

void ActionComboBoxPrivate::rebuildCopyMenus()
{
    const int count = q->count();
    for (int i = 0; i < count; ++i) {
        ActionComboBoxIndexWidget *rowWidget =
            qobject_cast<ActionComboBoxIndexWidget *>(q->view()->indexWidget(q->model()->index(i, 0)));
        if (!rowWidget)
            continue;
        rowWidget->clearCopyActions();
        for (int j = 0; j < count; ++j) {
            if (j == i || !offered(j))
                continue;
            const auto item = items.find(j);
            auto *action = new QAction(item == items.end() ? QString() : item->second.text);
            rowWidget->addCopyAction(j, action, [this, i](int target) {
                const auto it = items.find(target);
                if (it != items.end() && it->second.function)
                    it->second.function(target, i);
            });
        }
    }
}

ActionComboBox::ActionComboBox(QWidget *parent)
    : QComboBox(parent)
    , d(std::make_unique<ActionComboBoxPrivate>(this))
{
    setItemDelegate(new RowWidgetDelegate(itemDelegate(), this));
}

ActionComboBox::~ActionComboBox() = default;

ActionComboBoxIndexWidget *ActionComboBox::indexWidget(int index)
{
    buildRows();
    return qobject_cast<ActionComboBoxIndexWidget *>(view()->indexWidget(model()->index(index, 0)));
}

void ActionComboBox::addActionItem(const QString &text, std::function<void(int target, int source)> function)
{
    insertItem(count(), QIcon(), QStringLiteral("  ") + text, QVariant());
    const int idx = count() - 1;
    d->items[idx] = ActionItem{text, std::move(function)};
    model()->setData(model()->index(idx, 0), QSize(28, 28), Qt::SizeHintRole);
    d->applyOffer(idx);
    if (d->rowsBuilt) {
        d->addRow(idx);
        d->rebuildCopyMenus();
    }
}

void ActionComboBox::setOfferedCount(int count)
{
    count = std::max(count, 0);
    if (count == d->offeredCount)
        return;
    d->offeredCount = count;
    for (int idx = 0; idx < this->count(); ++idx)
        d->applyOffer(idx);
    if (d->rowsBuilt)
        d->rebuildCopyMenus();
}

int ActionComboBox::offeredCount() const
{
    return std::min(d->offeredCount, count());
}

void ActionComboBox::showPopup()
{
    buildRows();
    QComboBox::showPopup();
}

void ActionComboBox::buildRows()
{
    if (d->rowsBuilt)
        return;
    d->rowsBuilt = true;
    for (int idx = 0; idx < count(); ++idx)
        d->addRow(idx);
    d->rebuildCopyMenus();
}
