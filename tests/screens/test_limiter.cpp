/*
 * Builds limiter rows and the page that lists them on a test harness and model, then checks how
 * limits, levels and requests travel between them. Edits go from a row's controls to the speaker
 * model, while ticking a row's check box starts a timer whose passes queue level requests that the
 * harness hands over. Replies are injected by emitting the harness's dspTestComplete signal, and
 * the bar is read once it has come to rest. Taking the commands empties the queue, so tests drain
 * it before the step they measure. The page tests start from a model with no enabled speakers, so
 * the rows they find are the ones they asked for.
 */
#include "screen_test_support.h"

#include "screens/limiter_screen.h"
#include "screens/limiter_widget.h"

#include "model/speaker_model.h"
#include "widgets/signal_bar.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <thread>

using vndsp::connect::AbstractVnpConnectPrivate;
using vndsp::connect::ConnectCommand;
using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

// Borrowed pointers to a row's child widgets, usable only while that row exists.
struct RowParts
{
    QDoubleSpinBox *box;
    QSlider *slider;
    SignalBar *bar;
    QCheckBox *check;
};

// Looks the children up by object name. findChild gives null when a name or type does not match,
// and the tests use the pointers unchecked, so renaming a control in the row means renaming it
// here too.
RowParts partsOf(LimiterWidget *row)
{
    return {row->findChild<QDoubleSpinBox *>("limiterDbfsDoubleSpinBox"),
            row->findChild<QSlider *>("limiterDbfsSlider"), row->findChild<SignalBar *>("signalDbfsBar"),
            row->findChild<QCheckBox *>("checkBox")};
}

// Takes uint8_t so that values such as 0xcd can be written without a narrowing error, and appends
// byte by byte so that 0x00 bytes stay in the result.
QByteArray bytes(std::initializer_list<uint8_t> values)
{
    QByteArray result;
    for (uint8_t v : values)
        result.append(static_cast<char>(v));
    return result;
}

// The level requests among the queued commands, as (command, channel).
std::vector<std::pair<int, int64_t>> levelRequests(const std::vector<ConnectCommand> &commands)
{
    std::vector<std::pair<int, int64_t>> requests;
    for (const ConnectCommand &command : commands) {
        EXPECT_EQ(command.type, AbstractVnpConnectPrivate::CommandDspTest);
        // A wrong argument count is reported here, and the guard below then skips the command
        // instead of indexing past its end. std::get still throws if an argument holds another
        // type.
        EXPECT_EQ(command.arguments.size(), 2u);
        if (command.arguments.size() == 2)
            requests.emplace_back(std::get<int>(command.arguments[0]),
                                  std::get<int64_t>(command.arguments[1]));
    }
    return requests;
}

class LimiterTest : public ScreenTest
{
protected:
    void SetUp() override
    {
        // Has to run first, because the next calls already use the harness.
        ScreenTest::SetUp();
        harness->setProduct(0x2019, 0x180DF);
        harness->setConnectedState(true);
    }

    // Sets the limit before the caller builds a row or page, so the controls start from it: a
    // limit of -6 shows as -6.0 in the box.
    SpeakerModel *mapped(DspModel::SpeakerType type, int channel, double limit)
    {
        model->mapSpeaker(type, channel, true);
        SpeakerModel *speaker = model->speaker(type);
        speaker->setLimitDbfs(limit);
        return speaker;
    }

    // Waits for the row's own level timer to run count passes; a pass that
    // sends queues its request before the next one starts.
    static bool levelPasses(LimiterWidget &row, int count)
    {
        auto *timer = row.findChild<QTimer *>("levelTimer");
        if (!timer)
            return false;
        // The spy counts timeouts from here on, so passes that ran earlier do not help reach the
        // count. Asking for two means the first one has finished its work by the time the wait
        // ends.
        QSignalSpy passes(timer, &QTimer::timeout);
        return QTest::qWaitFor([&] { return passes.count() >= count; }, 20000);
    }

    // The bar's resting value once its animation has ended.
    static bool barSettlesAt(SignalBar *bar, int value)
    {
        // Both conditions are needed: a reply that is not yet delivered leaves the bar still but
        // at its old value, and a moving bar may touch the target before it stops.
        return QTest::qWaitFor([&] { return !bar->isAnimating() && bar->value() == value; }, 20000);
    }
};

TEST_F(LimiterTest, LimitEditsReachTheModelOnceAndShowingWritesNothing)
{
    SpeakerModel *speaker = mapped(DspModel::FrontLeftWoofer, 4, -6);
    LimiterWidget row(speaker, -36, 0);
    const RowParts parts = partsOf(&row);
    EXPECT_DOUBLE_EQ(parts.box->value(), -6.0);
    // Slider and bar work in whole tenths of a dB: -6 becomes -60, and the lower end of -36
    // becomes -360, where the bar also rests before any level arrives.
    EXPECT_EQ(parts.slider->value(), -60);
    EXPECT_EQ(parts.slider->minimum(), -360);
    EXPECT_EQ(parts.bar->value(), -360);

    QSignalSpy boxChanged(parts.box, &QDoubleSpinBox::valueChanged);
    QSignalSpy limitChanged(&row, &LimiterWidget::limitDbfsChanged);
    parts.slider->setValue(-123);
    EXPECT_DOUBLE_EQ(parts.box->value(), -12.3);
    // Moving the slider updates the box without the box announcing a change, so one move reaches
    // the model once and does not echo back through the box.
    EXPECT_EQ(boxChanged.count(), 0);
    EXPECT_DOUBLE_EQ(speaker->limitDbfs(), -12.3);
    ASSERT_EQ(limitChanged.count(), 1);
    EXPECT_DOUBLE_EQ(limitChanged.at(0).at(0).toDouble(), -12.3);

    // Keyboard tracking is off: only finishing the edit writes.
    parts.box->findChild<QLineEdit *>()->selectAll();
    // The old text is selected, so the typed characters replace it rather than being inserted into
    // it.
    QTest::keyClicks(parts.box, "-20");
    EXPECT_DOUBLE_EQ(speaker->limitDbfs(), -12.3);
    QTest::keyClick(parts.box, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(speaker->limitDbfs(), -20.0);
    EXPECT_EQ(parts.slider->value(), -200);
    EXPECT_EQ(limitChanged.count(), 2);

    // Setting the limit on the row only changes what is shown: the model stays at -20 and the
    // signal count stays at 2.
    row.setLimitDbfs(-3);
    EXPECT_DOUBLE_EQ(parts.box->value(), -3.0);
    EXPECT_EQ(parts.slider->value(), -30);
    EXPECT_DOUBLE_EQ(speaker->limitDbfs(), -20.0);
    EXPECT_EQ(limitChanged.count(), 2);
}

TEST_F(LimiterTest, PassThroughAndDisablingGreyTheControls)
{
    SpeakerModel *speaker = mapped(DspModel::FrontLeftWoofer, 4, -6);
    LimiterWidget row(speaker, -36, 0);
    const RowParts parts = partsOf(&row);
    const auto enabled = [&] {
        return std::vector<bool>{parts.box->isEnabled(), parts.slider->isEnabled(), parts.bar->isEnabled(),
                                 parts.check->isEnabled()};
    };
    speaker->setDirectPassThrough(true);
    // Pass-through leaves the check box usable, whereas setControlsEnabled(false) further down
    // turns off all four controls.
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, true}));
    speaker->setDirectPassThrough(false);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true}));
    row.setControlsEnabled(false);
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, false}));
}

TEST_F(LimiterTest, RtaKeepsOneRequestInFlightAndShowsValidLevels)
{
    SpeakerModel *speaker = mapped(DspModel::FrontLeftWoofer, 4, -6);
    LimiterWidget row(speaker, -36, 0);
    const RowParts parts = partsOf(&row);
    harness->takeCommands();

    QElapsedTimer clock;
    clock.start();
    parts.check->setChecked(true);
    std::vector<ConnectCommand> commands;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        commands = harness->takeCommands();
        return !commands.empty();
    }));
    // The clock starts before the tick, so a slow machine can only lengthen the measured time. A
    // request sent at once, without waiting for the timer, would fall below 250 ms.
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_EQ(levelRequests(commands), (std::vector<std::pair<int, int64_t>>{{7, 0x10}}));

    // Unanswered: the next ticks wait for the answer.
    ASSERT_TRUE(levelPasses(row, 3));
    EXPECT_TRUE(harness->takeCommands().empty());

    // Replies are four-byte big-endian floats, shown in tenths and held within -360 to 0; -12.34
    // gives -123. Each expected value differs from the one before it, starting from the resting
    // -360, so every reply has to move the bar.
    const struct
    {
        QByteArray reply;
        int bar;
    } levels[] = {
        {bytes({0x40, 0x4c, 0xcc, 0xcd}), 0},    // +3.2, above the range
        {bytes({0xc2, 0x48, 0x00, 0x00}), -360}, // -50, below it
        {bytes({0xc1, 0x45, 0x70, 0xa4}), -123}, // -12.34 dBFS
    };
    for (const auto &level : levels) {
        emit harness->dspTestComplete(DspTestOutputMonitor, 0x10, level.reply);
        EXPECT_TRUE(barSettlesAt(parts.bar, level.bar)) << level.reply.toHex().constData();
    }
    // Answered: the next tick asks again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !harness->takeCommands().empty(); }, 20000));

    // Replies that carry no usable level, or belong to another row.
    // Channel 4's number read as a mask is channel 2's, and the connection's
    // own monitoring of several channels is no row's.
    emit harness->dspTestComplete(DspTestOutputMonitor, 0x10, bytes({0x7f, 0xc0, 0x00, 0x00}));
    emit harness->dspTestComplete(DspTestOutputMonitor, 0x10, bytes({0xc2, 0x48, 0x00}));
    emit harness->dspTestComplete(DspTestOutputMonitor, 4, bytes({0xc2, 0x48, 0x00, 0x00}));
    emit harness->dspTestComplete(DspTestOutputMonitor, 0xFF, bytes({0xc2, 0x48, 0x00, 0x00}));
    QCoreApplication::processEvents();
    // Checked along with the value, since an animation that has just begun could still show -123.
    EXPECT_FALSE(parts.bar->isAnimating());
    EXPECT_EQ(parts.bar->value(), -123);

    // From the worker's thread, as a device answer arrives.
    std::thread worker([&] {
        emit harness->dspTestComplete(DspTestOutputMonitor, 0x10, bytes({0xc1, 0xa0, 0x00, 0x00}));
    });
    // Joining ensures the signal has been emitted; the wait below keeps the event loop running,
    // which a delivery queued to this thread needs.
    worker.join();
    EXPECT_TRUE(barSettlesAt(parts.bar, -200));

    // Unticked: no pass runs any more, and a late answer moves nothing.
    parts.check->setChecked(false);
    // Drops a request that a pass may have queued before the box was unticked, so the final check
    // sees only later ones.
    harness->takeCommands();
    EXPECT_FALSE(row.findChild<QTimer *>("levelTimer")->isActive());
    EXPECT_TRUE(barSettlesAt(parts.bar, -360));
    emit harness->dspTestComplete(DspTestOutputMonitor, 0x10, bytes({0xc1, 0x45, 0x70, 0xa4}));
    QCoreApplication::processEvents();
    EXPECT_FALSE(parts.bar->isAnimating());
    EXPECT_EQ(parts.bar->value(), -360);
    EXPECT_TRUE(harness->takeCommands().empty());
}

TEST_F(LimiterTest, RequestsCarryTheMaskOfTheRowsChannel)
{
    // Masks past eight channels need the wide command, which older models
    // do not know: such a row asks nothing rather than another channel.
    const struct
    {
        int channel;
        int version;
        // Expected (command, mask) pairs, where the mask is 1 shifted left by the channel: channel
        // 7 gives 0x80 with command 7, channel 9 gives 0x200 with command 8. An empty list means
        // the row must stay silent.
        std::vector<std::pair<int, int64_t>> requests;
    } cases[] = {
        {0, 211, {{7, 0x1}}},    {7, 211, {{7, 0x80}}}, {9, 212, {{8, 0x200}}},
        {11, 215, {{8, 0x800}}}, {9, 211, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << ", version " << c.version);
        model->setVersion(c.version);
        // The model lives on through all cases, so the previous case's mapping is removed before
        // the speaker gets its new channel.
        for (DspModel::SpeakerType type : model->mappedSpeakers())
            model->unmapSpeaker(type, true);
        SpeakerModel *speaker = mapped(DspModel::FrontLeftWoofer, c.channel, -6);
        LimiterWidget row(speaker, -36, 0);
        // levelRequests rejects other command types, so anything queued by the setup has to go
        // first.
        harness->takeCommands();
        partsOf(&row).check->setChecked(true);
        std::vector<ConnectCommand> commands;
        if (c.requests.empty()) {
            // Silence cannot be waited for directly, so the timer is given two passes in which a
            // request could have appeared.
            ASSERT_TRUE(levelPasses(row, 2));
            commands = harness->takeCommands();
        } else {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    commands = harness->takeCommands();
                    return !commands.empty();
                },
                20000));
        }
        EXPECT_EQ(levelRequests(commands), c.requests);
    }
}

TEST_F(LimiterTest, SpeakerWithoutChannelAsksNothing)
{
    model->enableSpeaker(DspModel::CenterTweeter);
    SpeakerModel *speaker = model->speaker(DspModel::CenterTweeter);
    // An enabled but unmapped speaker reports channel -1, from which no channel mask can be
    // formed. The timer still runs, as the passes below show, but sends nothing.
    ASSERT_EQ(model->speakerChannel(DspModel::CenterTweeter), -1);
    LimiterWidget row(speaker, -36, 0);
    harness->takeCommands();
    partsOf(&row).check->setChecked(true);
    ASSERT_TRUE(levelPasses(row, 2));
    EXPECT_TRUE(harness->takeCommands().empty());
}

class LimiterPageTest : public LimiterTest
{
protected:
    void SetUp() override
    {
        LimiterTest::SetUp();
        for (DspModel::SpeakerType type : model->mappedSpeakers())
            model->unmapSpeaker(type, true);
        for (SpeakerModel *speaker : model->enabledSpeakerModels())
            model->disableSpeaker(speaker->speakerType());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no page test runs with
        // leftover speakers.
        ASSERT_TRUE(model->enabledSpeakerModels().empty());
    }

    QFormLayout *form(LimiterScreen &page) { return page.findChild<QFormLayout *>("limiterFormLayout"); }

    static QString labelText(QFormLayout *layout, int row, QFormLayout::ItemRole role)
    {
        QLayoutItem *item = layout->itemAt(row, role);
        auto *label = item ? qobject_cast<QLabel *>(item->widget()) : nullptr;
        // The marker separates a missing label from one that exists with empty text, which is what
        // the second row is expected to hold.
        return label ? label->text() : QString("<none>");
    }

    // The rows below the header and the empty row: label text and widget.
    std::vector<std::pair<QString, LimiterWidget *>> rows(LimiterScreen &page)
    {
        settleEvents();
        QFormLayout *layout = form(page);
        std::vector<std::pair<QString, LimiterWidget *>> result;
        for (int row = 2; row < layout->rowCount(); ++row)
            result.emplace_back(
                labelText(layout, row, QFormLayout::LabelRole),
                qobject_cast<LimiterWidget *>(layout->itemAt(row, QFormLayout::FieldRole)->widget()));
        return result;
    }
};

TEST_F(LimiterPageTest, RowsFollowTheChannelOrderBelowTheHeader)
{
    LimiterScreen empty;
    EXPECT_EQ(form(empty)->rowCount(), 2);
    EXPECT_EQ(labelText(form(empty), 0, QFormLayout::LabelRole), "<b>Channel</b>");
    // Both titles sit in one label, so the gap between them is part of the text and the comparison
    // needs exactly 169 spaces.
    QString header = "<b>Limit</b>";
    for (int i = 0; i < 169; ++i)
        header += "&nbsp;";
    header += "<b>RTA</b>";
    EXPECT_EQ(labelText(form(empty), 0, QFormLayout::FieldRole), header);
    EXPECT_EQ(labelText(form(empty), 1, QFormLayout::LabelRole), "");
    EXPECT_EQ(labelText(form(empty), 1, QFormLayout::FieldRole), "");

    mapped(DspModel::FrontLeftWoofer, 4, -6);
    mapped(DspModel::FrontLeftTweeter, 0, -1);
    mapped(DspModel::FrontRightTweeter, 2, -2);
    model->enableSpeaker(DspModel::CenterTweeter);
    LimiterScreen page;
    const auto listed = rows(page);
    std::vector<QString> labels;
    for (const auto &[label, row] : listed)
        labels.push_back(label);
    const auto name = [&](DspModel::SpeakerType type) {
        return QString::fromStdString(model->speaker(type)->name());
    };
    // Labels show the channel plus one, so channel 4 reads "5: " and the unmapped speaker's -1
    // reads "0: " and comes first. The speakers were added in the order 4, 0, 2, -1, so the page
    // has to sort them.
    EXPECT_EQ(labels, (std::vector<QString>{"0: " + name(DspModel::CenterTweeter),
                                            "1: " + name(DspModel::FrontLeftTweeter),
                                            "3: " + name(DspModel::FrontRightTweeter),
                                            "5: " + name(DspModel::FrontLeftWoofer)}));
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_DOUBLE_EQ(partsOf(listed[3].second).box->value(), -6.0);

    // Disabling the offline speaker greys its row only.
    const auto enabledControls = [](LimiterWidget *row) {
        const RowParts parts = partsOf(row);
        return int(parts.box->isEnabled()) + parts.slider->isEnabled() + parts.bar->isEnabled() +
               parts.check->isEnabled();
    };
    model->disableSpeaker(DspModel::CenterTweeter);
    const auto after = rows(page);
    ASSERT_EQ(after.size(), 4u);
    // The same widget as before: disabling a speaker greys its row in place and does not rebuild
    // it.
    EXPECT_EQ(after[0].second, listed[0].second);
    EXPECT_EQ(enabledControls(after[0].second), 0);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(enabledControls(after[i].second), 4);
    model->enableSpeaker(DspModel::CenterTweeter);
    // Reads the row already held, without calling rows() again, so the change must have arrived by
    // the time enableSpeaker returns.
    EXPECT_EQ(enabledControls(after[0].second), 4);
}

TEST_F(LimiterPageTest, ReloadsRebuildTheRowsWithTheNewLimits)
{
    SpeakerModel *woofer = mapped(DspModel::FrontLeftWoofer, 4, -6);
    LimiterScreen page;
    double limit = -6;
    // Order matters: SetUp leaves the state connected, so false and then true are both real
    // changes. The profile step picks 1 from 0 and 0 from anything else, so it also always
    // changes.
    const std::vector<std::pair<const char *, std::function<void()>>> triggers = {
        {"tune loaded", [&] { emit model->loaded(); }},
        {"profile switched", [&] { model->setProfile(model->profile() == 0 ? 1 : 0); }},
        {"connected", [&] { harness->setConnectedState(false); }},
        {"connected again", [&] { harness->setConnectedState(true); }},
    };
    for (const auto &[what, trigger] : triggers) {
        LimiterWidget *before = rows(page).at(0).second;
        // Each round uses a new limit, from -7 down to -10, so a row still showing an earlier
        // round's value can be told apart.
        limit -= 1;
        // Fetched again each round rather than relying on the pointer from before the last
        // trigger.
        woofer = model->speaker(DspModel::FrontLeftWoofer);
        ASSERT_NE(woofer, nullptr) << what;
        woofer->setLimitDbfs(limit);
        trigger();
        const auto after = rows(page);
        // Two fixed rows plus one speaker; a higher count would mean the old row was left behind.
        EXPECT_EQ(form(page)->rowCount(), 3) << what;
        ASSERT_FALSE(after.empty()) << what;
        // Only the addresses are compared, as the old row may already be deleted.
        EXPECT_NE(after[0].second, before) << what;
        EXPECT_EQ(after[0].second->speaker(), model->speaker(DspModel::FrontLeftWoofer)) << what;
        // Compared with the model's limit after the trigger, not with the local variable, so the
        // check holds whatever value the trigger leaves in the model.
        EXPECT_DOUBLE_EQ(partsOf(after[0].second).box->value(),
                         model->speaker(DspModel::FrontLeftWoofer)->limitDbfs())
            << what;
    }
}

} // namespace
