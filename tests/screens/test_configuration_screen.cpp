/*
 * Checks which forms the configuration page shows, and where it places them, as the connection,
 * the product's flags and the enabled speakers change. A harness plays the device: a test sets the
 * product and the state, raises the connected signal, and then looks at the page's layouts and at
 * each form's own hidden flag. Forms fade in and out, so the checks on them often wait instead of
 * reading the flag at once. Two cases go beyond the fixture's page: one builds the channel
 * equalizer page in a stack, and one puts a page in a window of fixed size to watch a box's
 * position.
 */
#include "screens/channel_eq_screen.h"
#include "screens/configuration_screen.h"

#include "editors/input_gains_form.h"
#include "editors/vehicle_form.h"
#include "widgets/animated_widget.h"

#include "combo_list_choice.h"
#include "gtest_wait.h"
#include "record_page_fixture.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QStackedWidget>

#include <memory>

using vndsp::connect::AbstractVnpConnect;
using vndsp::model::DspModel;

namespace {

// Holds one page and direct pointers to the parts the tests look at. The base creates the harness
// before the page and destroys it after, since the page listens to it.
class ConfigurationScreenTest : public RecordPageTest<ConfigurationScreen>
{
protected:
    void SetUp() override
    {
        RecordPageTest::SetUp();
        makeScreen();
    }

    // Drops the old page before building the new one; a plain assignment would have both alive for
    // a moment, both listening to the same harness.
    void makeScreen()
    {
        screen.reset();
        screen = std::make_unique<ConfigurationScreen>();
        vehicleForm = screen->findChild<VehicleSelectForm *>();
        gainsForm = screen->findChild<InputGainsForm *>();
        masterEq = screen->findChild<QWidget *>("EqualizerEditorForm");
        channelMap = screen->findChild<QWidget *>("ChannelMapForm");
        rightLine = screen->findChild<QFrame *>("rightLine");
        rightLayout = screen->findChild<QBoxLayout *>("rightLayout");
        farRightLayout = screen->findChild<QBoxLayout *>("farRightLayout");
        // A failed ASSERT leaves just this function, not the test that called it, though the test
        // is still marked as failed.
        ASSERT_TRUE(vehicleForm && gainsForm && masterEq && channelMap && rightLine && rightLayout &&
                    farRightLayout);
        // Fades are not the point here.
        for (AnimatedWidget *form : screen->findChildren<AnimatedWidget *>())
            form->setDuration(1);
    }
    // Connects a product of the test's own with these flags.
    void connectFlags(uint32_t flags, AbstractVnpConnect::State state = AbstractVnpConnect::Connected)
    {
        // Product and state are set before the connected signal, because the page decides what to
        // show from them when that signal arrives.
        harness->setProduct(0x7201, flags);
        harness->setHarnessState(state);
        harness->setConnectedState(true);
    }
    // Waits up to five seconds for a fade to end. It looks at the widget's own flag, so it works
    // on a page that was never shown. It returns at once if the flag already matches, so it cannot
    // prove that nothing will change later.
    static bool waitHidden(QWidget *widget, bool hidden)
    {
        return QTest::qWaitFor([&] { return widget->isHidden() == hidden; }, 5000);
    }
    // Counts every entry, where indexOf would stop at the first and miss a form that was added
    // twice. Spacers and nested layouts have no widget and count as nothing.
    static int occurrences(QLayout *layout, QWidget *widget)
    {
        int n = 0;
        for (int i = 0; i < layout->count(); ++i)
            n += layout->itemAt(i)->widget() == widget;
        return n;
    }
    QString gainsTitle() const { return gainsForm->findChild<QLabel *>("titleLabel")->text(); }

    // These point to children of the page, so they are valid only until the screen is reset or
    // made again.
    VehicleSelectForm *vehicleForm = nullptr;
    InputGainsForm *gainsForm = nullptr;
    QWidget *masterEq = nullptr;
    QWidget *channelMap = nullptr;
    QFrame *rightLine = nullptr;
    QBoxLayout *rightLayout = nullptr;
    QBoxLayout *farRightLayout = nullptr;
};

} // namespace

TEST_F(ConfigurationScreenTest, VehicleAndGainsFormsFollowTheConnection)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    // Lowered from 4 so that the value put back by the disconnect can be seen.
    model->setProfileMax(2);
    connectFlags(0x208);
    EXPECT_EQ(rightLayout->indexOf(channelMap), 0);
    EXPECT_EQ(rightLayout->indexOf(vehicleForm), 1);
    EXPECT_EQ(farRightLayout->indexOf(gainsForm), 0);
    EXPECT_FALSE(vehicleForm->isHidden());
    EXPECT_FALSE(gainsForm->isHidden());
    EXPECT_FALSE(rightLine->isHidden());
    // An enabled speaker alone would show the equalizer, but 0x208 lacks the 0x2 that the table
    // further down uses for a product with master EQ.
    EXPECT_TRUE(waitHidden(masterEq, true));

    // A second connect without a disconnect leaves each form in its place once.
    emit harness->connected(true);
    EXPECT_EQ(occurrences(rightLayout, vehicleForm), 1);
    EXPECT_EQ(occurrences(farRightLayout, gainsForm), 1);
    EXPECT_EQ(farRightLayout->indexOf(gainsForm), 0);

    harness->disconnectDevice();
    EXPECT_TRUE(waitHidden(vehicleForm, true));
    EXPECT_TRUE(waitHidden(gainsForm, true));
    // Hiding is not enough: the form also leaves its layout, so that the next connect can insert
    // it at its place again.
    EXPECT_EQ(rightLayout->indexOf(vehicleForm), -1);
    EXPECT_EQ(farRightLayout->indexOf(gainsForm), -1);
    EXPECT_TRUE(rightLine->isHidden());
    EXPECT_EQ(model->profileMax(), 4);
}

TEST_F(ConfigurationScreenTest, AVehicleTheProductDoesNotOfferIsNamedInWords)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    TestProductRecord product(0x7205, 0x208, "MOST150",
                              {{"audi", "Audi", {{"Head unit"}}}, {"bmw", "BMW", {{"Head unit"}}}});
    auto *notice = screen->findChild<QLabel *>("unknownVehicleLabel");
    ASSERT_NE(notice, nullptr);

    // The stored key must be there before the connect, when the page compares it with the
    // product's list of audi and bmw.
    harness->setStoredConfigValue(0, std::string("generic"));
    harness->connectRecord(product);
    EXPECT_FALSE(notice->isHidden());
    EXPECT_TRUE(notice->text().contains("\"generic\", which this product does not offer"))
        << notice->text().toStdString();
    EXPECT_TRUE(waitHidden(gainsForm, true));
    EXPECT_EQ(farRightLayout->indexOf(gainsForm), -1);
    EXPECT_TRUE(channelMap->findChild<QWidget *>("inputMapLabel")->isHidden());
    EXPECT_FALSE(vehicleForm->isHidden());

    // Once the device holds a vehicle of the list, its gains stand there.
    harness->disconnectDevice();
    harness->setStoredConfigValue(0, std::string("bmw"));
    harness->connectRecord(product);
    EXPECT_TRUE(notice->isHidden());
    EXPECT_TRUE(waitHidden(gainsForm, false));
    EXPECT_EQ(farRightLayout->indexOf(gainsForm), 0);
}

TEST_F(ConfigurationScreenTest, AConnectInRecoveryChangesNothing)
{
    model->setProfileMax(2);
    // These flags include the 0x208 that places both forms on a normal connect, so it is the
    // recovery state that keeps them out.
    connectFlags(0x20A, AbstractVnpConnect::ConnectedRecovery);
    EXPECT_EQ(rightLayout->indexOf(vehicleForm), -1);
    EXPECT_EQ(farRightLayout->indexOf(gainsForm), -1);
    EXPECT_TRUE(vehicleForm->isHidden());
    EXPECT_TRUE(gainsForm->isHidden());
    EXPECT_TRUE(rightLine->isHidden());
    harness->setConnectedState(false);
    // The disconnect after recovery does not put back 4 either.
    EXPECT_EQ(model->profileMax(), 2);
}

TEST_F(ConfigurationScreenTest, OnlyTheBusNameAnalogMeansAnalogInputs)
{
    const struct
    {
        const char *bus;
        const char *title;
    } cases[] = {
        {"Analog", "Analog Inputs"},
        {"Analog Low Level", "Digital Inputs"},
        {"", "Digital Inputs"}, // no bus name: the title stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bus);
        // Each row starts from the digital title. Without this the first row's analog title would
        // carry over, and the row without a bus name would show that one instead.
        gainsForm->setAnalogInputs(false);
        TestProductRecord product(0x7202, 0x8, c.bus, {});
        harness->setRecord(product);
        harness->setConnectedState(true);
        EXPECT_EQ(gainsTitle(), c.title);
        harness->disconnectDevice();
    }
    // Without a bus name the analog title stays too.
    gainsForm->setAnalogInputs(true);
    TestProductRecord busless(0x7203, 0x8, "", {});
    harness->setRecord(busless);
    harness->setConnectedState(true);
    EXPECT_EQ(gainsTitle(), "Analog Inputs");
}

TEST_F(ConfigurationScreenTest, MasterEqualizerFollowsSpeakersStateAndFlags)
{
    const struct
    {
        const char *name;
        bool speaker;
        AbstractVnpConnect::State state;
        uint32_t flags;
        // Needed because one result depends on it: connected without master EQ, a configuration
        // change leaves the equalizer as it was, hidden or shown.
        bool shownBefore;
        bool shown;
    } cases[] = {
        {"no speaker, tuning", false, AbstractVnpConnect::Tuning, 0x2, true, false},
        {"no speaker, connected with master EQ", false, AbstractVnpConnect::Connected, 0x2, true, false},
        {"connected without master EQ, hidden", true, AbstractVnpConnect::Connected, 0x8, false, false},
        {"connected without master EQ, shown", true, AbstractVnpConnect::Connected, 0x8, true, true},
        {"synchronizing without master EQ", true, AbstractVnpConnect::Synchronizing, 0x8, false, false},
        {"tuning", true, AbstractVnpConnect::Tuning, 0x8, false, true},
        {"idle", true, AbstractVnpConnect::Idle, 0, false, true},
        {"connected with master EQ", true, AbstractVnpConnect::Connected, 0x2, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row without the speaker, so that enabling it further down is a real change
        // which the model announces to the page.
        model->disableSpeaker(DspModel::FrontLeftTweeter);
        harness->setProduct(0x7204, c.flags);
        harness->setHarnessState(c.state);
        masterEq->setVisible(c.shownBefore);
        rightLine->setVisible(true);
        // Lets the starting visibility settle before the change is made, so that a fade still
        // running from the row before is not taken for the result.
        ASSERT_TRUE(waitHidden(masterEq, !c.shownBefore));
        // Rows without a speaker have no change in the model to set the page going, so its slot is
        // called directly.
        if (c.speaker)
            model->enableSpeaker(DspModel::FrontLeftTweeter);
        else
            screen->onConfigurationChanged();
        EXPECT_TRUE(waitHidden(masterEq, !c.shown));
        if (!c.speaker) {
            EXPECT_TRUE(rightLine->isHidden());
        }
    }
}

TEST_F(ConfigurationScreenTest, AConnectWithoutFlagsShowsNothing)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    // The speaker has the equalizer shown before any device is there, so the hiding below is the
    // work of the connect.
    ASSERT_FALSE(masterEq->isHidden());
    connectFlags(0);
    EXPECT_TRUE(waitHidden(masterEq, true));
    EXPECT_TRUE(vehicleForm->isHidden());
    EXPECT_TRUE(gainsForm->isHidden());
    EXPECT_TRUE(rightLine->isHidden());
    EXPECT_EQ(rightLayout->indexOf(vehicleForm), -1);
    EXPECT_EQ(farRightLayout->indexOf(gainsForm), -1);
}

// Built inside a window not yet on screen, the channel map form waits for
// the page to be shown before it takes its style (a page moved into its
// stack would otherwise style it twice), and then shows with it.
TEST_F(ConfigurationScreenTest, ChannelMapFormIsStyledWhenThePageIsShown)
{
    QWidget window;
    auto *page = new ConfigurationScreen(&window);
    auto *form = page->findChild<QWidget *>("ChannelMapForm");
    ASSERT_NE(form, nullptr);
    // Qt sets this attribute on a widget once it has been polished, which is when the style is
    // applied.
    EXPECT_FALSE(form->testAttribute(Qt::WA_WState_Polished));

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->testAttribute(Qt::WA_WState_Polished));
    auto *panel = form->findChild<QWidget *>("disconnectedPanel");
    // The form shows along with the page, but its panel may still be fading in, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([panel] { return panel->isVisible(); }, 5000));
}

TEST_F(ConfigurationScreenTest, ChannelEqPagePlacesItsFormsAndShowsItsEditorAgain)
{
    QStackedWidget stack;
    auto *page = new ChannelEqScreen;
    auto *other = new QWidget;
    // Adding a page hands it to the stack, which deletes it with itself.
    stack.addWidget(page);
    stack.addWidget(other);

    auto *selector = page->findChild<QWidget *>("SpeakerSelector");
    auto *filter = page->findChild<QWidget *>("FilterEditorForm");
    auto *equalizer = page->findChild<QWidget *>("EqualizerEditorForm");
    ASSERT_TRUE(selector && filter && equalizer);
    EXPECT_EQ(page->findChild<QBoxLayout *>("leftLayout")->indexOf(selector), 1);
    EXPECT_EQ(page->findChild<QBoxLayout *>("rightLayout")->indexOf(filter), 0);
    EXPECT_GE(page->findChild<QBoxLayout *>("eqLayout")->indexOf(equalizer), 0);
    EXPECT_FALSE(page->findChild<QFrame *>("leftLine")->isHidden());

    stack.show();
    EXPECT_FALSE(equalizer->isHidden());
    stack.setCurrentWidget(other);
    // Qt does not bring back a child that was hidden explicitly when its parent is shown, so the
    // page has to show the editor itself on its return.
    equalizer->hide();
    stack.setCurrentWidget(page);
    EXPECT_FALSE(equalizer->isHidden());
}

// The Output Mapping box stays under the pointer while its speaker is
// unmapped and mapped again from the list, though the input rows below it
// hide and show: the page does not lay the form out anew around it.
TEST_F(ConfigurationScreenTest, TheOutputBoxStaysPutWhenItsSpeakerIsUnmappedAndMappedAgain)
{
    QWidget window;
    // A fixed size keeps the window from growing or shrinking with its content, so any move of the
    // box comes from the layout inside.
    window.resize(1047, 612);
    // Removes the fixture's own page, which would otherwise follow the same harness and model
    // beside the one in the window.
    screen.reset();
    auto *page = new ConfigurationScreen(&window);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    for (AnimatedWidget *form : page->findChildren<AnimatedWidget *>())
        form->setDuration(1);
    harness->setProduct(0x7201, 0x4, {"FL", "FR", "RL", "RR"},
                        {{"Main", 127, 511},
                         {"Nav", 127, 511},
                         {"Phone", 127, 511},
                         {"Aux", 127, 511},
                         {"Mic", 127, 511},
                         {"Line", 127, 511}});
    // Maps the speaker before the connect, so the input rows have something to show and the label
    // below becomes visible.
    ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true));
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    harness->setHarnessState(AbstractVnpConnect::Connected);
    harness->setConnectedState(true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *box = page->findChild<QComboBox *>("outputMapComboBox");
    ASSERT_NE(box, nullptr);
    auto *inputLabel = page->findChild<QWidget *>("inputMapLabel");
    // Five entries are the product's four outputs and one for no output, which is the first.
    WAIT_TRUE(box->isVisible() && box->count() == 5 && inputLabel->isVisible());
    // Runs three rounds, because laying out one level can post a further layout request for
    // another. The position is read only after this, as it could otherwise be an intermediate one.
    const auto settled = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    };
    settled();
    const QPoint at = box->mapTo(&window, QPoint(0, 0));

    chooseFromList(box, 0);
    // The label going away proves that the rows did change, without which an unmoved box would
    // mean nothing.
    WAIT_TRUE(!inputLabel->isVisible());
    settled();
    EXPECT_EQ(box->mapTo(&window, QPoint(0, 0)), at);

    chooseFromList(box, 2);
    WAIT_TRUE(inputLabel->isVisible());
    settled();
    EXPECT_EQ(box->mapTo(&window, QPoint(0, 0)), at);
}
