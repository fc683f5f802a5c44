/*
 * Drives a real channel map form against a harness that plays the device connection and against
 * the speaker model, and checks what the user would see. Connection reports go through the harness
 * and decide which of the four panels ends up shown, while speaker edits pass between the form's
 * widgets and the model in both directions. Panels change by fades, so a test waits for a panel to
 * be shown without a graphics effect before it judges the result. Product lists have to be in the
 * harness before a connection is reported, and the starting connection and speaker are mostly set
 * before the form is built.
 */
#include "channel_map_test_support.h"
#include "gtest_wait.h"

#include <QGraphicsOpacityEffect>
#include <QSignalSpy>

#include <algorithm>
#include <vector>

using StartRequest = ConnectHarness::StartRequest;

// Covers start-up without a device, then a connection, then its loss. The connected panel is the
// one showing at first, so even this start goes through a fade-out.
TEST_F(ChannelMapFormTest, WithoutADeviceTheDisconnectedPanelFollowsTheConnectedPanelsFadeOut)
{
    form = std::make_unique<ChannelMapForm>();
    AnimatedWidget *disconnected = panel("disconnectedPanel");
    EXPECT_TRUE(disconnected->isHidden());
    // At every step of the connected panel's fade-out, however the steps are
    // spread, the disconnected panel is still hidden.
    auto *fading = qobject_cast<QGraphicsOpacityEffect *>(panel("connectedPanel")->graphicsEffect());
    // The fade already runs when the constructor returns, so the effect is fetched without a wait.
    // No event may be processed before this point, or steps would be missed.
    ASSERT_NE(fading, nullptr);
    std::vector<bool> hiddenAtStep;
    // The effect is also the context object, so the connection ends with it if it is deleted
    // first; the later disconnect then merely returns false. The lambda writes to a local vector
    // and must not outlive it.
    const QMetaObject::Connection stepping =
        QObject::connect(fading, &QGraphicsOpacityEffect::opacityChanged, fading,
                         [&hiddenAtStep, disconnected] { hiddenAtStep.push_back(disconnected->isHidden()); });
    WAIT_TRUE(fadedIn(disconnected));
    QObject::disconnect(stepping);
    // With no step recorded, the count of zero below would hold without proving anything.
    ASSERT_FALSE(hiddenAtStep.empty());
    EXPECT_EQ(std::count(hiddenAtStep.begin(), hiddenAtStep.end(), false), 0);
    for (const char *name : {"connectedPanel", "incompatiblePanel", "recoveryPanel"})
        EXPECT_TRUE(panel(name)->isHidden()) << name;

    connectDevice({"FL", "FR"});
    WAIT_TRUE(fadedIn(panel("connectedPanel")));
    EXPECT_TRUE(disconnected->isHidden());
    // Two outputs and the "No Mapping" entry, which stands first at index 0.
    EXPECT_EQ(outputs()->count(), 3);

    harness->disconnectDevice();
    WAIT_TRUE(fadedIn(disconnected));
    EXPECT_TRUE(panel("connectedPanel")->isHidden());
}

// A device that drops and comes back while the panel of the drop is still
// fading (the restart after a vehicle change, or a window too busy to run the
// fades in time), and the reverse: the last report decides the panel, though
// the earlier fade ends first.
TEST_F(ChannelMapFormTest, TheLastConnectionReportDecidesThePanelWhenFadesOverlap)
{
    struct Case
    {
        const char *name;
        // The panel that has settled before the first report: connected if true, disconnected if
        // false.
        bool startConnected;
        // True reports a connection, false a search. The last entry alone decides the expected
        // panel.
        std::vector<bool> reports;
    };
    const Case cases[] = {
        {"back during the fade-out", true, {false, true}},
        {"gone during the fade-in", false, {true, false}},
        {"gone, back and gone again", true, {false, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The harness is shared by the cases and keeps the state the previous one ended in, so
        // product, connection and state are all set again before the new form is built.
        harness->setProduct(productId, 0, {"FL", "FR"}, {});
        harness->setConnectedState(c.startConnected);
        harness->setHarnessState(c.startConnected ? AbstractVnpConnect::Connected
                                                  : AbstractVnpConnect::Searching);
        form = std::make_unique<ChannelMapForm>();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        AnimatedWidget *connected = panel("connectedPanel");
        AnimatedWidget *disconnected = panel("disconnectedPanel");
        // The starting fade has to be over, or the overlap tested below would involve one more
        // fade than the case describes.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return fadedIn(c.startConnected ? connected : disconnected); }, 5000));

        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            const bool report = c.reports[i];
            harness->setConnectedState(report);
            harness->setHarnessState(report ? AbstractVnpConnect::Connected : AbstractVnpConnect::Searching);
            // Only the earlier reports are interrupted; the fades of the last one run to their end
            // and are judged after the loop.
            if (i + 1 == c.reports.size())
                break;
            // The next report comes while this one's fade is half way.
            AnimatedWidget *fading = report ? disconnected : connected;
            // A hidden panel ends the wait too, because its fade may have finished between two
            // polls or it may not have come up yet. In the third case the disconnected panel can
            // still be hidden when the second report arrives, and the third then follows at once.
            // A visible panel without an effect is not fading yet, so the wait goes on.
            WAIT_TRUE(fading->isHidden() || [fading] {
                auto *effect = qobject_cast<QGraphicsOpacityEffect *>(fading->graphicsEffect());
                return effect && effect->opacity() < 0.5;
            }());
        }
        AnimatedWidget *shown = c.reports.back() ? connected : disconnected;
        AnimatedWidget *gone = c.reports.back() ? disconnected : connected;
        // Every fade over: the panel the last report asks for, alone.
        EXPECT_TRUE(QTest::qWaitFor([&] { return fadedIn(shown) && gone->isHidden(); }, 5000));
        // The form goes before the next case resets the harness, so it does not react to those
        // reports.
        form.reset();
    }
}

TEST_F(ChannelMapFormTest, FinalConnectionStatesShowTheirPanels)
{
    form = std::make_unique<ChannelMapForm>();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // A short duration for the three panels this test switches between. The connected panel keeps
    // its own, as it only fades out once at the start.
    for (const char *name : {"disconnectedPanel", "incompatiblePanel", "recoveryPanel"})
        panel(name)->setDuration(20);
    AnimatedWidget *disconnected = panel("disconnectedPanel");
    AnimatedWidget *incompatible = panel("incompatiblePanel");
    AnimatedWidget *recovery = panel("recoveryPanel");
    WAIT_TRUE(fadedIn(disconnected));

    harness->setHarnessState(AbstractVnpConnect::AppVersTooHigh);
    WAIT_TRUE(fadedIn(incompatible) && disconnected->isHidden());
    EXPECT_TRUE(child<QPushButton>("connectButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("recoveryButton")->isEnabled());
    // The angle brackets require the address to be the visible text of an element; finding it
    // inside a link target would not be enough.
    EXPECT_TRUE(
        child<QLabel>("incompatibleNoticeLabel_2")->text().contains(QStringLiteral(">tonvale.example<")));

    harness->setHarnessState(AbstractVnpConnect::Searching);
    WAIT_TRUE(fadedIn(disconnected) && incompatible->isHidden());
    EXPECT_FALSE(child<QPushButton>("connectButton")->isEnabled());

    harness->setHarnessState(AbstractVnpConnect::ConnectTimeout);
    WAIT_TRUE(fadedIn(recovery) && disconnected->isHidden());
    EXPECT_TRUE(child<QPushButton>("recoveryButton")->isEnabled());
    // A second report of the same state (a queued one) starts no fade.
    form->onConnectStateChanged(AbstractVnpConnect::ConnectTimeout);
    EXPECT_EQ(recovery->graphicsEffect(), nullptr);
    EXPECT_TRUE(child<QPushButton>("recoveryButton")->isEnabled());

    // Hidden, the form waits for its next show.
    harness->setHarnessState(AbstractVnpConnect::Searching);
    // This fade must be over before the form is hidden, since a leftover effect would fail the
    // unchanged-panel check below.
    WAIT_TRUE(fadedIn(disconnected));
    form->hide();
    harness->setHarnessState(AbstractVnpConnect::ProductNotSupported);
    // The queued report arrives; a fade would install its effect at once.
    QCoreApplication::processEvents();
    // isHidden() tells only whether a widget itself was hidden, so the panel still counts as shown
    // while its parent form is not.
    EXPECT_TRUE(fadedIn(disconnected));
    EXPECT_TRUE(incompatible->isHidden());
    form->show();
    WAIT_TRUE(fadedIn(incompatible) && disconnected->isHidden());
}

// The recovery state is reported before the connected signal, the reverse of connectDevice(), so
// the signal finds the form already in recovery and must not bring up the connected panel.
TEST_F(ChannelMapFormTest, ConnectedInRecoveryTheConnectedSignalChangesNothing)
{
    form = std::make_unique<ChannelMapForm>();
    AnimatedWidget *disconnected = panel("disconnectedPanel");
    WAIT_TRUE(fadedIn(disconnected));
    harness->setProduct(productId, 0, {"FL"}, {});
    harness->setHarnessState(AbstractVnpConnect::ConnectedRecovery);
    harness->setConnectedState(true);
    EXPECT_EQ(disconnected->graphicsEffect(), nullptr);
    EXPECT_TRUE(fadedIn(disconnected));
    EXPECT_TRUE(panel("connectedPanel")->isHidden());
}

TEST_F(ChannelMapFormTest, ConnectAndRecoveryButtonsOfBothPanelsReachTheConnection)
{
    form = std::make_unique<ChannelMapForm>();
    harness->setHarnessState(AbstractVnpConnect::AppVersTooHigh);
    // click() does nothing on a disabled button, so clicking before the state has reached the form
    // would lose a request.
    WAIT_TRUE(child<QPushButton>("connectButton")->isEnabled());
    child<QPushButton>("connectButton")->click();
    child<QPushButton>("recoveryButton1")->click();
    harness->setHarnessState(AbstractVnpConnect::ConnectTimeout);
    WAIT_TRUE(child<QPushButton>("recoveryButton")->isEnabled());
    child<QPushButton>("connectButton1")->click();
    child<QPushButton>("recoveryButton")->click();
    // The requests are taken once after all four clicks, so the comparison checks their order as
    // well as their kinds.
    EXPECT_EQ(harness->takeStartRequests(),
              (std::vector<StartRequest>{StartRequest::Start, StartRequest::Recovery, StartRequest::Start,
                                         StartRequest::Recovery}));
}

TEST_F(ChannelMapFormTest, OfflineBoxEnablesTheCurrentSpeakerAlone)
{
    model->setCurrentSpeakerType(DspModel::FrontLeftWoofer);
    form = std::make_unique<ChannelMapForm>();
    QCheckBox *box = offlineBox();
    EXPECT_EQ(child<QLabel>("speakerNameLabel")->text(), QStringLiteral("Front Left Woofer"));
    // The click below toggles the box, so it enables the speaker only if the box starts unticked.
    ASSERT_FALSE(box->isChecked());

    box->click();
    // Each speaker has its own bit: the woofer's is 4 and, as the later check shows, the tweeter's
    // is 1.
    EXPECT_EQ(model->enabledSpeakerBits().toInt(), 4u);
    EXPECT_TRUE(muteSwitch()->isEnabled());
    // The woofer comes last so that it is the current speaker again for the steps after the loop.
    for (auto [type, ticked] : {std::pair{DspModel::FrontLeftTweeter, false},
                                {DspModel::FrontLeftMidrange, false},
                                {DspModel::FrontLeftWoofer, true}}) {
        model->setCurrentSpeakerType(type);
        EXPECT_EQ(box->isChecked(), ticked) << type;
    }

    // Unticking disables the mute row and leaves the speaker unmuted.
    SpeakerModel *woofer = model->currentSpeaker();
    woofer->setMute(true);
    ASSERT_TRUE(muteSwitch()->isChecked());
    // With the tweeter enabled too the bits are 4 + 1 = 5, and unticking the woofer must leave 1.
    // With the woofer alone the result would be 0 and could not show that other speakers are left
    // as they were.
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    box->click();
    EXPECT_EQ(model->enabledSpeakerBits().toInt(), 1u);
    EXPECT_FALSE(muteSwitch()->isEnabled());
    EXPECT_FALSE(muteSwitch()->isChecked());
    EXPECT_FALSE(woofer->mute());
}

TEST_F(ChannelMapFormTest, MuteSwitchAndModelFollowEachOther)
{
    connectDevice({"FL", "FR"});
    SpeakerModel *tweeter = useMapped(DspModel::FrontLeftTweeter, 0);
    makeConnectedForm();
    ASSERT_TRUE(muteSwitch()->isEnabled());

    // A notification alone moves the switch and writes nothing back.
    emit tweeter->muteChanged(true);
    EXPECT_TRUE(muteSwitch()->isChecked());
    EXPECT_FALSE(tweeter->mute());
    // Returns the switch to off; otherwise the click below would turn it off instead of muting the
    // speaker.
    emit tweeter->muteChanged(false);

    QTest::mouseClick(muteSwitch(), Qt::LeftButton);
    EXPECT_TRUE(tweeter->mute());
    EXPECT_TRUE(muteSwitch()->isChecked());
}

// Unmapping the current speaker keeps it current: the form stays on it, reads
// "No Mapping" with its mute row off, and its mapped partner's mute stays as
// it was.
TEST_F(ChannelMapFormTest, NoMappingKeepsTheSpeakerAndLeavesThePartnersMuteAlone)
{
    connectDevice({"FL", "FR"});
    model->mapSpeaker(DspModel::FrontRightTweeter, 1, true);
    model->speaker(DspModel::FrontRightTweeter)->setMute(true);
    // Mapped after its partner so that the left tweeter, on channel 0, is the current speaker when
    // the form is built.
    useMapped(DspModel::FrontLeftTweeter, 0);
    makeConnectedForm();

    // Item 0 is "No Mapping"; channel n stands at item n + 1.
    chooseOutput(0);
    ASSERT_EQ(model->currentSpeakerType(), DspModel::FrontLeftTweeter);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), -1);
    EXPECT_TRUE(model->speaker(DspModel::FrontRightTweeter)->mute());
    EXPECT_FALSE(muteSwitch()->isChecked());
    EXPECT_FALSE(muteSwitch()->isEnabled());
    EXPECT_EQ(outputs()->currentIndex(), 0);
    EXPECT_EQ(child<QLabel>("speakerNameLabel")->text(), QStringLiteral("Front Left Tweeter"));
}

TEST_F(ChannelMapFormTest, WithoutACurrentSpeakerTheFormShowsNothingAndIgnoresEdits)
{
    // The product has outputs and inputs, so the empty input row below comes from the missing
    // speaker and not from an empty list.
    connectDevice({"FL", "FR"}, mainNavPhone(), 0x80);
    model->setCurrentSpeakerType(DspModel::NoSpeaker);
    makeConnectedForm();
    EXPECT_EQ(child<QLabel>("speakerNameLabel")->text(), QString());
    EXPECT_FALSE(muteSwitch()->isEnabled());
    EXPECT_FALSE(muteSwitch()->isChecked());
    EXPECT_FALSE(offlineBox()->isEnabled());
    EXPECT_FALSE(offlineBox()->isChecked());
    EXPECT_EQ(outputs()->currentIndex(), 0);
    EXPECT_TRUE(shownInputs().isEmpty());
    EXPECT_FALSE(upmix()->isVisibleTo(form.get()));

    // Created after the set-up, so it counts only what the two edits below cause.
    QSignalSpy mappings(model, &DspModel::speakerMappingChanged);
    chooseOutput(1);
    // The slot is called directly because the box is disabled and would ignore a click.
    form->enabledCheckBoxClicked(true);
    EXPECT_EQ(mappings.count(), 0);
    EXPECT_EQ(model->enabledSpeakerBits().toInt(), 0u);
}

// A device the catalogue does not know connects after a refusal or a failed
// connection: its panel replaces the one shown before, as a known device's.
TEST_F(ChannelMapFormTest, AConnectedUnknownDeviceReplacesTheEarlierPanel)
{
    struct Case
    {
        const char *name;
        // The state reported before the unknown device connects.
        AbstractVnpConnect::State before;
        // The object name of the panel that state brings up, which must be gone in the end.
        const char *earlier;
    };
    const Case cases[] = {
        {"after an incompatible device", AbstractVnpConnect::AppVersTooHigh, "incompatiblePanel"},
        {"after a time-out", AbstractVnpConnect::ConnectTimeout, "recoveryPanel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // From the second case on, the previous form still exists here; it is destroyed only when
        // the assignment below has built its successor.
        harness->setConnectedState(false);
        harness->setHarnessState(AbstractVnpConnect::Searching);
        form = std::make_unique<ChannelMapForm>();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        for (const char *name : {"connectedPanel", "disconnectedPanel", "incompatiblePanel", "recoveryPanel"})
            panel(name)->setDuration(20);
        WAIT_TRUE(fadedIn(panel("disconnectedPanel")));
        harness->setHarnessState(c.before);
        WAIT_TRUE(fadedIn(panel(c.earlier)));

        harness->setProduct(productId, 0, {"FL", "FR"}, {});
        // As with a known device, the panel must come up once the connected signal follows, though
        // the state is ConnectedUnknown and not Connected.
        harness->setHarnessState(AbstractVnpConnect::ConnectedUnknown);
        harness->setConnectedState(true);
        WAIT_TRUE(fadedIn(panel("connectedPanel")));
        WAIT_TRUE(panel(c.earlier)->isHidden());
        EXPECT_TRUE(panel("disconnectedPanel")->isHidden());
    }
}
