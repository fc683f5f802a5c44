/*
 * Checks how a graphics item fades in and out through setVisibleAnimated(), which installs an
 * opacity effect on the item and animates it. Called without a completion function, it also shows
 * the item at the start or hides it at the end; called with one, it leaves visibility alone and
 * calls the function when the fade is over. The fixture puts an item with a 60 ms fade into a
 * scene. The fades advance in the event loop, so the tests wait there for a condition.
 */
#include "widgets/animated_graphics_item.h"

#include <QGraphicsOpacityEffect>
#include <QGraphicsScene>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Longest wait in milliseconds. A wait returns as soon as its condition holds, so a large value
// costs time only on failure.
constexpr int bound = 5000;

class Dot : public AnimatedGraphicsItem
{
public:
    using AnimatedGraphicsItem::AnimatedGraphicsItem;
    QRectF boundingRect() const override { return QRectF(0, 0, 10, 10); }
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        painter->fillRect(boundingRect(), Qt::red);
    }
};

QGraphicsOpacityEffect *opacityEffect(QGraphicsItem &item)
{
    return qobject_cast<QGraphicsOpacityEffect *>(item.graphicsEffect());
}

void traceOpacity(QGraphicsOpacityEffect *effect, std::vector<double> &steps)
{
    QObject::connect(effect, &QGraphicsOpacityEffect::opacityChanged, effect,
                     [&steps](qreal o) { steps.push_back(o); });
}

class AnimatedItemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dot = new Dot(60);
        // The scene owns the item from here on and deletes it with itself.
        scene.addItem(dot);
    }

    QGraphicsScene scene;
    Dot *dot = nullptr;
};

TEST(AnimatedGraphicsItem, StartsHiddenWithAQuarterSecondFade)
{
    Dot dot;
    EXPECT_EQ(dot.duration(), 250);
    EXPECT_FALSE(dot.isVisible());
    EXPECT_EQ(dot.graphicsEffect(), nullptr);
    EXPECT_EQ(Dot(60).duration(), 60);
}

TEST_F(AnimatedItemTest, PlainFormShowsAtOnceAndHidesAtTheEndOfTheFade)
{
    dot->setVisibleAnimated(true);
    EXPECT_TRUE(dot->isVisible());
    QPointer<QGraphicsOpacityEffect> fadeIn = opacityEffect(*dot);
    ASSERT_TRUE(fadeIn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fadeIn->opacity() == 1.0; }, bound));
    // A fade-in leaves its effect installed.
    EXPECT_EQ(dot->graphicsEffect(), fadeIn);

    // Already visible: nothing happens.
    dot->setVisibleAnimated(true);
    EXPECT_EQ(dot->graphicsEffect(), fadeIn);

    dot->setVisibleAnimated(false);
    // Installing the new effect deletes the old one at once, so the pointer is null before the
    // event loop runs.
    EXPECT_TRUE(fadeIn.isNull());
    EXPECT_TRUE(dot->isVisible());
    std::vector<double> steps;
    auto *fadeOut = opacityEffect(*dot);
    QObject::connect(fadeOut, &QGraphicsOpacityEffect::opacityChanged, fadeOut, [&](qreal o) {
        // Records just the opacity changes that arrive while the item is hidden; an empty list
        // proves that hiding came last.
        if (!dot->isVisible())
            steps.push_back(o);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dot->isVisible(); }, bound));
    EXPECT_TRUE(steps.empty()) << "hidden before the fade ended";
    EXPECT_EQ(dot->graphicsEffect(), nullptr);

    // Already hidden: nothing happens.
    dot->setVisibleAnimated(false);
    EXPECT_EQ(dot->graphicsEffect(), nullptr);
}

TEST_F(AnimatedItemTest, CompletionFormRunsAWholeFadeAndLeavesVisibilityToTheCaller)
{
    // The completion form does not change visibility, so the item is made visible first.
    dot->setVisible(true);
    int calls = 0;
    dot->setVisibleAnimated(true, [&] { ++calls; });
    // The whole fade: it starts from nearly transparent, whenever its first tick comes.
    ASSERT_NE(opacityEffect(*dot), nullptr);
    EXPECT_NEAR(opacityEffect(*dot)->opacity(), 0.01, 1e-9);
    std::vector<double> steps;
    traceOpacity(opacityEffect(*dot), steps);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, bound));
    ASSERT_FALSE(steps.empty());
    EXPECT_DOUBLE_EQ(steps.back(), 1.0);

    dot->setVisibleAnimated(false, [&] { ++calls; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 2; }, bound));
    // The item is still visible here but nearly transparent, because the effect stays at 0.01.
    EXPECT_TRUE(dot->isVisible());
    ASSERT_NE(opacityEffect(*dot), nullptr);
    EXPECT_NEAR(opacityEffect(*dot)->opacity(), 0.01, 1e-9);

    // An empty completion function is allowed.
    dot->setVisibleAnimated(true, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return opacityEffect(*dot)->opacity() == 1.0; }, bound));
}

TEST_F(AnimatedItemTest, ReplacingOrDeletingDuringAFadeIsSafe)
{
    dot->setVisible(true);
    bool firstCalled = false;
    dot->setVisibleAnimated(false, [&] { firstCalled = true; });
    QPointer<QGraphicsOpacityEffect> first = opacityEffect(*dot);
    dot->setVisibleAnimated(false);
    EXPECT_TRUE(first.isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dot->isVisible(); }, bound));
    // The replaced fade never reaches its end, so its completion function is dropped and not
    // called late.
    EXPECT_FALSE(firstCalled);

    dot->setVisibleAnimated(true);
    QPointer<QGraphicsOpacityEffect> running = opacityEffect(*dot);
    // The item's destructor takes it out of the scene, so the scene does not delete it a second
    // time.
    delete dot;
    EXPECT_TRUE(running.isNull());
    // One pass of the event loop gives a leftover tick of the fade the chance to reach the deleted
    // item.
    QTest::qWait(0);
}

} // namespace
