/*
 * Checks that the screen base's slots can be called by name and land in a page's overrides, and
 * that the shadowed widgets bring their own shadow and keep it.
 */
#include "scenes/abstract_screen.h"
#include "scenes/shadowed_widgets.h"

#include <QGraphicsDropShadowEffect>
#include <QMetaMethod>
#include <QShowEvent>

#include <gtest/gtest.h>

namespace {

// Declares no meta-object of its own, so a call by name is looked up in AbstractScreen's and
// reaches these overrides through virtual dispatch.
class TestPage : public AbstractScreen
{
public:
    void onDspConnected(bool bConnected) override { connectedCalls.push_back(bConnected); }
    int shown = 0;
    std::vector<bool> connectedCalls;

protected:
    void showEvent(QShowEvent *) override { ++shown; }
};

} // namespace

TEST(ScreenBase, SlotsRunThePagesOverridesWhenInvokedByName)
{
    const QMetaObject &meta = AbstractScreen::staticMetaObject;
    EXPECT_STREQ(meta.className(), "AbstractScreen");
    // Subtracting the offset leaves the methods AbstractScreen itself declares. The count is
    // asserted because the indices below depend on it, as they do on the order of declaration.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 2);
    EXPECT_EQ(meta.method(meta.methodOffset()).methodSignature(), "onDspConnected(bool)");
    EXPECT_EQ(meta.method(meta.methodOffset() + 1).methodSignature(), "showEvent(QShowEvent*)");
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset());

    TestPage page;
    EXPECT_TRUE(QMetaObject::invokeMethod(&page, "onDspConnected", Q_ARG(bool, true)));
    EXPECT_TRUE(QMetaObject::invokeMethod(&page, "onDspConnected", Q_ARG(bool, false)));
    EXPECT_EQ(page.connectedCalls, (std::vector<bool>{true, false}));
    QShowEvent event;
    // showEvent() is protected here, yet a call through the meta-object reaches it, as C++ access
    // is not checked there.
    EXPECT_TRUE(QMetaObject::invokeMethod(&page, "showEvent", Q_ARG(QShowEvent *, &event)));
    EXPECT_EQ(page.shown, 1);
}

TEST(ScreenBase, ShadowedWidgetsCarryTheirShadowFromConstructionAndAfterReparenting)
{
    auto check = [](QWidget *widget) {
        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(widget->graphicsEffect());
        ASSERT_NE(shadow, nullptr);
        EXPECT_EQ(shadow->color(), QColor(0, 0, 0, 128));
        EXPECT_DOUBLE_EQ(shadow->blurRadius(), 4.0);
        EXPECT_EQ(shadow->offset(), QPointF(2.0, 2.0));
    };
    QWidget parent;
    auto *label = new ShadowedLabel;
    auto *box = new ShadowedCheckBox;
    // No meta-object of their own.
    EXPECT_EQ(label->metaObject(), &QLabel::staticMetaObject);
    EXPECT_EQ(box->metaObject(), &QCheckBox::staticMetaObject);
    check(label);
    check(box);
    // From here the parent on the stack owns both widgets, and the shadow set at construction must
    // survive the move.
    label->setParent(&parent);
    box->setParent(&parent);
    check(label);
    check(box);
}
