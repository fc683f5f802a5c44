// The master-node page: three page buttons beside the general test form, the
// bus log and the level test form.

#include "bus_form_fixture.h"
#include "busdiag/general_test_widget.h"
#include "busdiag/level_test_widget.h"
#include "busdiag/log_widget.h"
#include "busdiag/masternode_screen.h"
#include "model/headunit_model.h"
#include "style_test_support.h"
#include "underlay_page.h"
#include "wheel_events.h"
#include "widgets/stacked_widget.h"
#include "widgets/wheel_guard.h"

#include <QLinearGradient>
#include <QApplication>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// These tests drive a MasternodeScreen through its page buttons, its onScreenChanged slot and
// wheel events. Most of them compare two results that must stay in step: the index shown by the
// StackedWidget and the list of checked page buttons. SetUp prepares the base fixture first, then
// builds the screen and looks up its stack, so a test body starts with both ready. The screen
// belongs to the fixture and is dropped in destroyWidgets.
class MasternodeScreenTest : public BusFormTest
{
protected:
    void SetUp() override
    {
        BusFormTest::SetUp();
        screen = std::make_unique<MasternodeScreen>();
        stack = screen->findChild<StackedWidget *>(QStringLiteral("stackedWidget"));
        // GoogleTest skips the test body after a fatal failure in SetUp, so the tests can use the
        // stack without checking it for null.
        ASSERT_NE(stack, nullptr);
    }
    void destroyWidgets() override { screen.reset(); }

    // Finds a button by its object name. A missing one is recorded with EXPECT, because ASSERT
    // cannot be used in a function that returns a value.
    QPushButton *button(const char *name) const
    {
        auto *found = screen->findChild<QPushButton *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // The names of the checked page buttons.
    std::vector<std::string> checked() const
    {
        std::vector<std::string> names;
        for (const char *name : {"btnControls", "btnLogging", "btnLevels"}) {
            if (button(name)->isChecked())
                names.emplace_back(name);
        }
        return names;
    }
    // Calls the slot by name through Qt's meta-object, so a renamed slot or a changed argument
    // type fails here at run time, not when compiling. The page is cast without a range check,
    // which lets a test pass a number that is no page.
    void invokeScreenChanged(int page)
    {
        ASSERT_TRUE(
            QMetaObject::invokeMethod(screen.get(), "onScreenChanged",
                                      Q_ARG(MasternodeScreen::Screen, MasternodeScreen::Screen(page))));
    }

    std::unique_ptr<MasternodeScreen> screen;
    StackedWidget *stack = nullptr;
};

TEST_F(MasternodeScreenTest, PagesAndTheirButtonsGoTogether)
{
    ASSERT_EQ(stack->count(), 3);
    EXPECT_NE(qobject_cast<vndsp::masternode::GeneralTestWidget *>(stack->widget(0)), nullptr);
    EXPECT_NE(qobject_cast<vndsp::masternode::LogWidget *>(stack->widget(1)), nullptr);
    EXPECT_NE(qobject_cast<vndsp::masternode::LevelTestWidget *>(stack->widget(2)), nullptr);
    EXPECT_EQ(stack->currentIndex(), 0);
    EXPECT_EQ(checked(), std::vector<std::string>{"btnControls"});

    // The second click lands on a button that is already checked. It must stay checked instead of
    // toggling off, and the page must stay too.
    for (int click = 0; click < 2; ++click) {
        QTest::mouseClick(button("btnLevels"), Qt::LeftButton);
        EXPECT_EQ(stack->currentIndex(), 2);
        EXPECT_EQ(checked(), std::vector<std::string>{"btnLevels"});
    }

    invokeScreenChanged(1);
    EXPECT_EQ(stack->currentIndex(), 1);
    EXPECT_EQ(checked(), std::vector<std::string>{"btnLogging"});
    // The stack has indices 0 to 2, so 5 selects nothing: page 1 stays on show, but no button
    // matches and the checked list becomes empty.
    invokeScreenChanged(5);
    EXPECT_EQ(stack->currentIndex(), 1);
    EXPECT_EQ(checked(), std::vector<std::string>{});

    invokeScreenChanged(0);
    // Neither a connect nor a disconnect may move the user to another page, whether the screen is
    // told directly or the harness changes its state.
    for (bool connected : {true, false}) {
        screen->onDspConnected(connected);
        harness->setConnectedState(connected);
        EXPECT_EQ(stack->currentIndex(), 0);
        EXPECT_EQ(checked(), std::vector<std::string>{"btnControls"});
    }
}

TEST_F(MasternodeScreenTest, MenuColumnHasItsGradientAndWideButtons)
{
    QWidget *menu = screen->findChild<QWidget *>(QStringLiteral("menuWidget"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->parentWidget(), screen.get()); // the style sheet selects a direct child
    // The palette keeps a separate brush for each pair of group and role, so all nine are checked.
    // One left out would show a flat colour only in that state, for example while the window is
    // inactive.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (QPalette::ColorRole role : {QPalette::Window, QPalette::Button, QPalette::Base}) {
            const QGradient *gradient = menu->palette().brush(group, role).gradient();
            // gradient() returns null for a brush that holds a plain colour or pixmap, so this has
            // to stop the test before the pointer is used.
            ASSERT_NE(gradient, nullptr);
            // The type must be confirmed before the static_cast below, which does no check itself.
            ASSERT_EQ(gradient->type(), QGradient::LinearGradient);
            // In this mode coordinates are fractions of the painted object, so (0, 0) to (0, 1)
            // runs from its top to its bottom at any height.
            EXPECT_EQ(gradient->coordinateMode(), QGradient::ObjectBoundingMode);
            const auto *linear = static_cast<const QLinearGradient *>(gradient);
            EXPECT_EQ(linear->start(), QPointF(0, 0));
            EXPECT_EQ(linear->finalStop(), QPointF(0, 1));
            const QGradientStops expected = {{0, QColor(0xa3, 0xa3, 0xa3)},
                                             {0.23, QColor(0x85, 0x85, 0x85)},
                                             {0.63, QColor(0x85, 0x85, 0x85)},
                                             {1, QColor(0xa3, 0xa3, 0xa3)}};
            EXPECT_EQ(gradient->stops(), expected);
        }
    }
    screen->resize(1024, 700);
    screen->show();
    // Widths are only meaningful once the window is shown and its layout has run.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    for (const char *name : {"btnControls", "btnLogging", "btnLevels"})
        EXPECT_GE(button(name)->width(), 150) << name;
}

TEST_F(MasternodeScreenTest, RendersEachPage)
{
    registerDspResources();
    qApp->setStyleSheet(applicationStyleSheet());
    harness->setBusProduct(0x4006, 0, {"MOST150"});
    model->headunit()->setBass(-5);
    model->headunit()->setBalance(15);
    harness->setConnectedState(true);
    // The underlay's layout takes the screen as a child. Being a local, the underlay is destroyed
    // before the fixture drops the screen, and its destructor unparents the screen first, so the
    // screen is deleted only once.
    UnderlayPage underlay(screen.get());
    underlay.resize(1200, 760);
    underlay.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&underlay));
    const char *names[] = {"masternode_controls.png", "masternode_logging.png", "masternode_levels.png"};
    for (int page = 0; page < 3; ++page) {
        invokeScreenChanged(page);
        // Lets the layout and paint events queued by the page change run before the picture is
        // taken.
        QApplication::processEvents();
        saveRendered(&underlay, QString::fromLatin1(names[page]));
    }
    // The style sheet belongs to the application, not to this screen, so it would otherwise carry
    // over into later tests in the same process.
    qApp->setStyleSheet(QString());
}

} // namespace

TEST_F(MasternodeScreenTest, TheWheelMovesALevelSliderOnlyWhileItHasTheFocus)
{
    installWheelGuard();
    harness->setConnectedState(true);
    screen->resize(1200, 760);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    // Both sliders are tested on the levels page, which must be the visible one: Qt gives the
    // focus only to a widget that is shown.
    QTest::mouseClick(button("btnLevels"), Qt::LeftButton);
    for (const char *name : {"inputGainVolume", "volumeSlider"}) {
        auto *slider = screen->findChild<QSlider *>(QString::fromLatin1(name));
        ASSERT_NE(slider, nullptr) << name;
        // From the middle a slider can move either way. At one end a wheel step could be clamped,
        // and an unchanged value would prove nothing.
        slider->setValue((slider->minimum() + slider->maximum()) / 2);
        const int before = slider->value();
        screen->setFocus();
        // Confirms the precondition of the first half; a slider that kept the focus would be
        // allowed to move.
        ASSERT_FALSE(slider->hasFocus());
        ASSERT_TRUE(turnWheel(slider, 1)) << name;
        EXPECT_EQ(slider->value(), before) << name << " moved without the focus";
        slider->setFocus();
        ASSERT_TRUE(turnWheel(slider, 1)) << name;
        EXPECT_NE(slider->value(), before) << name << " ignored the wheel with the focus";
    }
}
