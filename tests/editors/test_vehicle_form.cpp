/*
 * Drives the vehicle selection form against a connection harness that has no device and checks
 * which vehicle keys reach the configuration. The fixture sets up a harness and then a form; a
 * test connects a product record, changes the combo box index as a user would, and reads back the
 * recorded writes. Message boxes go to the recording responder, which must be given its answer
 * before the index changes, because the question is answered inside that call. Reading the writes
 * also empties the record, so each check covers what happened since the one before.
 */
#include "editors/vehicle_form.h"

#include "gui_model_fixture.h"
#include "record_harness.h"
#include "widgets/recording_dialogs.h"

#include <QComboBox>
#include <QLabel>

#include <functional>
#include <memory>
#include <optional>

using vndsp::connect::ConfigValue;
using vndsp::connect::ConnectCommand;

namespace {

// Key and name differ on purpose, so a test can tell which one the form shows and which it writes:
// index 2 gives "key2" and "Vehicle 2". A count of 0 gives an empty list.
std::vector<TestProductRecord::Vehicle> keyedVehicles(int count)
{
    std::vector<TestProductRecord::Vehicle> vehicles;
    for (int i = 0; i < count; ++i)
        vehicles.push_back({"key" + std::to_string(i), "Vehicle " + std::to_string(i), {}});
    return vehicles;
}

// Records every configuration write the form asks for, also those the
// connection would drop while no device is connected.
class WriteRecordingHarness : public RecordHarness
{
public:
    void setConfigValue(int key, ConfigValue value) override
    {
        // Recorded before the base class sees the call, and copied because the next line moves the
        // value away.
        writes.emplace_back(key, value);
        RecordHarness::setConfigValue(key, std::move(value));
    }
    std::vector<std::pair<int, ConfigValue>> writes;
};

class VehicleFormTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        // The form takes no connection as an argument, so the harness has to stand in as the
        // singleton before the form is built.
        harness = std::make_unique<WriteRecordingHarness>();
        form = std::make_unique<VehicleSelectForm>();
        combo = form->findChild<QComboBox *>("vehicleSelectComboBox");
        label = form->findChild<QLabel *>("vehicleSelectLabel");
        // Both widgets are found by object name; if one is renamed, the fatal failure here keeps
        // the test body from using a null pointer.
        ASSERT_TRUE(combo && label);
    }
    void TearDown() override
    {
        // Reverse order of SetUp. The resets are explicit because members are destroyed only after
        // TearDown, which would leave the harness alive past the base fixture's own teardown.
        form.reset();
        harness.reset();
        GuiModelTest::TearDown();
    }

    // Connects the product; the device configuration names `stored` as its vehicle.
    void connectWith(const TestProductRecord &product, std::optional<ConfigValue> stored = std::nullopt)
    {
        // The stored key goes in before the connection, so it is already there when the form fills
        // its list. Without `stored` the configuration is left as it is, including a key from an
        // earlier call.
        if (stored)
            harness->setStoredConfigValue(0, *stored);
        harness->connectRecord(product);
    }
    // The vehicle keys written since the last call; each write is also the
    // device command the connection queued.
    std::vector<std::string> writtenVehicles()
    {
        std::vector<std::string> keys;
        for (const auto &[key, value] : harness->writes) {
            EXPECT_EQ(key, 0);
            // A write that holds anything but text throws here and so fails the test.
            keys.push_back(std::get<std::string>(value));
        }
        harness->writes.clear();
        const std::vector<ConnectCommand> commands = harness->takeCommands();
        // There may be fewer commands than writes, since a write made while disconnected is
        // recorded but queues nothing.
        EXPECT_LE(commands.size(), keys.size());
        for (const ConnectCommand &command : commands) {
            EXPECT_EQ(command.type, ConnectHarness::CommandConfigValues);
            // Every command is compared with the first key, so call this after each choice: two
            // different keys in one span would fail.
            EXPECT_EQ(command.arguments, (std::vector<ConfigValue>{0, keys.front()}));
        }
        return keys;
    }

    Dialogs::RecordingResponder dialogs;
    std::unique_ptr<WriteRecordingHarness> harness;
    std::unique_ptr<VehicleSelectForm> form;
    QComboBox *combo = nullptr;
    QLabel *label = nullptr;
};

} // namespace

TEST_F(VehicleFormTest, ListsTheLeadingKeyedVehiclesWithTheirKeys)
{
    TestProductRecord sixteen(0x7001, 0x200, "MOST150", keyedVehicles(16));
    connectWith(sixteen);
    ASSERT_EQ(combo->count(), 16);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(combo->itemText(i), QStringLiteral("Vehicle %1").arg(i));
        EXPECT_EQ(combo->itemData(i, Qt::UserRole).toString(), QStringLiteral("key%1").arg(i));
        EXPECT_EQ(combo->itemData(i, Qt::SizeHintRole).toSize(), QSize(22, 22));
    }
    // The form is never shown in this test, so isVisible() would be false either way; isHidden()
    // tells whether the widget itself was hidden.
    EXPECT_FALSE(label->isHidden());
    EXPECT_FALSE(combo->isHidden());

    std::vector<TestProductRecord::Vehicle> gap = keyedVehicles(5);
    // Only the key is emptied and the name stays "Vehicle 2", so it is the key that ends the list:
    // of five vehicles, key0 and key1 remain, and the valid key3 and key4 behind the gap are not
    // listed.
    gap[2].key.clear();
    TestProductRecord broken(0x7002, 0x200, "MOST150", gap);
    connectWith(broken);
    // A second rebuild for the same product must neither append to the two entries nor write
    // anything.
    emit harness->connected(true);
    EXPECT_EQ(combo->count(), 2);
    EXPECT_TRUE(writtenVehicles().empty());
}

TEST_F(VehicleFormTest, PreselectsOnlyAnExactTextEntry)
{
    TestProductRecord product(0x7001, 0x200, "MOST150", keyedVehicles(4));
    const struct
    {
        const char *name;
        std::optional<ConfigValue> stored;
        // Expected index; -1 means no entry is selected, and the combo box then shows its
        // placeholder text.
        int current;
        QString unknown;
    } cases[] = {
        {"second key", ConfigValue(std::string("key1")), 1, ""},
        // A vehicle the product does not offer is shown as unknown; the
        // configuration reads a number back as its text.
        {"other case", ConfigValue(std::string("KEY1")), -1, "Unknown vehicle \"KEY1\""},
        {"int", ConfigValue(1), -1, "Unknown vehicle \"1\""},
        {"absent", std::nullopt, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a device configuration of its own.
        form.reset();
        harness.reset();
        harness = std::make_unique<WriteRecordingHarness>();
        form = std::make_unique<VehicleSelectForm>();
        // The previous combo box died with its form, so the pointer has to be fetched again.
        combo = form->findChild<QComboBox *>("vehicleSelectComboBox");
        connectWith(product, c.stored);
        EXPECT_EQ(combo->count(), 4);
        EXPECT_EQ(combo->currentIndex(), c.current);
        EXPECT_EQ(combo->placeholderText(), c.unknown);
        // Preselecting an entry changes the index too, but it is not a user's choice and must not
        // be written back.
        EXPECT_TRUE(writtenVehicles().empty());
    }
    // The responder outlives the loop, so this covers all four cases.
    EXPECT_TRUE(dialogs.prompts.isEmpty());
}

TEST_F(VehicleFormTest, WritesOnlyTheUsersChoiceOnceAndOnlyWhileConnected)
{
    TestProductRecord product(0x7001, 0x200, "MOST150", keyedVehicles(4));
    connectWith(product);
    ASSERT_TRUE(writtenVehicles().empty());

    dialogs.messageAnswers = {QMessageBox::Ok};
    combo->setCurrentIndex(2);
    EXPECT_EQ(writtenVehicles(), std::vector<std::string>{"key2"});
    // The index is already 2, so QComboBox reports no change.
    combo->setCurrentIndex(2);
    EXPECT_TRUE(writtenVehicles().empty());

    // Rebuilds leave exactly one index connection.
    emit harness->connected(true);
    emit harness->connected(true);
    dialogs.messageAnswers = {QMessageBox::Ok};
    combo->setCurrentIndex(3);
    // The vector must hold exactly one key, so a connection left over from a rebuild that wrote
    // key3 again would fail here.
    EXPECT_EQ(writtenVehicles(), std::vector<std::string>{"key3"});

    // Disconnected: the rebuild keeps the list, the choice is dropped.
    harness->disconnectDevice();
    ASSERT_EQ(combo->count(), 4);
    combo->setCurrentIndex(1);
    // Connected again before the check, so a choice that was merely held back until the device
    // returned would show up as well.
    harness->setConnectedState(true);
    EXPECT_TRUE(writtenVehicles().empty());
}

TEST_F(VehicleFormTest, ARestartForAnotherVehicleIsAskedForAndCancelKeepsTheOldOne)
{
    TestProductRecord product(0x7001, 0x200, "MOST150", keyedVehicles(4));
    connectWith(product, ConfigValue(std::string("key1")));
    ASSERT_EQ(combo->currentIndex(), 1);

    // No answer is prepared, which the test expects to count as declining: the question is
    // recorded and the index goes back to 1.
    combo->setCurrentIndex(3);
    ASSERT_EQ(dialogs.prompts.size(), 1);
    // Refers into the recorded prompts, so it is read before the next question adds to them.
    const Dialogs::MessageRequest &question = dialogs.prompts[0].message;
    EXPECT_EQ(question.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_TRUE(question.text.contains("Vehicle 3")) << question.text.toStdString();
    EXPECT_TRUE(question.text.contains("restarts")) << question.text.toStdString();
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_TRUE(writtenVehicles().empty());

    dialogs.messageAnswers = {QMessageBox::Ok};
    combo->setCurrentIndex(3);
    EXPECT_EQ(writtenVehicles(), std::vector<std::string>{"key3"});
    // Declining the next change goes back to the vehicle now written.
    combo->setCurrentIndex(0);
    // Back to 3, not to the 1 stored at connection: an accepted write becomes the vehicle that a
    // later refusal returns to.
    EXPECT_EQ(combo->currentIndex(), 3);
    EXPECT_TRUE(writtenVehicles().empty());

    // From an unknown vehicle, the first one is a change like any other.
    harness->disconnectDevice();
    connectWith(product, ConfigValue(std::string("generic")));
    ASSERT_EQ(combo->currentIndex(), -1);
    dialogs.messageAnswers = {QMessageBox::Ok};
    combo->setCurrentIndex(0);
    EXPECT_EQ(writtenVehicles(), std::vector<std::string>{"key0"});
}

// The restart question is modal: a device that goes, or another one that
// comes, while it is open makes the answer meaningless for the list now
// shown, and nothing is written to whatever device is there.
TEST_F(VehicleFormTest, AnAnswerAfterTheDeviceChangedWritesNothing)
{
    TestProductRecord product(0x7001, 0x200, "MOST150", keyedVehicles(4));
    TestProductRecord other(0x7002, 0x200, "MOST150", keyedVehicles(2));
    const std::vector<std::pair<const char *, std::function<void()>>> meanwhile = {
        {"unplugged", [&] { harness->disconnectDevice(); }},
        {"replugged",
         [&] {
             harness->disconnectDevice();
             // No key is passed, so key1 is still stored and the same list comes back; even then
             // the old answer must not be applied.
             connectWith(product);
         }},
        {"another device",
         [&] {
             harness->disconnectDevice();
             // This product has only two vehicles, so the chosen index 3 does not exist in the
             // list now shown.
             connectWith(other);
         }},
    };
    for (const auto &[name, change] : meanwhile) {
        SCOPED_TRACE(name);
        harness->disconnectDevice();
        connectWith(product, ConfigValue(std::string("key1")));
        ASSERT_EQ(combo->currentIndex(), 1);
        // Runs while the question is open, so the device has already changed by the time Ok
        // reaches the form.
        dialogs.whileOpen = [&](const Dialogs::RecordingResponder::Prompt &) { change(); };
        dialogs.messageAnswers = {QMessageBox::Ok};
        combo->setCurrentIndex(3);
        // The hook refers to variables of this loop pass, so it must not stay installed beyond it.
        dialogs.whileOpen = nullptr;
        EXPECT_TRUE(writtenVehicles().empty());
    }
}

TEST_F(VehicleFormTest, AProductWithoutVehiclesEmptiesAndHidesTheList)
{
    TestProductRecord product(0x7001, 0x200, "MOST150", keyedVehicles(3));
    // Starts from a filled, visible list, so the checks below prove that the form empties and
    // hides it rather than that it began that way.
    connectWith(product);
    ASSERT_EQ(combo->count(), 3);
    harness->disconnectDevice();

    TestProductRecord bare(0x7003, 0x8, "MOST150", {});
    connectWith(bare);
    EXPECT_EQ(combo->count(), 0);
    EXPECT_TRUE(label->isHidden());
    EXPECT_TRUE(combo->isHidden());
    EXPECT_TRUE(writtenVehicles().empty());
}
