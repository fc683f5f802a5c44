// Every number box of the tuning pages: a number typed key by key changes
// nothing in the tune until it is finished (Return, or the focus leaving),
// and then the tune takes the whole number; a step of the arrows goes at
// once. A box that passed its first digits on would put them on the device.
#include "tuning_pages_fixture.h"

#include "screens/channel_eq_screen.h"
#include "screens/configuration_screen.h"
#include "screens/limiter_screen.h"
#include "screens/time_align_screen.h"

#include "widgets/qswitch.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include <cmath>

namespace {

int decimalsOf(const QAbstractSpinBox *box)
{
    const auto *spin = qobject_cast<const QDoubleSpinBox *>(box);
    return spin ? spin->decimals() : 0;
}

class TypedNumbersTest : public TuningPagesTest
{
protected:
    // A number of the box's range, three quarters up and with a digit after
    // the point where the box has decimals, so that its first digits are
    // numbers of their own ("-13.8" passes "-1" and "-13").
    static QString target(const QAbstractSpinBox *box)
    {
        const double minimum = box->property("minimum").toDouble();
        const double maximum = box->property("maximum").toDouble();
        const int decimals = std::min(decimalsOf(box), 1);
        const double scale = std::pow(10.0, decimals);
        double value = std::round((minimum + 0.73 * (maximum - minimum)) * scale) / scale;
        if (decimals > 0 && std::fmod(std::abs(value) * scale, scale) == 0)
            value += 1 / scale;
        // The slope boxes take only their steps: a number on one.
        const auto *spin = qobject_cast<const QSpinBox *>(box);
        const bool stepsOnly = spin && box->objectName().endsWith(QLatin1String("SlopeSpinBox"));
        const double step = stepsOnly ? spin->singleStep() : 1 / scale;
        if (stepsOnly)
            value = std::round(value / step) * step;
        if (value == boxValue(box))
            value -= step;
        return QString::number(value, 'f', decimals);
    }

    // Every visible, enabled number box of the page.
    void checkPage(QWidget *page, const QStringList &mustHold, bool byFocus)
    {
        checkEveryBox(page, mustHold, [this, page, byFocus](QAbstractSpinBox *box) {
            const double before = boxValue(box);
            settleEvents();
            model->setModified(false);

            const QString text = target(box);
            box->setFocus(Qt::MouseFocusReason);
            box->selectAll();
            for (const QChar key : text) {
                QTest::keyClicks(box, QString(key));
                settleEvents();
                EXPECT_FALSE(model->isModified())
                    << "after " << key.toLatin1() << " of " << text.toStdString();
            }
            EXPECT_DOUBLE_EQ(boxValue(box), before) << "the box holds its number until the edit ends";
            if (byFocus)
                page->setFocus(Qt::TabFocusReason);
            else
                QTest::keyClick(box, Qt::Key_Return);
            settleEvents();
            EXPECT_NEAR(boxValue(box), text.toDouble(), 1e-9);
            EXPECT_TRUE(model->isModified()) << "the finished number is taken";

            // A step goes at once.
            model->setModified(false);
            box->setFocus(Qt::MouseFocusReason);
            QTest::keyClick(box, Qt::Key_Down);
            settleEvents();
            EXPECT_NE(boxValue(box), text.toDouble());
            EXPECT_TRUE(model->isModified()) << "a step is finished";
        });
    }
};

} // namespace

TEST_F(TypedNumbersTest, ConfigurationPage)
{
    for (const bool byFocus : {false, true}) {
        SCOPED_TRACE(byFocus ? "focus out" : "Return");
        ConfigurationScreen page;
        checkPage(&page, {"inputGainDoubleSpinBox", "gainDbDoubleSpinBox", "delayDoubleSpinBox"}, byFocus);
    }
}

TEST_F(TypedNumbersTest, ChannelEqPage)
{
    ChannelEqScreen page;
    checkPage(&page, {"gainDbDoubleSpinBox", "hiPSpinBox", "hiPSlopeSpinBox"}, false);
}

TEST_F(TypedNumbersTest, LimiterPage)
{
    LimiterScreen page;
    checkPage(&page, {"limiterDbfsDoubleSpinBox"}, false);
}

TEST_F(TypedNumbersTest, TimeAlignmentPage)
{
    TimeAlignScreen page;
    checkPage(&page, {"timeAlignDistance"}, false);
    page.findChild<QSwitch *>("editTimeDelaySwitch")->setChecked(true);
    checkPage(&page, {"timeAlignDelay"}, false);
}
