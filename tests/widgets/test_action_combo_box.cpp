// The preset selector: a combo box whose rows copy one entry onto another or
// clear it, and the tool button with its menu of registered actions.

#include "style_test_support.h"

#include "widgets/action_combo_box.h"
#include "widgets/action_tool_button.h"

#include <QAbstractItemView>
#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWidgetAction>

#include <utility>
#include <vector>

namespace {

// The rows of a tool button's menu as a user reads them: the title label's
// text first, then the action texts.
QStringList menuRows(QToolButton *button)
{
    // A button without a menu gives an empty list, so a missing menu and a menu with nothing but a
    // title compare differently.
    QStringList rows;
    if (!button->menu())
        return rows;
    for (QAction *action : button->menu()->actions()) {
        // QWidgetAction is itself a QAction, so it has to be tested for first; the plain branch
        // would read its text and miss the label.
        if (auto *titleAction = qobject_cast<QWidgetAction *>(action)) {
            auto *label = qobject_cast<QLabel *>(titleAction->defaultWidget());
            // The prefix keeps a title apart from an action with the same text. A widget action
            // holding something other than a QLabel is listed as "widget".
            rows << (label ? QStringLiteral("title:") + label->text() : QStringLiteral("widget"));
        } else {
            rows << action->text();
        }
    }
    return rows;
}

// Collects the calls made by the copy menus. The callbacks capture the fixture, so the boxes are
// locals of the test bodies and die before it.
class ActionComboBoxTest : public StyledTest
{
protected:
    // Target first, then source: choosing Preset 1 in the menu of row 2 records (0, 2).
    std::vector<std::pair<int, int>> copies;

    // Numbering starts at 1 on each call, so a second call with count 1 appends another "Preset 1"
    // and not the next number.
    void addPresets(ActionComboBox &box, int count)
    {
        for (int i = 1; i <= count; ++i)
            box.addActionItem(QStringLiteral("Preset %1").arg(i),
                              [this](int target, int source) { copies.emplace_back(target, source); });
    }
};

TEST_F(ActionComboBoxTest, FirstRowMenuHoldsOnlyItsTitle)
{
    ActionComboBox box;
    addPresets(box, 1);
    // The combo box text carries two leading spaces; the menu title and the menu entries use the
    // name without them.
    EXPECT_EQ(box.itemText(0), QStringLiteral("  Preset 1"));
    ActionComboBoxIndexWidget *row = box.indexWidget(0);
    ASSERT_NE(row, nullptr);
    // A row is no target for itself, so with a single entry nothing follows the title.
    EXPECT_EQ(menuRows(row->copyToolButton()),
              QStringList{QStringLiteral("title:<b>Copy Preset 1 to ...</b>")});
    // The size is read from the model's SizeHintRole. Its height of 28 is also the row height
    // expected once the list is open.
    EXPECT_EQ(box.model()->data(box.model()->index(0, 0), Qt::SizeHintRole).toSize(), QSize(28, 28));
}

TEST_F(ActionComboBoxTest, EachRowOffersTheOtherEntriesInOrder)
{
    ActionComboBox box;
    addPresets(box, 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(box.itemText(i), QStringLiteral("  Preset %1").arg(i + 1));
        // For i = 1 the list becomes the title for Preset 2, then Preset 1, Preset 3 and Preset 4:
        // the row's own entry is skipped and the rest keep their order.
        QStringList expected{QStringLiteral("title:<b>Copy Preset %1 to ...</b>").arg(i + 1)};
        for (int j = 0; j < 4; ++j) {
            if (j != i)
                expected << QStringLiteral("Preset %1").arg(j + 1);
        }
        EXPECT_EQ(menuRows(box.indexWidget(i)->copyToolButton()), expected);
    }
}

TEST_F(ActionComboBoxTest, CopyMenuCallsTheFunctionWithTargetAndSource)
{
    ActionComboBox box;
    addPresets(box, 4);
    ActionToolButton *copy = box.indexWidget(2)->copyToolButton();
    // The ids in a copy menu are the row indexes of the targets, so id 0 in the menu of row 2
    // means copying Preset 3 onto Preset 1.
    QAction *preset1 = copy->registeredAction(0);
    ASSERT_NE(preset1, nullptr);
    EXPECT_EQ(preset1->text(), QStringLiteral("Preset 1"));
    preset1->trigger();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], std::make_pair(0, 2));

    // The menu as the user sees it: the bold title row above the targets.
    copy->menu()->popup(QPoint(0, 0));
    // popup() returns at once, unlike exec(), so the menu has to be waited for before its picture
    // is taken.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(copy->menu()));
    saveRendered(copy->menu(), QStringLiteral("action_copy_menu.png"));
    copy->menu()->hide();
}

TEST_F(ActionComboBoxTest, ClearButtonOfARowEmitsItsIndex)
{
    ActionComboBox box;
    addPresets(box, 4);
    QSignalSpy cleared(&box, &ActionComboBox::actionClear);
    QToolButton *clear = box.indexWidget(2)->clearToolButton();
    // A row keeps its buttons hidden until the pointer enters it, so the button is shown by hand
    // before the click.
    clear->show();
    QTest::mouseClick(clear, Qt::LeftButton);
    ASSERT_EQ(cleared.size(), 1);
    EXPECT_EQ(cleared[0][0].toInt(), 2);
}

TEST_F(ActionComboBoxTest, RowButtonsShowOnlyWhileThePointerIsOverTheRow)
{
    ActionComboBox box;
    addPresets(box, 4);
    box.resize(180, 28);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    box.showPopup();
    ActionComboBoxIndexWidget *row = box.indexWidget(1);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.view()->window()));
    // Opening the list is not enough to show the buttons; they stay hidden until the row gets an
    // enter event.
    EXPECT_FALSE(row->copyToolButton()->isVisible());
    EXPECT_FALSE(row->clearToolButton()->isVisible());

    // The enter event is sent directly, with matching local and global positions, so the result
    // does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(20, 10), QPointF(20, 10), row->mapToGlobal(QPointF(20, 10)));
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->copyToolButton()->isVisible());
    EXPECT_TRUE(row->clearToolButton()->isVisible());
    // The row still lays out its buttons although it handles no event itself.
    // The view places its row widgets over their rows on its delayed layout.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return row->geometry() == box.view()->visualRect(box.model()->index(1, 0)); }, 5000));
    EXPECT_GT(row->clearToolButton()->x(), row->copyToolButton()->x());
    EXPECT_LE(row->clearToolButton()->geometry().right(), row->width());
    EXPECT_EQ(row->height(), 28);
    saveRendered(box.view()->window(), QStringLiteral("action_combo_box_popup.png"));

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->copyToolButton()->isVisible());
    EXPECT_FALSE(row->clearToolButton()->isVisible());
    box.hidePopup();
    // The class name comes from the meta-object. Without Q_OBJECT in the row class this would be
    // the name of its base, and qobject_cast could not tell the two apart.
    EXPECT_STREQ(row->metaObject()->className(), "ActionComboBoxIndexWidget");
}

// The rows are made when the list first opens: until then the view holds no
// row widget; once open, every row copies and clears, and an entry added
// later gets its row and a place in every menu at once.
TEST_F(ActionComboBoxTest, RowsAreBuiltWhenTheListFirstOpens)
{
    ActionComboBox box;
    addPresets(box, 3);
    // Asks the view and not box.indexWidget(): the tests above get rows from that call without
    // ever opening the list, so it could not show that the view starts empty.
    const auto rowInView = [&](int i) {
        return qobject_cast<ActionComboBoxIndexWidget *>(box.view()->indexWidget(box.model()->index(i, 0)));
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rowInView(i), nullptr) << i;

    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    // Alt+Down opens the list by the keyboard path of QComboBox, so the rows must be built there
    // too and not just on a direct showPopup() from a test.
    QTest::keyClick(&box, Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.view()->window()));
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(rowInView(i), nullptr) << i;
    rowInView(2)->copyToolButton()->registeredAction(0)->trigger();
    EXPECT_EQ(copies, (std::vector<std::pair<int, int>>{{0, 2}}));
    QSignalSpy cleared(&box, &ActionComboBox::actionClear);
    rowInView(1)->clearToolButton()->click();
    ASSERT_EQ(cleared.size(), 1);
    EXPECT_EQ(cleared[0][0].toInt(), 1);
    box.hidePopup();

    // A null function is accepted for an entry. The list has been open once, so the new row must
    // exist without opening it again.
    box.addActionItem(QStringLiteral("Preset 4"), nullptr);
    ASSERT_NE(rowInView(3), nullptr);
    EXPECT_EQ(menuRows(rowInView(0)->copyToolButton()).last(), QStringLiteral("Preset 4"));
    EXPECT_EQ(menuRows(rowInView(3)->copyToolButton()),
              (QStringList{QStringLiteral("title:<b>Copy Preset 4 to ...</b>"), QStringLiteral("Preset 1"),
                           QStringLiteral("Preset 2"), QStringLiteral("Preset 3")}));
}

class ActionToolButtonTest : public StyledTest
{
protected:
    std::vector<int> called;
    // Makes a callback that appends the id it is called with, so called shows both how often and
    // under which id an action ran.
    std::function<void(int)> record()
    {
        return [this](int id) { called.push_back(id); };
    }
};

TEST_F(ActionToolButtonTest, RepeatedIdLeavesTheMenuUnchanged)
{
    ActionToolButton button;
    // The title comes first because it creates the menu; without a menu addAction() registers
    // nothing.
    button.addMenuTitle(QStringLiteral("Copy EQ to ..."));
    QAction first(QStringLiteral("Left"));
    QAction second(QStringLiteral("Right"));
    button.addAction(1, &first, record());
    // The id is already taken by first, so second is neither put in the menu nor connected.
    button.addAction(1, &second, record());
    EXPECT_EQ(menuRows(&button),
              (QStringList{QStringLiteral("title:<b>Copy EQ to ...</b>"), QStringLiteral("Left")}));
    second.trigger();
    EXPECT_TRUE(called.empty());
    first.trigger();
    EXPECT_EQ(called, std::vector<int>{1});
}

TEST_F(ActionToolButtonTest, RemovingAnUnknownIdDoesNothingAndAKnownOneDisconnects)
{
    ActionToolButton button;
    button.addMenuTitle(QStringLiteral("Copy EQ to ..."));
    QAction action(QStringLiteral("Left"));
    button.addAction(3, &action, record());
    button.removeAction(7);
    EXPECT_EQ(menuRows(&button).size(), 2);
    // Removal takes the action out of the menu and cuts its connection, but the action object
    // belongs to the test and can still be triggered.
    button.removeAction(3);
    EXPECT_EQ(menuRows(&button).size(), 1);
    action.trigger();
    EXPECT_TRUE(called.empty());
    // QWidget's overloads of the same names still work.
    QAction widgetAction(QStringLiteral("plain"));
    button.QWidget::addAction(&widgetAction);
    EXPECT_TRUE(button.actions().contains(&widgetAction));
}

TEST_F(ActionToolButtonTest, ClearActionsLeavesTheTitleOrNothing)
{
    ActionToolButton bare;
    // Clearing a button that never had a title must not create a menu as a side effect.
    bare.clearActions();
    EXPECT_EQ(bare.menu(), nullptr);
    QAction ignored(QStringLiteral("x"));
    bare.addAction(1, &ignored, record());
    EXPECT_EQ(bare.registeredAction(1), nullptr) << "no menu to add to";

    ActionToolButton button;
    addMenuTitle(&button, QStringLiteral("Copy EQ to ..."));
    QAction a(QStringLiteral("A"));
    QAction b(QStringLiteral("B"));
    button.addAction(1, &a, record());
    button.addAction(2, &b, record());
    button.clearActions();
    EXPECT_EQ(menuRows(&button), QStringList{QStringLiteral("title:<b>Copy EQ to ...</b>")});
    a.trigger();
    EXPECT_TRUE(called.empty());
    // The ids are free again.
    button.addAction(1, &b, record());
    // b was registered as id 2 before the clear. Had that connection survived, called would hold a
    // 2 beside the 1.
    b.trigger();
    EXPECT_EQ(called, std::vector<int>{1});
}

TEST_F(ActionComboBoxTest, CopyActionsGoWithTheirRow)
{
    // QPointer turns null when its object is deleted, which lets the test see the end of actions
    // it does not own.
    QPointer<QAction> copyAction;
    QPointer<QAction> replaced;
    {
        ActionComboBox box;
        addPresets(box, 2);
        replaced = box.indexWidget(0)->copyToolButton()->registeredAction(1);
        addPresets(box, 1); // rebuilds every row's menu
        copyAction = box.indexWidget(0)->copyToolButton()->registeredAction(1);
        ASSERT_FALSE(copyAction.isNull());
        EXPECT_NE(copyAction.data(), replaced.data());
        // Deferred deletions run in the event loop, and none is running here, so they are carried
        // out by hand for all objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(replaced.isNull()) << "a rebuilt menu's old actions are deleted";
    }
    // Leaving the scope destroyed the box, and the action went with it at once, without another
    // round of deferred deletion.
    EXPECT_TRUE(copyAction.isNull());
}

} // namespace
