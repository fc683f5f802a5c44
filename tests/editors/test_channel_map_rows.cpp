/*
 * Checks that the channel map form and the DspModel agree about the current speaker's output,
 * inputs and upmix algorithm. Each test describes a device with connectDevice, selects a speaker
 * and then builds the form, so the form's first state has to come from the model. After that,
 * changes run both ways: a widget is operated and the model read, or the model is changed and the
 * widgets read. Outputs are numbered in two ways: channel n of the model is row n + 1 of the
 * output box, because row 0 is "No Mapping".
 */
#include "channel_map_test_support.h"
#include "gtest_wait.h"

#include "model/upmix_model.h"

#include <QSignalSpy>

using vndsp::model::UpmixModel;

TEST_F(ChannelMapFormTest, OutputListEndsAtTheFirstUnnamedOutput)
{
    connectDevice({"FL", "FR", ""});
    useMapped(DspModel::FrontLeftTweeter, 0);
    makeConnectedForm();

    QComboBox *box = outputs();
    // The empty third name ends the list, which leaves the "No Mapping" row plus two outputs.
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->itemText(0), QStringLiteral("No Mapping"));
    // An invalid QVariant also converts to the integer 0, so validity is what tells this row from
    // channel 0.
    EXPECT_FALSE(box->itemData(0).isValid());
    EXPECT_EQ(box->itemText(1), QStringLiteral("CH1 [FL]"));
    EXPECT_EQ(box->itemData(1), QVariant(0));
    EXPECT_EQ(box->itemText(2), QStringLiteral("CH2 [FR]"));
    EXPECT_EQ(box->itemData(2), QVariant(1));
    for (int i = 0; i < box->count(); ++i)
        EXPECT_EQ(box->itemData(i, Qt::SizeHintRole).toSize(), QSize(22, 22)) << i;
    EXPECT_EQ(box->currentIndex(), 1);
}

TEST_F(ChannelMapFormTest, ChoosingAnOutputMapsAndNoMappingUnmaps)
{
    connectDevice({"FL", "FR", ""}, mainNavPhone());
    // Enabled but not yet mapped, so the box has to start on row 0 with the input row hidden.
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    makeConnectedForm();
    ASSERT_EQ(outputs()->currentIndex(), 0);
    EXPECT_FALSE(child("inputMapLabel")->isVisibleTo(form.get()));

    QSignalSpy mappings(model, &DspModel::speakerMappingChanged);
    chooseOutput(2);
    EXPECT_EQ(mappings.count(), 1);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), 1);
    EXPECT_TRUE(muteSwitch()->isEnabled());
    EXPECT_EQ(outputs()->currentIndex(), 2);
    EXPECT_TRUE(child("inputMapLabel")->isVisibleTo(form.get()));

    chooseOutput(0);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), -1);
    EXPECT_FALSE(muteSwitch()->isEnabled());
    EXPECT_FALSE(muteSwitch()->isChecked());
    EXPECT_FALSE(child("inputMapLabel")->isVisibleTo(form.get()));
    EXPECT_TRUE(shownInputs().isEmpty());

    // Without a device a choice leaves the model alone.
    harness->disconnectDevice();
    // Row 1 would map channel 0 if the choice were applied; the -1 is what the unmapping above
    // left.
    outputs()->setCurrentIndex(1);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), -1);
}

TEST_F(ChannelMapFormTest, InputBoxesSuitTheSpeakerAndShowTheChannelMask)
{
    connectDevice({"FL", "FR", "RL", "RR", "SubL"}, mainNavPhone());
    model->mapSpeaker(DspModel::RearLeftMidrange, 2, true);
    model->mapSpeaker(DspModel::LeftSubWoofer, 4, true);
    // 0x5 has bits 0 and 2 set, so on output 0 the first and third inputs, Main and Phone, are
    // ticked and Nav is not.
    model->setInputMask(0, 0x5, true);
    useMapped(DspModel::FrontLeftTweeter, 0);
    makeConnectedForm();

    // The spy starts after the setup has written its masks, so the zero expected below covers just
    // the showing and the switching of speakers.
    QSignalSpy updates(model, &DspModel::modelUpdated);
    EXPECT_EQ(shownInputs(), (QStringList{"Main", "Nav", "Phone"}));
    const std::vector<ShadowedCheckBox *> boxes = inputBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_TRUE(boxes[0]->isChecked());
    EXPECT_FALSE(boxes[1]->isChecked());
    EXPECT_TRUE(boxes[2]->isChecked());

    model->setCurrentSpeakerType(DspModel::RearLeftMidrange);
    EXPECT_EQ(shownInputs(), (QStringList{"Main", "Nav"}));
    // The same box now stands for bit 0 of output 2, whose mask is 0. Unticking it for display
    // must not clear that bit on output 0, which is checked at the end.
    EXPECT_FALSE(boxes[0]->isChecked());
    model->setCurrentSpeakerType(DspModel::LeftSubWoofer);
    EXPECT_EQ(shownInputs(), (QStringList{"Main"}));

    // Showing masks never writes one: queued handlers included.
    QCoreApplication::processEvents();
    EXPECT_EQ(updates.count(), 0);
    EXPECT_EQ(model->inputMask(0), 0x5u);
    EXPECT_EQ(model->inputMask(2), 0u);
}

TEST_F(ChannelMapFormTest, TickingAnInputSetsItsBitOnlyWhenTheHandlerRuns)
{
    std::vector<ConnectHarness::Input> inputs;
    // 41 inputs put the last one at bit 40, so a mask or shift of 32 bits would lose it.
    for (int i = 1; i <= 41; ++i)
        inputs.push_back({"In" + std::to_string(i), 127, 511});
    connectDevice({"1", "2", "3", "4", "5", "6"}, inputs);
    // Bits 0, 1 and 39 are set: box 39 starts ticked and its neighbour 40 does not.
    model->setInputMask(5, 0x8000000003ull, true);
    useMapped(DspModel::FrontLeftTweeter, 5);
    makeConnectedForm();
    const std::vector<ShadowedCheckBox *> boxes = inputBoxes();
    ASSERT_EQ(boxes.size(), 41u);
    ASSERT_TRUE(boxes[39]->isChecked());
    ASSERT_FALSE(boxes[40]->isChecked());

    boxes[40]->click();
    // The click alone has not changed the mask yet. The handler runs later, then adds bit 40
    // (0x10000000000) and keeps the bits already there.
    EXPECT_EQ(model->inputMask(5), 0x8000000003ull);
    WAIT_EQ(model->inputMask(5), 0x18000000003ull);

    boxes[0]->click();
    // Unticking clears bit 0 alone: the low digit goes from 3 to 2 while bits 39 and 40 stay.
    WAIT_EQ(model->inputMask(5), 0x18000000002ull);
}

TEST_F(ChannelMapFormTest, BoxesBeyondAShorterInputListStayHidden)
{
    connectDevice({"FL"}, mainNavPhone());
    useMapped(DspModel::FrontLeftTweeter, 0);
    makeConnectedForm();
    ASSERT_EQ(shownInputs().size(), 3);

    harness->setProduct(productId + 1, 0, {"FL"}, {{"Main", 127, 511}, {"Aux", 127, 511}});
    form->onCurrentSpeakerChanged();
    // The third box is kept and hidden, not deleted, so the number of boxes can exceed the number
    // of inputs.
    EXPECT_EQ(inputBoxes().size(), 3u);
    EXPECT_EQ(shownInputs(), (QStringList{"Main", "Aux"}));
}

TEST_F(ChannelMapFormTest, RearFillReplacesTheInputBoxesOfRearSpeakers)
{
    connectDevice({"FL", "FR", "RL"}, mainNavPhone());
    useMapped(DspModel::RearLeftMidrange, 2);
    makeConnectedForm();
    QWidget *notice = child("inputMapRearFillEnabledMessage");
    ASSERT_FALSE(notice->isVisibleTo(form.get()));

    model->setModelOption(DspModel::OptionRearFill, true);
    EXPECT_TRUE(notice->isVisibleTo(form.get()));
    // The tooltip is compared as rich text source, where the > of each arrow is written as an HTML
    // entity.
    EXPECT_TRUE(notice->toolTip().contains(QStringLiteral("Options-&gt;Effects-&gt;Rear Fill")));
    EXPECT_TRUE(child("inputMapLabel")->isVisibleTo(form.get()));
    EXPECT_TRUE(shownInputs().isEmpty());

    model->setModelOption(DspModel::OptionRearFill, false);
    EXPECT_FALSE(notice->isVisibleTo(form.get()));
    EXPECT_EQ(shownInputs(), (QStringList{"Main", "Nav"}));

    // Unmapped, the notice goes with the rest of the input row.
    model->setModelOption(DspModel::OptionRearFill, true);
    chooseOutput(0);
    EXPECT_FALSE(notice->isVisibleTo(form.get()));
}

TEST_F(ChannelMapFormTest, UpmixRowFollowsTheCentreMidrangesAlgorithm)
{
    // The row depends on flag 0x80; the next test passes 0x7F, all the lower bits without it, and
    // expects the row hidden.
    connectDevice({"FL", "FR", "C"}, {}, 0x80);
    useMapped(DspModel::CenterMidrange, 2);
    makeConnectedForm();
    UpmixModel *upmixModel = model->upmix(-1);
    ASSERT_TRUE(upmix()->isVisibleTo(form.get()));
    EXPECT_EQ(upmix()->count(), 5);
    EXPECT_EQ(upmix()->itemText(4), QStringLiteral("Tonvale"));

    const struct
    {
        UpmixModel::UpmixAlgorithm algorithm;
        // The row expected in the box. LUX has no entry in the list, so the box must show no
        // selection (-1) and not some other algorithm's name.
        int index;
    } shown[] = {{UpmixModel::ADP, 3}, {UpmixModel::LUX, -1}, {UpmixModel::Summing, 0}};
    for (const auto &row : shown) {
        upmixModel->setAlgorithm(row.algorithm);
        form->updateUpmixRow();
        EXPECT_EQ(upmix()->currentIndex(), row.index) << row.algorithm;
    }

    // The loop ended with Summing on row 0, so this is a real change; QComboBox does not signal an
    // index it already has. Row 4 both enables the upmix and picks its algorithm, and row 0 undoes
    // both.
    upmix()->setCurrentIndex(4);
    EXPECT_TRUE(upmixModel->enabled());
    EXPECT_EQ(upmixModel->algorithm(), UpmixModel::PSD_R_L);
    upmix()->setCurrentIndex(0);
    EXPECT_FALSE(upmixModel->enabled());
    EXPECT_EQ(upmixModel->algorithm(), UpmixModel::Summing);
}

TEST_F(ChannelMapFormTest, UpmixRowIsHiddenElsewhere)
{
    // Each row breaks one of the three conditions for showing the upmix controls and meets the
    // other two: the speaker is the centre midrange, it is mapped, and the device has the flag.
    const struct
    {
        const char *name;
        DspModel::SpeakerType type;
        bool mapped;
        uint32_t flags;
    } rows[] = {
        {"tweeter", DspModel::FrontLeftTweeter, true, 0x80},
        {"unmapped centre", DspModel::CenterMidrange, false, 0x80},
        {"no upmix flag", DspModel::CenterMidrange, true, 0x7F},
    };
    for (const auto &row : rows) {
        connectDevice({"FL", "FR", "C"}, {}, row.flags);
        // Model and form are reused from row to row, so the mappings of the row before are dropped
        // first.
        model->unmapAll(true);
        model->enableSpeaker(row.type);
        if (row.mapped)
            model->mapSpeaker(row.type, 2, true);
        model->setCurrentSpeakerType(row.type);
        if (!form)
            makeConnectedForm();
        // The form is built during the first row only; later rows need this explicit refresh.
        form->onCurrentSpeakerChanged();
        // Guards the checks below: had the speaker not been selected, the controls could be hidden
        // for the wrong reason.
        EXPECT_EQ(model->currentSpeakerType(), row.type) << row.name;
        EXPECT_FALSE(upmix()->isVisibleTo(form.get())) << row.name;
        EXPECT_FALSE(child("upmixAlgorithmLabel")->isVisibleTo(form.get())) << row.name;
    }
}

// A step of the focused box (keys, the wheel) takes the speaker's routing
// along: Down then Up brings it back with the inputs it had, and its input
// boxes show them. A choice from the list leaves the routing behind.
TEST_F(ChannelMapFormTest, AStepTakesTheRoutingAlong)
{
    connectDevice({"FL", "FR", "RL", "RR"}, mainNavPhone());
    useMapped(DspModel::FrontLeftTweeter, 1);
    model->setInputMask(1, 0x5, true);
    makeConnectedForm();
    // A widget has keyboard focus only in an active window, and it is the focus that makes the key
    // presses below count as steps.
    form->activateWindow();
    outputs()->setFocus(Qt::MouseFocusReason);
    ASSERT_EQ(outputs()->currentIndex(), 2);

    QTest::keyClick(outputs(), Qt::Key_Down);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), 2);
    // Down goes from row 3's predecessor, row 2, to channel 2. The mask 0x5 moves with the speaker
    // and is cleared on channel 1, not copied.
    EXPECT_EQ(model->inputMask(2), 0x5u);
    EXPECT_EQ(model->inputMask(1), 0u);
    QTest::keyClick(outputs(), Qt::Key_Up);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), 1);
    EXPECT_EQ(model->inputMask(1), 0x5u);
    const std::vector<ShadowedCheckBox *> boxes = inputBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_TRUE(boxes[0]->isChecked() && !boxes[1]->isChecked() && boxes[2]->isChecked());

    chooseOutput(4);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), 3);
    // The routing left behind is dropped, not kept on the old output: after the choice of row 4,
    // neither channel 3 nor channel 1 holds 0x5.
    EXPECT_EQ(model->inputMask(3), 0u);
    EXPECT_EQ(model->inputMask(1), 0u);
}
