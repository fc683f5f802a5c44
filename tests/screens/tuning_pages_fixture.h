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

#include <QAbstractSpinBox>
#include <QStringList>
#include <QTest>

#include <functional>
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
    static double boxValue(const QAbstractSpinBox *box) { return box->property("value").toDouble(); }
    // Shows the page and runs check on every visible, enabled number box of
    // it, putting each box's value back after; the boxes named in mustHold
    // must be among them.
    void checkEveryBox(QWidget *page, const QStringList &mustHold,
                       const std::function<void(QAbstractSpinBox *box)> &check)
    {
        showPage(page);
        if (::testing::Test::HasFatalFailure())
            return;
        QList<QAbstractSpinBox *> boxes;
        for (QAbstractSpinBox *box : page->findChildren<QAbstractSpinBox *>())
            if (box->isVisible() && box->isEnabled() && !box->isReadOnly())
                boxes << box;
        QStringList seen;
        for (QAbstractSpinBox *box : boxes) {
            SCOPED_TRACE(box->objectName().toStdString());
            seen << box->objectName();
            const double before = boxValue(box);
            check(box);
            box->setProperty("value", before);
            settleEvents();
        }
        for (const QString &name : mustHold)
            EXPECT_TRUE(seen.contains(name))
                << name.toStdString() << " not among " << seen.join(", ").toStdString();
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
