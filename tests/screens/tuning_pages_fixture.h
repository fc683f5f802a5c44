#pragma once

// The tuning pages over a connected product of the test's own: three
// speakers mapped (the front left tweeter current), a product with two
// vehicles so the vehicle box has a choice, and every prompt answered
// through the dialog seam. A page is shown with fades cut short and hears of
// the device as the window's pages do.
#include "gui_model_fixture.h"
#include "record_harness.h"
#include "widgets/animated_widget.h"
#include "widgets/recording_dialogs.h"

#include <QTest>

#include <memory>

class TuningPagesTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<RecordHarness>();
        model->setVersion(215);
        for (auto [type, channel] : {std::pair{vndsp::model::DspModel::FrontLeftTweeter, 0},
                                     {vndsp::model::DspModel::FrontRightTweeter, 1},
                                     {vndsp::model::DspModel::FrontLeftWoofer, 2}})
            ASSERT_TRUE(model->mapSpeaker(type, channel, true));
        model->setCurrentSpeakerType(vndsp::model::DspModel::FrontLeftTweeter);
        harness->setStoredConfigValue(0, std::string("audi"));
        harness->connectRecord(product);
    }
    void TearDown() override
    {
        harness.reset();
        GuiModelTest::TearDown();
    }
    static void settleEvents()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    void showPage(QWidget *page)
    {
        page->resize(1600, 1200);
        for (AnimatedWidget *form : page->findChildren<AnimatedWidget *>())
            form->setDuration(1);
        emit harness->connected(true);
        page->show();
        page->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(page));
        settleEvents();
    }

    TestProductRecord product{
        0x7206,
        ProductCapability::ChannelEq | ProductCapability::MasterEq | ProductCapability::TimeAlign |
            ProductCapability::InputGains | ProductCapability::Upmix | ProductCapability::VehicleSelect |
            ProductCapability::Crossover,
        "MOST150",
        {{"audi", "Audi", {{"Head unit front"}, {"Head unit rear"}}}, {"bmw", "BMW", {{"Head unit"}}}}};
    std::unique_ptr<RecordHarness> harness;
    Dialogs::RecordingResponder dialogs;
};
