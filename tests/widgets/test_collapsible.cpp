/*
 * Checks a panel that folds its content away under a title button, by comparing the values its
 * three height animations hold with the heights the widgets really take. Parts looks up the title,
 * the scroll area and the animation group inside the panel, so a test can click the title and
 * watch the group run. The fixture's page supplies the layout that turns the animated minimum and
 * maximum heights into a real height. That layout works through the event loop, so a height is
 * polled for after the animation has finished, while the animated properties themselves can be
 * read at once.
 */
#include "widgets/collapsible_widget.h"

#include "widget_pictures.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// Upper limit in milliseconds for a single wait. The waits return as soon as their condition
// holds, so a large value costs time only when a test fails.
constexpr int bound = 5000;

// Borrowed pointers to children of one panel, usable only while that panel lives. The lookup goes
// by type, and findChild gives null when there is no such child.
struct Parts
{
    QToolButton *title;
    QScrollArea *content;
    QParallelAnimationGroup *animation;

    explicit Parts(CollapsibleWidget &panel)
        : title(panel.findChild<QToolButton *>())
        , content(panel.findChild<QScrollArea *>())
        , animation(panel.findChild<QParallelAnimationGroup *>())
    {}

    // The index follows the order in the group: 0 is the panel's minimumHeight, 1 its
    // maximumHeight, 2 the content's maximumHeight. The cast is unchecked, so i must name an
    // existing property animation.
    QPropertyAnimation *step(int i) const
    {
        return static_cast<QPropertyAnimation *>(animation->animationAt(i));
    }
    // Height of the content when fully open. Before a layout has been set the end value is an
    // invalid QVariant, which toInt turns into 0.
    int openHeight() const { return step(2)->endValue().toInt(); }
};

QWidget *makeContent()
{
    auto *content = new QLabel(QStringLiteral("content"));
    // A fixed height gives the tests a known lower bound for the open height, whatever the font.
    content->setFixedHeight(120);
    return content;
}

// Panels sit at the top of a page, as on a form, so the page's layout gives
// them the height their animation sets.
class CollapsibleTest : public ::testing::Test
{
protected:
    // Adding the panel to the layout makes the page its parent, so the page deletes it. Call it
    // once per test: a widget holds only one layout, and Qt refuses a second.
    CollapsibleWidget *place(CollapsibleWidget *panel)
    {
        page.resize(320, 500);
        auto *layout = new QVBoxLayout(&page);
        layout->addWidget(panel);
        // The stretch takes the spare height of the page; without it the layout would have only
        // the panel to give that space to.
        layout->addStretch();
        return panel;
    }
    void show()
    {
        page.show();
        // A failing ASSERT returns from this helper only, so the test body goes on after it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    }

    // Lives as long as the fixture, so panels placed on it stay valid through the whole test body.
    QWidget page;
};

TEST_F(CollapsibleTest, OpenPanelOpensWithItsAnimation)
{
    CollapsibleWidget &panel =
        *place(new CollapsibleWidget(nullptr, makeContent(), QStringLiteral("Details")));
    Parts parts(panel);
    ASSERT_TRUE(parts.title && parts.content && parts.animation);
    EXPECT_EQ(parts.title->text(), QStringLiteral(" Details"));
    EXPECT_EQ(parts.title->arrowType(), Qt::DownArrow);
    EXPECT_TRUE(parts.title->isChecked());
    // The constructor has already started the animation, before the page is shown.
    EXPECT_EQ(parts.animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(parts.animation->direction(), QAbstractAnimation::Forward);
    EXPECT_EQ(parts.animation->duration(), 200);
    // Only a lower bound, since the layout around the 120 pixel label may add its margins.
    EXPECT_GE(parts.openHeight(), 120);

    // The spy has to exist before show(), which runs the event loop: a 200 ms animation can finish
    // there. That is why a finish already counted is accepted below as well as one still to come.
    QSignalSpy finished(parts.animation, &QAbstractAnimation::finished);
    show();
    ASSERT_TRUE(finished.count() > 0 || finished.wait(bound));
    EXPECT_EQ(parts.content->maximumHeight(), parts.openHeight());
    EXPECT_EQ(panel.maximumHeight(), parts.step(1)->endValue().toInt());
    // Equal limits pin the height, so the page's layout can neither stretch nor squeeze the panel.
    EXPECT_EQ(panel.minimumHeight(), panel.maximumHeight());
    // The panel grows by just what the content gains; the rest of its height is the title part,
    // the same open or closed.
    EXPECT_EQ(parts.step(1)->endValue().toInt() - parts.step(1)->startValue().toInt(), parts.openHeight());
}

TEST_F(CollapsibleTest, ClosedPanelWaitsForAClickOnItsTitle)
{
    CollapsibleWidget &panel =
        *place(new CollapsibleWidget(nullptr, makeContent(), QStringLiteral("Details"), 100, true));
    Parts parts(panel);
    EXPECT_EQ(parts.title->arrowType(), Qt::RightArrow);
    EXPECT_FALSE(parts.title->isChecked());
    EXPECT_EQ(parts.animation->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(parts.content->maximumHeight(), 0);
    show();
    // The start value of the minimum height is the closed height, and later steps measure from it.
    const int closedHeight = parts.step(0)->startValue().toInt();
    EXPECT_EQ(panel.height(), closedHeight);

    QSignalSpy finished(parts.animation, &QAbstractAnimation::finished);
    QTest::mouseClick(parts.title, Qt::LeftButton);
    EXPECT_EQ(parts.title->arrowType(), Qt::DownArrow);
    EXPECT_EQ(parts.animation->state(), QAbstractAnimation::Running);
    ASSERT_TRUE(finished.wait(bound));
    EXPECT_EQ(parts.content->maximumHeight(), parts.openHeight());
    // The page's layout applies the new limits through posted events, so the real height can lag
    // behind the finished signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.height() == closedHeight + parts.openHeight(); }, bound));

    QTest::mouseClick(parts.title, Qt::LeftButton);
    EXPECT_EQ(parts.title->arrowType(), Qt::RightArrow);
    EXPECT_EQ(parts.animation->direction(), QAbstractAnimation::Backward);
    EXPECT_EQ(parts.animation->duration(), 100);
    // The same spy serves again, because wait() looks for a new emission and not at the count so
    // far.
    ASSERT_TRUE(finished.wait(bound));
    EXPECT_EQ(parts.content->maximumHeight(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.height() == closedHeight; }, bound));
}

TEST_F(CollapsibleTest, AClickDuringTheAnimationReversesItFromWhereItIs)
{
    CollapsibleWidget &panel =
        *place(new CollapsibleWidget(nullptr, makeContent(), QStringLiteral("Details"), 2000));
    Parts parts(panel);
    show();
    // A quarter of the way open, held there: the click comes at a known
    // point however the machine runs the animation.
    parts.animation->pause();
    // 500 of 2000 ms. Setting the time also updates the animated heights, so the content is partly
    // open when the click comes.
    parts.animation->setCurrentTime(500);

    // Has to be read before the click, since the content ends at height 0 and the partial height
    // is then gone.
    const int reachedHeight = parts.content->maximumHeight();
    const int at = parts.animation->currentTime();
    QTest::mouseClick(parts.title, Qt::LeftButton);
    EXPECT_EQ(parts.title->arrowType(), Qt::RightArrow);
    EXPECT_EQ(parts.animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(parts.animation->direction(), QAbstractAnimation::Backward);
    EXPECT_GE(parts.animation->currentTime(), at);
    // A run started anew backwards would begin at 2000, so a time below 1500 shows that it went on
    // from about 500.
    EXPECT_LT(parts.animation->currentTime(), 1500) << "not restarted from the open end";

    QSignalSpy finished(parts.animation, &QAbstractAnimation::finished);
    ASSERT_TRUE(finished.wait(bound));
    EXPECT_EQ(parts.content->maximumHeight(), 0);
    EXPECT_GT(reachedHeight, 0);
    EXPECT_LT(reachedHeight, parts.openHeight());
}

TEST_F(CollapsibleTest, WithoutContentThereAreNoAnimationValuesUntilALayoutComes)
{
    CollapsibleWidget panel(nullptr, nullptr, QStringLiteral("Empty"), 150, true);
    Parts parts(panel);
    ASSERT_EQ(parts.animation->animationCount(), 3);
    for (int i = 0; i < 3; ++i) {
        // Invalid start and end values are the sign that no height has been worked out yet; the
        // three animations already exist and have their targets.
        EXPECT_FALSE(parts.step(i)->startValue().isValid()) << i;
        EXPECT_FALSE(parts.step(i)->endValue().isValid()) << i;
    }
    EXPECT_EQ(parts.step(0)->targetObject(), &panel);
    EXPECT_EQ(parts.step(0)->propertyName(), QByteArray("minimumHeight"));
    EXPECT_EQ(parts.step(1)->propertyName(), QByteArray("maximumHeight"));
    EXPECT_EQ(parts.step(2)->targetObject(), parts.content);
    EXPECT_EQ(parts.step(2)->propertyName(), QByteArray("maximumHeight"));

    auto *first = new QVBoxLayout;
    first->addWidget(makeContent());
    // Becomes null when the layout is deleted, which makes the replacement further down visible to
    // the test.
    QPointer<QLayout> firstLayout = first;
    panel.setContentLayout(first);
    EXPECT_EQ(parts.content->layout(), first);
    const int collapsed = parts.step(0)->startValue().toInt();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(parts.step(i)->duration(), 150) << i;
    EXPECT_EQ(parts.step(2)->startValue().toInt(), 0);
    EXPECT_EQ(parts.step(2)->endValue().toInt(), first->sizeHint().height());
    EXPECT_EQ(parts.step(1)->startValue().toInt(), collapsed);
    // Closed height plus the layout's size hint: the same sum that bounds an open panel.
    EXPECT_EQ(parts.step(0)->endValue().toInt(), collapsed + first->sizeHint().height());

    // A new layout replaces (and deletes) the old one and resizes the values.
    auto *second = new QVBoxLayout;
    auto *taller = new QLabel(QStringLiteral("taller"));
    taller->setFixedHeight(300);
    second->addWidget(taller);
    panel.setContentLayout(second);
    EXPECT_TRUE(firstLayout.isNull());
    EXPECT_EQ(parts.step(2)->endValue().toInt(), second->sizeHint().height());
}

TEST_F(CollapsibleTest, Picture)
{
    auto *form = new QWidget;
    auto *fields = new QFormLayout(form);
    fields->addRow(QStringLiteral("Name"), new QLineEdit(QStringLiteral("Front left tweeter")));
    auto *muted = new QCheckBox;
    muted->setChecked(true);
    fields->addRow(QStringLiteral("Muted"), muted);
    CollapsibleWidget &open = *place(new CollapsibleWidget(nullptr, form, QStringLiteral("Channel"), 50));
    auto *closed = new CollapsibleWidget(nullptr, new QLabel(QStringLiteral("hidden")),
                                         QStringLiteral("Advanced"), 50, true);
    // Index 1 is between the open panel and the stretch. The cast relies on place() having given
    // the page a QVBoxLayout.
    static_cast<QVBoxLayout *>(page.layout())->insertWidget(1, closed);
    page.resize(320, 260);
    show();
    Parts parts(open);
    // The state is polled instead of spying on finished, since a 50 ms animation may already have
    // ended inside show().
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return parts.animation->state() == QAbstractAnimation::Stopped; }, bound));
    // The content's own layout follows the panel's last height a moment later.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return open.height() == open.minimumHeight() && form->height() == form->sizeHint().height(); },
        bound));
    EXPECT_TRUE(saveWidgetPicture(page, QStringLiteral("collapsible_panel")));
}

} // namespace
