/*
 * Drives the time alignment page through its own switches, buttons and boxes, and checks what the
 * widgets show against what the model holds. Most cases map speakers, build the page, act on it
 * and then read the form back, since the mapped speakers decide which rows exist. Page and tests
 * meet in one shared model, so a change made on either side must show on the other. Rebuilds
 * replace row widgets, so the helpers first finish pending deletions and then read the form
 * afresh. Several cases turn on the difference between a tune's unit, the stored setting and the
 * default unit.
 */
#include "screens/time_align_screen.h"

#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "scenes/time_align_widget.h"
#include "settings/app_settings.h"
#include "widgets/qswitch.h"

#include "record_page_fixture.h"
#include "typed_number.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>

#include <memory>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsp::model::TimeAlignModel;

namespace {

// The model, the harness and the page pointer come from the base fixture. This class adds the
// page's controls and readers for its form.
class TimeAlignScreenTest : public RecordPageTest<TimeAlignScreen>
{
protected:
    // Tunes start in inches; the cases here mostly measure in centimetres.
    void makeScreen(TimeAlignModel::DistanceMeasurementSystem unit = TimeAlignModel::Metric)
    {
        // The unit goes into the model before the page exists, so the page is built with it and no
        // switch is touched.
        model->timeAlign()->setDistanceMeasurementSystem(unit);
        screen = std::make_unique<TimeAlignScreen>();
        form = screen->findChild<QFormLayout *>("timeAlignFormLayout");
        metricSwitch = screen->findChild<QSwitch *>("metricSwitch");
        editSwitch = screen->findChild<QSwitch *>("editTimeDelaySwitch");
        metricLabel = screen->findChild<QLabel *>("metricSwitchLabel");
        calc = screen->findChild<QPushButton *>("calculateTimeDelaysBtn");
        reset = screen->findChild<QPushButton *>("resetBtn");
        // ASSERT macros return from the enclosing function when they fail, so the helpers that use
        // them must return void.
        ASSERT_TRUE(form && metricSwitch && editSwitch && metricLabel && calc && reset);
    }
    // Maps the speakers to these outputs, in this order.
    void mapSpeakers(std::initializer_list<std::pair<DspModel::SpeakerType, int>> speakers)
    {
        for (auto [type, output] : speakers)
            ASSERT_TRUE(model->mapSpeaker(type, output, true));
    }
    // Processes the deferred deletes of a rebuild, then reads the rows.
    QStringList rowLabels()
    {
        // No event loop runs between the statements of a test, so deferred deletes stay pending
        // until they are sent here. The null receiver covers all objects with such an event
        // waiting.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList labels;
        // Reads the label column from the first header down. Each row needs a QLabel there,
        // including the second header, whose text is empty.
        for (int r = 0; r < form->rowCount(); ++r)
            labels << qobject_cast<QLabel *>(form->itemAt(r, QFormLayout::LabelRole)->widget())->text();
        return labels;
    }
    QList<TimeAlignWidget *> rows()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QList<TimeAlignWidget *> widgets;
        // Rows 0 and 1 are headers, so the TimeAlignWidget rows start at 2. With no speaker mapped
        // the list is empty.
        for (int r = 2; r < form->rowCount(); ++r)
            widgets << qobject_cast<TimeAlignWidget *>(form->itemAt(r, QFormLayout::FieldRole)->widget());
        return widgets;
    }
    static QString name(DspModel::SpeakerType type)
    {
        // The expected text is taken from the model, so these cases do not depend on how a speaker
        // is named.
        return QString::fromStdString(DspModel::instance()->speaker(type)->name());
    }

    // These controls belong to the page. They are null until makeScreen finds them and must not be
    // used once that page is gone.
    QFormLayout *form = nullptr;
    QSwitch *metricSwitch = nullptr;
    QSwitch *editSwitch = nullptr;
    QLabel *metricLabel = nullptr;
    QPushButton *calc = nullptr;
    QPushButton *reset = nullptr;
};

// Rich text collapses ordinary spaces, so twenty non-breaking ones hold the two column titles
// apart.
const QString DistanceHeader = "<b>Distance</b>" + QString("&nbsp;").repeated(20) + "<b>Calc. Delay</b>";

} // namespace

TEST_F(TimeAlignScreenTest, RowsFollowTheOutputOrderAfterTheHeaders)
{
    makeScreen();
    EXPECT_EQ(rowLabels(), QStringList({"<b>Channel</b>", ""}));
    auto *header = qobject_cast<QLabel *>(form->itemAt(0, QFormLayout::FieldRole)->widget());
    EXPECT_EQ(header->text(), DistanceHeader);
    EXPECT_EQ(header->textFormat(), Qt::RichText);

    // Mapped in the order 5, 0, 2, so rows in mapping order would fail. The labels count outputs
    // from one: 0, 2 and 5 read 1, 3 and 6.
    mapSpeakers(
        {{DspModel::FrontLeftTweeter, 5}, {DspModel::FrontRightTweeter, 0}, {DspModel::LeftSubWoofer, 2}});
    EXPECT_EQ(rowLabels(),
              QStringList({"<b>Channel</b>", "", "1: " + name(DspModel::FrontRightTweeter),
                           "3: " + name(DspModel::LeftSubWoofer), "6: " + name(DspModel::FrontLeftTweeter)}));
    // Mode 2 is the state with distances editable and delays locked, as the edit switch case
    // checks box by box.
    for (TimeAlignWidget *row : rows())
        EXPECT_EQ(row->mode(), 2);
    // Only row widgets are left on the page: none from earlier builds.
    EXPECT_EQ(screen->findChildren<TimeAlignWidget *>().size(), 3);
}

TEST_F(TimeAlignScreenTest, EditSwitchKeepsTheDelaysEditableAcrossRebuilds)
{
    mapSpeakers({{DspModel::FrontLeftTweeter, 0}, {DspModel::FrontRightTweeter, 1}});
    model->timeAlign()->setDistanceMeasurementSystem(TimeAlignModel::Metric);
    QTemporaryDir dir;
    const QString tune = dir.filePath("tune.rax");
    // The file is written with two speakers mapped. A later step maps a third, so loading the file
    // then meets a different set of speakers.
    ASSERT_TRUE(model->saveAs(tune, false, 0));
    makeScreen();
    editSwitch->setChecked(true);

    // Every kind of rebuild while the switch is on: the rows come back with
    // their delays editable and their distances locked, as the switch says.
    const std::pair<const char *, std::function<void()>> rebuilds[] = {
        {"switched on", [] {}},
        {"speaker enabled", [&] { ASSERT_TRUE(model->mapSpeaker(DspModel::LeftSubWoofer, 2, true)); }},
        {"tune loaded", [&] { ASSERT_EQ(model->load(tune, 0, true), 0); }},
        {"profile changed", [&] { model->setProfile(1); }},
    };
    // The steps run in order on one page and build on each other, with the switch never touched
    // between them.
    for (const auto &[what, rebuild] : rebuilds) {
        SCOPED_TRACE(what);
        rebuild();
        EXPECT_TRUE(editSwitch->isChecked());
        // The rows are fetched again after each step, because a rebuild may have deleted the
        // earlier ones.
        const QList<TimeAlignWidget *> widgets = rows();
        // Without this check an empty page would pass, as the loop below would have nothing to
        // test.
        ASSERT_FALSE(widgets.isEmpty());
        for (TimeAlignWidget *row : widgets) {
            EXPECT_EQ(row->mode(), 4);
            EXPECT_TRUE(row->delaySpinBox()->isEnabled());
            EXPECT_FALSE(row->distanceSpinBox()->isEnabled());
        }
        // Calculating would overwrite the hand-set delays: it waits for the
        // switch, with the unit.
        EXPECT_FALSE(metricSwitch->isEnabled());
        EXPECT_FALSE(metricLabel->isEnabled());
        EXPECT_FALSE(calc->isEnabled());
    }

    // Switched off after the rebuilds: distances editable, calculation back.
    editSwitch->setChecked(false);
    for (TimeAlignWidget *row : rows()) {
        EXPECT_EQ(row->mode(), 2);
        EXPECT_TRUE(row->distanceSpinBox()->isEnabled());
        EXPECT_FALSE(row->delaySpinBox()->isEnabled());
    }
    EXPECT_TRUE(metricSwitch->isEnabled());
    EXPECT_TRUE(calc->isEnabled());
}

TEST_F(TimeAlignScreenTest, MetricSwitchConvertsTheDistancesAndStoresTheUnit)
{
    mapSpeakers({{DspModel::FrontLeftTweeter, 0}, {DspModel::FrontRightTweeter, 1}});
    makeScreen();
    ASSERT_TRUE(metricSwitch->isChecked());
    // These pointers are used through both unit changes, so the case relies on the rows being
    // converted in place and not rebuilt.
    QList<TimeAlignWidget *> widgets = rows();
    ASSERT_EQ(widgets.size(), 2);
    // Chosen to convert evenly at 2.54 cm to the inch: 254 cm is 100 in and 127 cm is 50 in.
    enterNumber(widgets[0]->distanceSpinBox(), 254);
    enterNumber(widgets[1]->distanceSpinBox(), 127);

    metricSwitch->setChecked(false);
    EXPECT_EQ(model->timeAlign()->distanceMeasurementSystem(), TimeAlignModel::Imperial);
    // The stored setting is a flag: true for centimetres, false for inches.
    EXPECT_FALSE(AppSettings::instance()->timeAlignUnits());
    EXPECT_NEAR(widgets[0]->distanceSpinBox()->value(), 100.0, 0.05);
    EXPECT_NEAR(widgets[1]->distanceSpinBox()->value(), 50.0, 0.05);
    for (TimeAlignWidget *row : widgets) {
        EXPECT_EQ(row->distanceSpinBox()->suffix(), " in");
        EXPECT_EQ(row->distanceSpinBox()->maximum(), 258.0)
            << "258.01 in, the device's furthest, to the tenth";
    }

    metricSwitch->setChecked(true);
    EXPECT_TRUE(AppSettings::instance()->timeAlignUnits());
    EXPECT_EQ(widgets[0]->distanceSpinBox()->suffix(), " cm");
    EXPECT_EQ(widgets[0]->distanceSpinBox()->maximum(), 655.3);
    // The tolerance leaves room for rounding on the way through inches: half a tenth of an inch is
    // about 0.13 cm.
    EXPECT_NEAR(widgets[0]->distanceSpinBox()->value(), 254.0, 0.15);
}

TEST_F(TimeAlignScreenTest, CalcDerivesTheDelaysAndResetClearsThem)
{
    mapSpeakers(
        {{DspModel::FrontLeftTweeter, 0}, {DspModel::FrontRightTweeter, 1}, {DspModel::LeftSubWoofer, 2}});
    makeScreen();
    QList<TimeAlignWidget *> widgets = rows();
    ASSERT_EQ(widgets.size(), 3);
    const double distances[] = {100, 200, 343};
    for (int i = 0; i < 3; ++i)
        enterNumber(widgets[i]->distanceSpinBox(), distances[i]);

    calc->click();
    const QStringList delays = {widgets[0]->delaySpinBox()->text(), widgets[1]->delaySpinBox()->text(),
                                widgets[2]->delaySpinBox()->text()};
    // The furthest speaker gets no delay and nearer ones wait for the difference. At 34.3 cm per
    // ms, (343 - 100) / 34.3 gives 7.08 and (343 - 200) / 34.3 gives 4.17.
    EXPECT_EQ(delays, QStringList({"7.08 ms", "4.17 ms", "0.00 ms"}));

    reset->click();
    for (TimeAlignWidget *row : widgets) {
        EXPECT_EQ(row->delaySpinBox()->value(), 0.0);
        EXPECT_EQ(row->distanceSpinBox()->value(), 0.0);
        // Reset must reach the model too, not just clear the boxes.
        EXPECT_EQ(row->speaker()->timeAlignDistance(), 0.0);
    }
}

TEST_F(TimeAlignScreenTest, TabWalksDownTheDistanceColumn)
{
    mapSpeakers(
        {{DspModel::FrontLeftTweeter, 0}, {DspModel::FrontRightTweeter, 1}, {DspModel::LeftSubWoofer, 2}});
    makeScreen();
    screen->show();
    screen->activateWindow();
    // A widget has keyboard focus only in an active window, so the focus checks below depend on
    // this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
    const QList<TimeAlignWidget *> widgets = rows();
    ASSERT_EQ(widgets.size(), 3);
    widgets[0]->distanceSpinBox()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return widgets[0]->distanceSpinBox()->hasFocus(); }, 5000));
    // The key goes to whichever widget holds the focus, so the second Tab starts where the first
    // one really landed.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(widgets[1]->distanceSpinBox()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(widgets[2]->distanceSpinBox()->hasFocus());
}

// A connect shows the unit of the tune read; only the user's own choice on
// the switch is stored as the setting.
TEST_F(TimeAlignScreenTest, AConnectFollowsTheTunesUnit)
{
    makeScreen();
    ASSERT_TRUE(metricSwitch->isChecked());
    // The switch is already on, so it goes off first. Turning it back on is then a real change,
    // which stores centimetres as the setting.
    metricSwitch->setChecked(false);
    metricSwitch->setChecked(true);
    ASSERT_TRUE(AppSettings::instance()->timeAlignUnits());
    // Set in the model directly, so the tune says inches while the setting says centimetres. The
    // checks can then tell which one the page follows.
    model->timeAlign()->setDistanceMeasurementSystem(TimeAlignModel::Imperial);
    harness->setProduct(0x7301, 0x4);
    harness->setConnectedState(true);
    EXPECT_FALSE(metricSwitch->isChecked());
    EXPECT_TRUE(AppSettings::instance()->timeAlignUnits());
    EXPECT_EQ(model->timeAlign()->distanceMeasurementSystem(), TimeAlignModel::Imperial);
}

// The switch shows the unit of the preset on screen through every preset
// switch and reset, without writing it: cm chosen on preset 1 leaves preset
// 2 in inches, with the switch off over inch boxes. A reset takes the unit
// last chosen.
TEST_F(TimeAlignScreenTest, TheSwitchShowsTheUnitOfThePresetOnScreen)
{
    // The default unit is static and outlives this fixture, so it is kept here and put back at the
    // end for later cases.
    const TimeAlignModel::DistanceMeasurementSystem before = TimeAlignModel::defaultSystem();
    TimeAlignModel::setDefaultSystem(TimeAlignModel::Imperial);
    mapSpeakers({{DspModel::FrontLeftTweeter, 0}});
    for (int p = 0; p < DspModel::ProfileCount; ++p)
        model->timeAlign(p)->setDistanceMeasurementSystem(TimeAlignModel::Imperial);
    makeScreen(TimeAlignModel::Imperial);
    // True only when the switch, the suffix of the single row and the current preset's unit all
    // agree.
    const auto shows = [&](TimeAlignModel::DistanceMeasurementSystem unit) {
        const QList<TimeAlignWidget *> widgets = rows();
        const QString suffix = unit == TimeAlignModel::Metric ? " cm" : " in";
        return metricSwitch->isChecked() == (unit == TimeAlignModel::Metric) && widgets.size() == 1 &&
               widgets[0]->distanceSpinBox()->suffix() == suffix &&
               model->timeAlign()->distanceMeasurementSystem() == unit;
    };
    ASSERT_TRUE(shows(TimeAlignModel::Imperial));

    metricSwitch->setChecked(true);
    EXPECT_TRUE(shows(TimeAlignModel::Metric));
    EXPECT_TRUE(AppSettings::instance()->timeAlignUnits());
    model->setProfile(1);
    EXPECT_TRUE(shows(TimeAlignModel::Imperial));
    // Moving to preset 1 must leave the unit chosen on preset 0 alone.
    EXPECT_EQ(model->timeAlign(0)->distanceMeasurementSystem(), TimeAlignModel::Metric);
    EXPECT_TRUE(AppSettings::instance()->timeAlignUnits()) << "showing a preset chooses nothing";
    model->setProfile(0);
    EXPECT_TRUE(shows(TimeAlignModel::Metric));

    // What the user chose last is what a reset takes.
    TimeAlignModel::setDefaultSystem(TimeAlignModel::Metric);
    // Preset 1 is still in inches here, so centimetres after the reset can only have come from the
    // default.
    model->setProfile(1);
    reset->click();
    EXPECT_TRUE(shows(TimeAlignModel::Metric));
    TimeAlignModel::setDefaultSystem(before);
}

namespace {

// Counts the widgets a page makes: a build makes the two header rows and a
// label and a TimeAlignWidget per row, each first a child of the page.
class RowCounter : public QObject
{
public:
    int built = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // At ChildAdded the child may not be fully constructed, so it is asked whether it is a
        // widget instead of being cast to a concrete class. Layouts and other plain objects are
        // not counted.
        if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent *>(event)->child()->isWidgetType())
            ++built;
        // Returning false passes the event on, so counting does not change how the page behaves.
        return false;
    }
};

} // namespace

// Reading a tune builds the rows once, not once per speaker it enables; a
// tune read into the same speakers keeps the rows and shows its values.
TEST_F(TimeAlignScreenTest, ATuneReadBuildsTheRowsOnce)
{
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    const QString tune = files.filePath("three.rax");
    mapSpeakers(
        {{DspModel::FrontLeftTweeter, 0}, {DspModel::FrontRightTweeter, 1}, {DspModel::LeftSubWoofer, 2}});
    model->speaker(DspModel::LeftSubWoofer)->setTimeAlignDelay(1.5);
    ASSERT_TRUE(model->saveAs(tune, false, 0));
    // Unmapping everything after the save makes the load enable all three speakers again, starting
    // from a page without rows.
    model->unmapAll(true);
    makeScreen();
    ASSERT_TRUE(rows().isEmpty());

    RowCounter counter;
    // Installed once the page is built, so the widgets made by its constructor are not counted.
    screen->installEventFilter(&counter);
    ASSERT_EQ(model->load(tune, 0, true), 0);
    const QList<TimeAlignWidget *> built = rows();
    ASSERT_EQ(built.size(), 3);
    // One build makes 4 header widgets and 2 for each of 3 rows, 10 in all. Rebuilding after each
    // speaker would make 6 + 8 + 10 = 24.
    EXPECT_EQ(counter.built, 4 + 2 * 3);
    EXPECT_DOUBLE_EQ(built[2]->delaySpinBox()->value(), 1.5);

    // Read again after an edit: the same rows show the file's value.
    model->speaker(DspModel::LeftSubWoofer)->setTimeAlignDelay(0.5);
    counter.built = 0;
    ASSERT_EQ(model->load(tune, 0, true), 0);
    EXPECT_EQ(counter.built, 0);
    // Compares pointers, so the rows must be the very same widgets and not equal replacements.
    EXPECT_EQ(rows(), built);
    EXPECT_DOUBLE_EQ(built[2]->delaySpinBox()->value(), 1.5);
    // The kept row must still point at the speaker object the model holds after the load.
    EXPECT_EQ(built[2]->speaker(), model->speaker(DspModel::LeftSubWoofer));
}
