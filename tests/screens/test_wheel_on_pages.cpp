// The mouse wheel over the tuning pages: a box or slider changes only while
// it has the focus, so scrolling over a page never reaches the device.
#include "tuning_pages_fixture.h"
#include "wheel_events.h"
#include "widgets/wheel_guard.h"

#include "screens/channel_eq_screen.h"
#include "screens/configuration_screen.h"
#include "screens/limiter_screen.h"
#include "screens/time_align_screen.h"

#include "model/speaker_model.h"
#include "widgets/animated_widget.h"
#include "widgets/qswitch.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

using vndsp::model::DspModel;

namespace {

QString valueOf(QWidget *box)
{
    if (auto *combo = qobject_cast<QComboBox *>(box))
        return QString::number(combo->currentIndex());
    if (auto *spin = qobject_cast<QDoubleSpinBox *>(box))
        return QString::number(spin->value());
    if (auto *spin = qobject_cast<QSpinBox *>(box))
        return QString::number(spin->value());
    if (auto *slider = qobject_cast<QAbstractSlider *>(box))
        return QString::number(slider->value());
    return QString();
}

// What the wheel would change: boxes and sliders, not the scroll bars that
// move the page.
bool isValueControl(QWidget *widget)
{
    return qobject_cast<QComboBox *>(widget) || qobject_cast<QAbstractSpinBox *>(widget) ||
           (qobject_cast<QAbstractSlider *>(widget) && !qobject_cast<QScrollBar *>(widget));
}

class WheelOnPagesTest : public TuningPagesTest
{
protected:
    void SetUp() override
    {
        TuningPagesTest::SetUp();
        installWheelGuard();
    }

    // Every visible, enabled combo box, spin box and slider of the page:
    // wheeled while unfocused nothing changes, focused it moves one step.
    void checkPage(QWidget *page, const QStringList &mustHold)
    {
        showPage(page);
        if (::testing::Test::HasFatalFailure())
            return;

        QList<QWidget *> boxes;
        for (QWidget *widget : page->findChildren<QWidget *>())
            if (isValueControl(widget) && widget->isVisible() && widget->isEnabled())
                boxes << widget;
        // Rebuilt rows are laid out a few events later.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return std::all_of(boxes.begin(), boxes.end(),
                                   [](QWidget *box) { return box->height() > 0; });
            },
            5000));
        QStringList seen;
        for (QWidget *box : boxes) {
            SCOPED_TRACE(box->objectName().toStdString() + " " + box->metaObject()->className());
            seen << box->objectName();
            EXPECT_EQ(box->focusPolicy(), Qt::StrongFocus);
            page->setFocus();
            model->setModified(false);
            harness->takeCommands();
            const QString before = valueOf(box);
            for (int notches : {1, -1}) {
                ASSERT_TRUE(turnWheel(box, notches));
                settleEvents();
            }
            EXPECT_EQ(valueOf(box), before);
            EXPECT_FALSE(model->isModified());
            EXPECT_TRUE(harness->takeCommands().empty());

            // Focused: one notch is one step, towards whichever end has room.
            box->setFocus(Qt::MouseFocusReason);
            ASSERT_TRUE(box->hasFocus());
            dialogs.messageAnswers = {QMessageBox::Ok};
            if (auto *combo = qobject_cast<QComboBox *>(box)) {
                if (combo->count() < 2)
                    continue;
                // The wheel skips rows the speaker cannot take; where none
                // follows, the step goes back.
                const int index = combo->currentIndex();
                ASSERT_TRUE(turnWheel(box, -1));
                if (combo->currentIndex() == index) {
                    ASSERT_TRUE(turnWheel(box, 1));
                }
                EXPECT_NE(combo->currentIndex(), index);
                // Back where it was, so the next boxes stay as they were.
                combo->setCurrentIndex(index);
            } else if (auto *slider = qobject_cast<QAbstractSlider *>(box)) {
                // A slider's notch is one single step, as its box beside.
                const int step = slider->singleStep();
                const int value = slider->value();
                ASSERT_TRUE(turnWheel(box, 1));
                if (slider->value() == value) {
                    ASSERT_TRUE(turnWheel(box, -1));
                }
                EXPECT_EQ(std::abs(slider->value() - value), step);
                slider->setValue(value);
            } else {
                auto *spin = static_cast<QAbstractSpinBox *>(box);
                const double value = valueOf(box).toDouble();
                const bool up = spin->property("value").toDouble() < spin->property("maximum").toDouble();
                ASSERT_TRUE(turnWheel(box, up ? 1 : -1));
                const double step = spin->property("singleStep").toDouble();
                EXPECT_NEAR(valueOf(box).toDouble(), value + (up ? step : -step), 1e-9);
                spin->setProperty("value", value);
            }
            settleEvents();
        }
        for (const QString &name : mustHold)
            EXPECT_TRUE(seen.contains(name))
                << name.toStdString() << " not among " << seen.join(", ").toStdString();
    }
};

} // namespace

TEST_F(WheelOnPagesTest, ConfigurationPage)
{
    ConfigurationScreen page;
    checkPage(&page, {"outputMapComboBox", "vehicleSelectComboBox", "inputGainDoubleSpinBox",
                      "gainDbDoubleSpinBox", "delayDoubleSpinBox", "gainDbSlider", "delaySlider"});
    // The upmix choice shows for the centre speaker.
    ASSERT_TRUE(model->mapSpeaker(DspModel::CenterMidrange, 3, true));
    model->setCurrentSpeakerType(DspModel::CenterMidrange);
    checkPage(&page, {"upmixAlgorithmComboBox"});
}

TEST_F(WheelOnPagesTest, ChannelEqPage)
{
    ChannelEqScreen page;
    checkPage(&page, {"gainDbDoubleSpinBox", "filterTypeComboBox", "filterModelComboBox", "hiPSpinBox",
                      "hiPSlopeSpinBox", "gainDbSlider"});
}

TEST_F(WheelOnPagesTest, LimiterPage)
{
    LimiterScreen page;
    checkPage(&page, {"limiterDbfsSlider", "limiterDbfsDoubleSpinBox"});
}

TEST_F(WheelOnPagesTest, TimeAlignmentPage)
{
    TimeAlignScreen page;
    checkPage(&page, {"timeAlignDistance"});
    page.findChild<QSwitch *>("editTimeDelaySwitch")->setChecked(true);
    checkPage(&page, {"timeAlignDelay"});
}
