#pragma once

#include "combo_list_choice.h"
#include "connect_harness.h"
#include "editors/channel_map_form.h"
#include "gtest_wait.h"
#include "gui_model_fixture.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "scenes/shadowed_widgets.h"
#include "widgets/animated_widget.h"
#include "widgets/qswitch.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

using vndsp::connect::AbstractVnpConnect;
using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

// A fresh model, the harness as the connection and, once made, one channel
// map form; the form goes first, then the harness, then the model.
class ChannelMapFormTest : public GuiModelTest
{
protected:
    static constexpr uint16_t productId = 0x7E01;

    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
    }
    void TearDown() override
    {
        form.reset();
        harness.reset();
        GuiModelTest::TearDown();
    }

    // A connected product with these lists (flags as given).
    void connectDevice(const std::vector<std::string> &outputs,
                       const std::vector<ConnectHarness::Input> &inputs = {}, uint32_t flags = 0)
    {
        harness->setProduct(productId, flags, outputs, inputs);
        harness->setConnectedState(true);
        harness->setHarnessState(AbstractVnpConnect::Connected);
    }

    static std::vector<ConnectHarness::Input> mainNavPhone()
    {
        return {{"Main", 127, 511}, {"Nav", 119, 367}, {"Phone", 119, 355}};
    }

    // The form of a connected device, once its connected panel has faded in
    // and the output list is filled.
    void makeConnectedForm()
    {
        form = std::make_unique<ChannelMapForm>();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        WAIT_TRUE(fadedIn(panel("connectedPanel")));
    }

    template <class W = QWidget> W *child(const char *name) const
    {
        W *widget = form->findChild<W *>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    AnimatedWidget *panel(const char *name) const { return child<AnimatedWidget>(name); }
    QComboBox *outputs() const { return child<QComboBox>("outputMapComboBox"); }
    // The user opens the output list and picks item with the keyboard: the
    // one way to take another speaker's output or to unmap the speaker.
    void chooseOutput(int item) const { chooseFromList(outputs(), item); }
    QComboBox *upmix() const { return child<QComboBox>("upmixAlgorithmComboBox"); }
    QSwitch *muteSwitch() const { return child<QSwitch>("muteSwitch"); }
    QCheckBox *offlineBox() const { return child<QCheckBox>("enabledBox"); }

    // The input boxes in their order of creation.
    std::vector<ShadowedCheckBox *> inputBoxes() const
    {
        std::vector<ShadowedCheckBox *> boxes;
        for (ShadowedCheckBox *box : form->findChildren<ShadowedCheckBox *>()) {
            if (!box->objectName().startsWith(QLatin1String("enabledBox")))
                boxes.push_back(box);
        }
        return boxes;
    }
    QStringList shownInputs() const
    {
        QStringList names;
        for (ShadowedCheckBox *box : inputBoxes()) {
            if (box->isVisibleTo(form.get()))
                names << box->text();
        }
        return names;
    }

    // Shown and no fade running: a finished fade-in removes its effect.
    static bool fadedIn(const QWidget *widget) { return !widget->isHidden() && !widget->graphicsEffect(); }

    // Maps the speaker, makes it current and refreshes the form.
    SpeakerModel *useMapped(DspModel::SpeakerType type, int channel)
    {
        model->mapSpeaker(type, channel, true);
        model->setCurrentSpeakerType(type);
        return model->currentSpeaker();
    }

    std::unique_ptr<ConnectHarness> harness;
    std::unique_ptr<ChannelMapForm> form;
};
