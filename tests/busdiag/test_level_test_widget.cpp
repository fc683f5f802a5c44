// The level test form writes the head-unit settings in master mode and sends
// amplifier level messages to the typed slave address in slave mode; loading
// from the model never writes or sends.

#include "busdiag/level_test_widget.h"
#include "connect/bus_devices.h"
#include "connect_harness.h"
#include "fake_bus_engine.h"
#include "gui_model_fixture.h"
#include "model/headunit_model.h"
#include "style_test_support.h"
#include "underlay_page.h"
#include "widgets/qswitch.h"
#include "widgets/recording_dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using vndsp::masternode::LevelTestWidget;

namespace {

// Keeps what the forms transmit: SetUp listens to both devices' log signals and stores the
// messages logged with rx 0 in most and a2b, in order. A test that needs slave mode makes its
// form, calls connectBuses, checks ms_switch and then calls clearSent, because checking the switch
// itself sends zeroed tones that would otherwise be counted with the test's own messages.
class LevelTestWidgetTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
        attachDevice();
        headunit = model->headunit();
        // The harness is the context object of both connections, so they end with it in TearDown,
        // and the lambdas, which capture this, cannot run afterwards.
        QObject::connect(harness->mostDevice(), &vndsp::connect::QVnpMostDevice::onQVnpMostLog, harness.get(),
                         [this](QVnpMostMsg msg, int rx) {
                             if (rx == 0)
                                 most.push_back(msg);
                         });
        QObject::connect(harness->a2bDevice(), &vndsp::connect::QVnpA2bDevice::onQvnpA2bLog, harness.get(),
                         [this](QVnpA2bMsg msg, int rx) {
                             if (rx == 0)
                                 a2b.push_back(msg);
                         });
    }
    void TearDown() override
    {
        // Both endpoints hold a pointer to the fixture's engine, so it is taken from them while
        // the devices still exist; the harness then goes before the base class tears down the
        // model.
        harness->mostDevice()->endpoint()->setEngine(nullptr);
        harness->a2bDevice()->endpoint()->setEngine(nullptr);
        harness.reset();
        GuiModelTest::TearDown();
    }

    // A connected product with these bus names.
    void connectBuses(const std::vector<std::string> &names)
    {
        harness->setBusProduct(0x4006, 0, names);
        // Dropping the connection first makes the next one a real change even when a product was
        // already connected, so a form reads the new names. The drop also detaches the engine,
        // which is why attachDevice comes last.
        harness->setConnectedState(false);
        harness->setConnectedState(true);
        attachDevice();
    }
    // A device to take what is sent: without one, nothing is. A lost
    // connection detaches it.
    void attachDevice()
    {
        harness->mostDevice()->endpoint()->setEngine(&engine);
        harness->a2bDevice()->endpoint()->setEngine(&engine);
    }

    template <typename T> static T *child(QWidget &form, const char *name)
    {
        // A missing child is reported by name with EXPECT, since the ASSERT macros return without
        // a value and cannot be used in a function that returns a pointer.
        T *found = form.findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static QSlider *slider(QWidget &form, const char *name) { return child<QSlider>(form, name); }

    // A user's move to value: the slider always signals it.
    static void move(QSlider *slider, int value)
    {
        // QSlider signals only a changed value, so a slider already at the target is first put
        // elsewhere with its signals blocked. Asked for 0 on a 0 to 255 slider that stands at 0,
        // it jumps silently to 255 and then signals 0. The blocker ends with the if block, before
        // the final setValue.
        if (slider->value() == value) {
            const QSignalBlocker blocker(slider);
            slider->setValue(value == slider->minimum() ? slider->maximum() : slider->minimum());
        }
        slider->setValue(value);
    }

    // Types text over the address field's whole text, key by key.
    static void typeAddress(QWidget &form, const QString &text)
    {
        // Each key is an edit of its own, so the form also sees what lies on the way: "12345"
        // passes through "1234", a valid address, before it becomes too wide.
        QLineEdit *edit = child<QComboBox>(form, "slaveAddress")->lineEdit();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }

    void clearSent()
    {
        most.clear();
        a2b.clear();
    }

    // Declared before the harness, so it is destroyed after it and outlives the endpoints that
    // point to it.
    FakeBusEngine engine;
    std::unique_ptr<ConnectHarness> harness;
    // Borrowed from the model of the base fixture, not owned here.
    vndsp::model::HeadunitModel *headunit = nullptr;
    std::vector<MostMsgStruct> most;
    std::vector<A2bMsgStruct> a2b;
};

// Copies exactly length bytes, so one vector comparison checks the length and the contents
// together, and a failure prints both sides.
std::vector<uint8_t> bytes(const uint8_t *data, int length)
{
    return std::vector<uint8_t>(data, data + length);
}

// Runs one table of slider positions through the three routes a volume can take: the model in
// master mode, a percentage on MOST and the value itself on A2B.
TEST_F(LevelTestWidgetTest, VolumeCurveGoesToTheModelOrAsPercentOrValueOverTheBus)
{
    struct Row
    {
        int position, volume, percent;
    };
    // The percentage is volume * 100 / 255 rounded down: 33 gives 12.9 and so 12, and 254 gives
    // 99, so only the full 255 reaches 100.
    const Row rows[] = {{0, 0, 0},      {1, 3, 1},      {10, 33, 12},   {64, 161, 63},  {100, 208, 81},
                        {128, 229, 89}, {200, 246, 96}, {254, 254, 99}, {255, 255, 100}};
    LevelTestWidget form;
    QSlider *volume = slider(form, "volumeSlider");
    for (const Row &row : rows)
        EXPECT_EQ(LevelTestWidget::volumeForPosition(row.position), row.volume) << row.position;

    connectBuses({"MOST150"});
    for (const Row &row : rows) {
        move(volume, row.position);
        // The model keeps the volume in a signed char, where 208 reads as -48; the cast to uint8_t
        // brings back 208 for the comparison.
        EXPECT_EQ(uint8_t(headunit->volume()), row.volume) << row.position;
    }
    EXPECT_TRUE(most.empty());

    child<QSwitch>(form, "ms_switch")->setChecked(true);
    clearSent();
    const signed char stored = headunit->volume();
    for (const Row &row : rows) {
        move(volume, row.position);
        ASSERT_FALSE(most.empty());
        EXPECT_EQ(most.back().fktId, 0x400) << row.position;
        EXPECT_EQ(bytes(most.back().data, most.back().length), std::vector<uint8_t>{uint8_t(row.percent)})
            << row.position;
    }
    EXPECT_EQ(headunit->volume(), stored);

    // A new connection puts the form back into master mode, so the switch has to be checked again
    // before the slider sends.
    connectBuses({"A2B"});
    child<QSwitch>(form, "ms_switch")->setChecked(true);
    clearSent();
    for (const Row &row : rows) {
        move(volume, row.position);
        ASSERT_FALSE(a2b.empty());
        // The first two bytes are the function number, low byte first, here 0x100; the last byte
        // is the level. A2B takes the curve's 0 to 255 value unscaled, so position 64 sends 161
        // where MOST sends 63.
        EXPECT_EQ(bytes(a2b.back().payload, a2b.back().length),
                  (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x00, uint8_t(row.volume)}))
            << row.position;
    }
    EXPECT_TRUE(most.empty());
}

TEST_F(LevelTestWidgetTest, SlaveLevelsGoToTheTypedAddressOnTheProductsBus)
{
    LevelTestWidget form;
    connectBuses({"MOST150"});
    child<QSwitch>(form, "ms_switch")->setChecked(true);
    typeAddress(form, "1A");
    // Asserted, since the address checks below mean nothing if the typed text was not taken up.
    ASSERT_EQ(form.slaveAddress(), 0x001A);
    clearSent();

    move(slider(form, "bassSlider"), -5);
    ASSERT_EQ(most.size(), 1u);
    EXPECT_EQ(most[0].address, 0x001A);
    EXPECT_EQ(most[0].fblockId, 0x22);
    EXPECT_EQ(most[0].instId, 1);
    EXPECT_EQ(most[0].fktId, 0x202);
    EXPECT_EQ(most[0].opType, 2);
    // A negative level travels as its two's complement byte: -5 is 256 - 5 = 251, or 0xFB.
    EXPECT_EQ(bytes(most[0].data, most[0].length), std::vector<uint8_t>{0xFB});
    move(slider(form, "midSlider"), 4);
    EXPECT_EQ(most.size(), 1u); // MOST has no mid
    move(slider(form, "subGainSlider"), 3);
    ASSERT_EQ(most.size(), 2u);
    EXPECT_EQ(most[1].fktId, 0x402);
    EXPECT_TRUE(a2b.empty());

    // The address is not typed again: 0x001A has to survive the change of product and serve as the
    // A2B target node.
    connectBuses({"A2B"});
    child<QSwitch>(form, "ms_switch")->setChecked(true);
    clearSent();
    move(slider(form, "bassSlider"), -5);
    ASSERT_EQ(a2b.size(), 1u);
    EXPECT_EQ(a2b[0].targetNode, 0x001A);
    EXPECT_EQ(a2b[0].functionBlock, 0x22);
    EXPECT_EQ(bytes(a2b[0].payload, a2b[0].length), (std::vector<uint8_t>{0x01, 0x01, 0x01, 0x00, 0xFB}));
    move(slider(form, "midSlider"), 7);
    ASSERT_EQ(a2b.size(), 2u);
    EXPECT_EQ(bytes(a2b[1].payload, a2b[1].length), (std::vector<uint8_t>{0x03, 0x01, 0x01, 0x00, 0x07}));
    move(slider(form, "subGainSlider"), -2);
    ASSERT_EQ(a2b.size(), 3u);
    // Low byte 0x06 and high byte 0x01 join to 0x106; the level -2 is 0xFE.
    EXPECT_EQ(a2b[2].payload[0] | a2b[2].payload[1] << 8, 0x106);
    EXPECT_EQ(a2b[2].payload[4], 0xFE);
    EXPECT_TRUE(most.empty());
    // The input gain goes nowhere, in either mode.
    child<QSwitch>(form, "ms_switch")->setChecked(false);
    // Read after the switch is off, so that only the input gain move lies between the two readings
    // of the pending settings.
    const uint32_t pending = headunit->toSync();
    move(slider(form, "inputGainVolume"), 90);
    EXPECT_EQ(headunit->toSync(), pending);
    EXPECT_EQ(a2b.size(), 3u);
}

TEST_F(LevelTestWidgetTest, SwitchOnZeroesTheTonesOverTheBusAndSwitchOffReloadsSilently)
{
    struct Row
    {
        const char *bus;
        std::vector<int> functions;
    };
    // Only tones that stand off zero are sent. With bass -5, mid 3 and balance 2, treble and fade
    // stay silent; MOST, which has no mid, gets bass and balance, while A2B gets all three.
    const Row rows[] = {{"MOST150", {0x202, 0x200}}, {"A2B", {0x101, 0x103, 0x104}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bus);
        LevelTestWidget form;
        connectBuses({row.bus});
        headunit->setBass(-5);
        headunit->setMid(3);
        headunit->setTreble(0);
        headunit->setBalance(2);
        headunit->setFade(0);
        // The setters above change only the model; this call loads their values into the sliders,
        // so that switching on has something to zero.
        form.onMasterSlaveSwitchToggle(Qt::Unchecked);
        // Volume and sub gain are not tones: they are set off zero here to show that switching on
        // leaves them where they are.
        move(slider(form, "volumeSlider"), 64);
        move(slider(form, "subGainSlider"), 5);
        clearSent();

        child<QSwitch>(form, "ms_switch")->setChecked(true);
        EXPECT_EQ(form.mode(), LevelTestWidget::Slave);
        // Messages of both buses go into one list, so a message on the wrong bus spoils the
        // comparison too.
        std::vector<int> functions;
        for (const MostMsgStruct &msg : most) {
            functions.push_back(msg.fktId);
            EXPECT_EQ(bytes(msg.data, msg.length), std::vector<uint8_t>{0});
        }
        for (const A2bMsgStruct &msg : a2b) {
            functions.push_back(msg.payload[0] | msg.payload[1] << 8);
            EXPECT_EQ(msg.payload[4], 0);
        }
        EXPECT_EQ(functions, row.functions);
        EXPECT_EQ(slider(form, "volumeSlider")->value(), 64);
        EXPECT_EQ(slider(form, "subGainSlider")->value(), 5);
        EXPECT_TRUE(child<QComboBox>(form, "slaveAddress")->isEnabled());
        EXPECT_FALSE(slider(form, "inputGainVolume")->isEnabled());
        EXPECT_EQ(child<QLabel>(form, "slaveAddressText")->styleSheet(), "");

        clearSent();
        child<QSwitch>(form, "ms_switch")->setChecked(false);
        EXPECT_EQ(form.mode(), LevelTestWidget::Master);
        const char *names[] = {"bassSlider", "midSlider", "trebleSlider", "balanceSlider", "fadeSlider"};
        // The model's values from above: the zeroes went over the bus only, so the model still
        // holds the levels to reload.
        const int values[] = {-5, 3, 0, 2, 0};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(slider(form, names[i])->value(), values[i]) << names[i];
        EXPECT_EQ(child<QLabel>(form, "slaveAddressText")->styleSheet(), "color:gray;");
        EXPECT_TRUE(most.empty());
        EXPECT_TRUE(a2b.empty());
    }
}

TEST_F(LevelTestWidgetTest, ConnectionFromTheWorkerChoosesBusAndSwitchByTheLastName)
{
    struct Row
    {
        std::vector<std::string> names;
        bool switchEnabled;
        LevelTestWidget::Bus bus;
    };
    // The last row tells the last name from the first: A2B comes first, yet the analog name after
    // it disables the switch and leaves the bus at Most.
    const Row rows[] = {
        {{"MOST150"}, true, LevelTestWidget::Most},
        {{"A2B"}, true, LevelTestWidget::A2b},
        {{"Analog"}, false, LevelTestWidget::Most},
        {{"A2B", "Analog High Level"}, false, LevelTestWidget::Most},
    };
    // The join only means that the signal was emitted. A slot queued to this thread runs when its
    // events are served, so callers wait with qWaitFor before they check the form.
    auto connectFromWorker = [this](bool connected) {
        std::thread worker([&] { emit harness->connected(connected); });
        worker.join();
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.names.back());
        LevelTestWidget form;
        QSwitch *sw = child<QSwitch>(form, "ms_switch");
        QGroupBox *box = child<QGroupBox>(form, "levelsBox");
        // Start from slave mode on the other bus, so each choice shows.
        form.onAmpConnected(true);
        sw->setChecked(true);
        harness->setBusProduct(0x4006, 0, row.names);
        form.onAmpConnected(false);
        // Without a disabled box here, the wait below could succeed before the worker's signal had
        // arrived.
        ASSERT_FALSE(box->isEnabled());

        connectFromWorker(true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return box->isEnabled(); }, 10000));
        EXPECT_EQ(sw->isEnabled(), row.switchEnabled);
        EXPECT_FALSE(sw->isChecked());
        EXPECT_EQ(form.bus(), row.bus);
        EXPECT_EQ(form.mode(), LevelTestWidget::Master);

        connectFromWorker(false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !box->isEnabled(); }, 10000));
        // Losing the connection returns the bus to Most, which shows only in the A2B row, the
        // others being there already.
        EXPECT_EQ(form.bus(), LevelTestWidget::Most);
    }

    // No names: switch, bus and mode stay as they were.
    LevelTestWidget form;
    connectBuses({"A2B"});
    child<QSwitch>(form, "ms_switch")->setChecked(true);
    harness->setBusProduct(0x4006, 0, {});
    connectFromWorker(true);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return form.mode() == LevelTestWidget::Slave && form.bus() == LevelTestWidget::A2b &&
                   child<QGroupBox>(form, "levelsBox")->isEnabled();
        },
        10000));
    // The condition above may hold before the worker's signal is delivered, and qWaitFor then
    // returns at once. Serving the events here lets the signal arrive before the last checks.
    QApplication::processEvents();
    EXPECT_TRUE(child<QSwitch>(form, "ms_switch")->isChecked());
    EXPECT_EQ(form.bus(), LevelTestWidget::A2b);
    EXPECT_EQ(form.mode(), LevelTestWidget::Slave);
}

TEST_F(LevelTestWidgetTest, LoadingSetsSlidersWithoutWritingOrSending)
{
    LevelTestWidget form;
    connectBuses({"MOST150"});
    QSlider *volume = slider(form, "volumeSlider");
    headunit->setBass(-5);
    headunit->setBalance(15);
    struct Row
    {
        int stored, from, position;
    };
    // Several positions can share a volume, so a slider that already matches stays put: 246 leaves
    // 200 alone but takes a slider at 0 to 191. A volume the curve skips still gets a position: 2
    // lies between 0 at position 0 and 3 at position 1, and lands on 1.
    const Row rows[] = {{208, 0, 100}, {246, 200, 200}, {246, 0, 191}, {2, 0, 1}, {255, 0, 255}};
    for (const Row &row : rows) {
        headunit->setVolume(static_cast<signed char>(row.stored));
        {
            // In master mode an unblocked move would write the starting position's volume over the
            // stored one.
            const QSignalBlocker blocker(volume);
            volume->setValue(row.from);
        }
        const uint32_t pending = headunit->toSync();
        form.onMasterSlaveSwitchToggle(Qt::Unchecked);
        EXPECT_EQ(volume->value(), row.position) << row.stored << " from " << row.from;
        // The stored value must survive as it was: for 2 the slider stands at position 1, whose
        // own volume is 3, and writing that back would change the setting.
        EXPECT_EQ(uint8_t(headunit->volume()), row.stored);
        EXPECT_EQ(headunit->toSync(), pending);
    }
    EXPECT_EQ(slider(form, "bassSlider")->value(), -5);
    EXPECT_EQ(slider(form, "balanceSlider")->value(), 15);
    EXPECT_TRUE(most.empty());

    // Zero All writes only what moves.
    headunit->setBass(0);
    headunit->setBalance(0);
    form.onMasterSlaveSwitchToggle(Qt::Unchecked);
    // Clears the marks left by the setters, so what toSync reports afterwards comes from the
    // button alone.
    headunit->syncReset();
    child<QPushButton>(form, "zero_all_button")->click();
    EXPECT_EQ(headunit->toSync(), 0u);
    headunit->setBass(4);
    form.onMasterSlaveSwitchToggle(Qt::Unchecked);
    headunit->syncReset();
    child<QPushButton>(form, "zero_all_button")->click();
    EXPECT_EQ(headunit->bass(), 0);
    // Bass went from 4 to 0; the other tones already stood at 0, so their sliders did not signal
    // and nothing else is marked.
    EXPECT_EQ(headunit->toSync(), uint32_t(vndsp::model::HeadunitModel::SyncBass));
}

TEST_F(LevelTestWidgetTest, TypedAddressesTurnRedOrSetTheAddress)
{
    LevelTestWidget form;
    QComboBox *field = child<QComboBox>(form, "slaveAddress");
    EXPECT_EQ(field->currentText(), "0x0101");
    EXPECT_EQ(form.slaveAddress(), 0x0101);
    connectBuses({"MOST150"});
    child<QSwitch>(form, "ms_switch")->setChecked(true);
    QSignalSpy changed(&form, &LevelTestWidget::slaveAddressChanged);

    // "0x" is a prefix being typed: no red, but no address to send to
    // either.
    typeAddress(form, "0x");
    EXPECT_EQ(field->styleSheet(), "");
    clearSent();
    move(slider(form, "bassSlider"), 3);
    EXPECT_TRUE(most.empty());

    // An address is sent to only while the field shows it; a number too
    // wide for 16 bits is refused, never cut to its low bits.
    struct Row
    {
        const char *text;
        std::optional<int> address; // none: red, nothing sent
    };
    // Text is read as hexadecimal, with or without 0x. "10000" is 65536, one past the 16-bit
    // range, and its low bits alone would give address 0. A leading space and lower case are
    // accepted.
    const Row rows[] = {{"zz", std::nullopt},       {"1A", 0x001A},   {"12345", std::nullopt},
                        {"10000", std::nullopt},    {"FFFF", 0xFFFF}, {"-1", std::nullopt},
                        {"FFFFFFFF", std::nullopt}, {" 1b", 0x001B},  {"0x00", 0x0000}};
    int level = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        typeAddress(form, row.text);
        // Tests whether an address is present, not its value, so "0x00" counts as the valid
        // address 0 and leaves the field unmarked.
        EXPECT_EQ(field->styleSheet(), row.address ? "" : "QWidget {color:red;}");
        clearSent();
        move(slider(form, "bassSlider"), ++level);
        if (!row.address) {
            EXPECT_TRUE(most.empty());
            continue;
        }
        EXPECT_EQ(form.slaveAddress(), *row.address);
        ASSERT_FALSE(changed.isEmpty());
        // The spy gathers signals over all rows, and one text may signal several times while it is
        // typed, so only the last one is compared.
        EXPECT_EQ(changed.last().at(0).value<UINT16>(), *row.address);
        ASSERT_EQ(most.size(), 1u);
        EXPECT_EQ(most[0].address, *row.address);
    }
}

// Both forms live at once, so a mark or address shared between them would show: a valid "22" typed
// in b must not clear the red that "zz" left in a.
TEST_F(LevelTestWidgetTest, EachFormKeepsItsOwnInvalidAddressMark)
{
    LevelTestWidget a;
    LevelTestWidget b;
    connectBuses({"MOST150"});
    child<QSwitch>(a, "ms_switch")->setChecked(true);
    child<QSwitch>(b, "ms_switch")->setChecked(true);
    typeAddress(a, "zz");
    EXPECT_EQ(child<QComboBox>(a, "slaveAddress")->styleSheet(), "QWidget {color:red;}");
    typeAddress(b, "22");
    EXPECT_EQ(child<QComboBox>(a, "slaveAddress")->styleSheet(), "QWidget {color:red;}");
    typeAddress(a, "33");
    EXPECT_EQ(child<QComboBox>(a, "slaveAddress")->styleSheet(), "");
    EXPECT_EQ(a.slaveAddress(), 0x33);
    EXPECT_EQ(b.slaveAddress(), 0x22);
}

TEST_F(LevelTestWidgetTest, RendersConnectedWithTheProductsLevels)
{
    registerDspResources();
    qApp->setStyleSheet(applicationStyleSheet());
    // Set before the form exists and without calling its toggle slot: construction and connecting
    // alone have to bring these levels to the sliders.
    headunit->setBass(-5);
    headunit->setBalance(15);
    LevelTestWidget form;
    connectBuses({"MOST150"});
    UnderlayPage page(&form);
    page.resize(837, 686);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(slider(form, "bassSlider")->value(), -5);
    EXPECT_EQ(slider(form, "balanceSlider")->value(), 15);
    saveRendered(&page, QStringLiteral("level_test_widget.png"));
    // The style sheet belongs to the whole application, so it is taken off again for the tests
    // that follow.
    qApp->setStyleSheet(QString());
}

} // namespace

// A level the bus refuses (its transmit queue full, or no device) never
// reaches the amplifier: the user is told, once for a move and once for the
// five tones zeroed together.
TEST_F(LevelTestWidgetTest, ARefusedLevelIsTold)
{
    using vndsp::connect::QVnpBusEndpoint;
    const QString full = QStringLiteral("The bus's transmit queue is full: the message was not sent. "
                                        "The device has not yet taken the messages sent before.");
    const QString noDevice = QStringLiteral("No device is connected: the message was not sent.");
    for (const char *bus : {"MOST150", "A2B"}) {
        SCOPED_TRACE(bus);
        const bool isMost = std::string(bus) == "MOST150";
        // The two endpoints are of different types, so each is cast to the common base to give the
        // conditional one type.
        QVnpBusEndpoint *endpoint = isMost ? static_cast<QVnpBusEndpoint *>(harness->mostDevice()->endpoint())
                                           : static_cast<QVnpBusEndpoint *>(harness->a2bDevice()->endpoint());
        LevelTestWidget form;
        connectBuses({bus});
        child<QSwitch>(form, "ms_switch")->setChecked(true);
        // Created after the switch is checked, so it records only what the moves below bring up.
        Dialogs::RecordingResponder dialogs;
        move(slider(form, "bassSlider"), -3);
        EXPECT_TRUE(dialogs.prompts.empty()) << "a level the bus took is not told";

        // Filled as a script would: up to the queue's limit.
        size_t queued = 0;
        // Ends at the first refused message, or after one more than the limit if none is refused;
        // the assertion below then fails. The count may stop short of the limit, since messages
        // the form sent earlier can still be queued.
        while (queued <= QVnpBusEndpoint::queueLimit &&
               (isMost ? harness->mostDevice()->endpoint()->send(MostMsgStruct{})
                       : harness->a2bDevice()->endpoint()->send(A2bMsgStruct{})))
            ++queued;
        ASSERT_LE(queued, QVnpBusEndpoint::queueLimit);
        move(slider(form, "bassSlider"), 4);
        move(slider(form, "volumeSlider"), 100);
        form.zeroAllClicked();
        QStringList texts;
        for (const auto &prompt : dialogs.prompts)
            texts << prompt.message.informativeText;
        // Three actions, three prompts: the bass move, the volume move and Zero All each tell
        // once.
        EXPECT_EQ(texts, QStringList(3, full));

        dialogs.prompts.clear();
        // With the engine gone, the refusal has to name the missing device, no longer the full
        // queue.
        endpoint->setEngine(nullptr);
        move(slider(form, "trebleSlider"), 2);
        texts.clear();
        for (const auto &prompt : dialogs.prompts)
            texts << prompt.message.informativeText;
        EXPECT_EQ(texts, QStringList{noDevice});
        attachDevice();
    }
}
