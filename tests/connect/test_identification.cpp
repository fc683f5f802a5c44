/*
 * Checks what happens once a device has told its product id, with simulated device answers in
 * place of a real link. A test sets the answers on `device`, calls `d->onDeviceIdentified` with an
 * id, then compares the returned code, the reads and writes the device recorded, and what the
 * model and the connection hold afterwards. The device, model and connection are shared by the
 * rows of a table, so a row has to reset whatever counter or value it checks before it identifies.
 * The last tests need no device: they check the text of serial numbers, the lookup of products by
 * id, and how a tune opened offline is limited to its product's outputs.
 */
#include "connect_fixture.h"

#include "catalogue/product_catalogue.h"

#include <map>
#include <set>

using namespace connecttest;
using vndsp::connect::ConfigValue;
using vndsp::model::DspModel;

namespace {

// The parts asked for in a full settings read, the same for each product tested below, whatever
// its capabilities.
constexpr uint32_t ReadAllParts = 0xFF3F001F;

} // namespace

// The rows follow the order in which identification can end. Id 0 returns 1 and an id outside the
// catalogue returns 3, both before any settings read; a failed settings or feature read returns 1,
// and settings of version 216 return 2. A product without outputs succeeds with nothing read.
TEST_F(ConnectTest, IdentificationResults)
{
    const struct
    {
        const char *name;
        uint16_t id;
        uint32_t version;
        bool readOk;
        bool paramReadOk;
        int result;
        // Settings reads the device saw: 0 means that identification ended before reading, 1 that
        // it ended during or after the read.
        std::size_t reads;
        uint16_t modelProduct; // what the model holds afterwards
        const char *productName;
    } rows[] = {
        {"no id", 0, 215, true, true, 1, 0, 0x1234, ""},
        {"unknown id", 0x7777, 215, true, true, 3, 0, 0x7777, ""},
        {"no outputs", 0x4000, 215, true, true, 0, 0, 0x4000, "Dante A2B Bridge"},
        {"read fails", 0x2019, 215, false, true, 1, 1, 0x2019, "NQ-M2.Pro MOST150 Mercedes"},
        {"feature read fails", 0x2019, 215, true, false, 1, 1, 0x2019, "NQ-M2.Pro MOST150 Mercedes"},
        {"version too new", 0x2019, 216, true, true, 2, 1, 0x2019, "NQ-M2.Pro MOST150 Mercedes"},
        {"identified", 0x2019, 215, true, true, 0, 1, 0x2019, "NQ-M2.Pro MOST150 Mercedes"},
        {"later record wins", 0x4006, 215, true, true, 0, 1, 0x4006, "Corsanti A2B"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // An id that no row uses, so a product left alone can be told from one that was set. Only
        // id 0 leaves it; even the unknown 0x7777 is entered in the model.
        model->setProduct(0x1234);
        device.reads.clear();
        device.version = row.version;
        device.readOk = row.readOk;
        device.paramReadOk = row.paramReadOk;
        EXPECT_EQ(d->onDeviceIdentified(row.id), row.result);
        EXPECT_EQ(device.reads.size(), row.reads);
        EXPECT_EQ(model->product(), row.modelProduct);
        EXPECT_EQ(connection->productName(), row.productName);
        ASSERT_TRUE(settle());
    }
    // These look at what the last row left behind, so they depend on 0x4006 staying last in the
    // table.
    EXPECT_EQ(connection->productDescription(), "8 Channel DSP & Amplifier");
    EXPECT_EQ(connection->productImagePath(), "");
    EXPECT_EQ(model->version(), 215);
}

// In recovery only the product id reaches the model. The full identification of 0x2019 comes first
// to leave flags and outputs behind, which the recovery pass with another id must not replace.
TEST_F(ConnectTest, RecoveryStopsAfterTheHeader)
{
    ASSERT_EQ(d->onDeviceIdentified(0x2019), 0);
    ASSERT_EQ(connection->productFlags(), 0x180DFu);
    ASSERT_TRUE(settle());

    d->recovery = true;
    device.reads.clear();
    EXPECT_EQ(d->onDeviceIdentified(0xF00D), 0);
    EXPECT_TRUE(device.reads.empty());
    EXPECT_EQ(model->product(), 0xF00D);
    EXPECT_EQ(connection->productFlags(), 0x180DFu);
    // Still the twelve outputs of 0x2019, not the sixteen of 0xF00D.
    EXPECT_FALSE(connection->outputChannels()[11].name.empty());
    EXPECT_TRUE(connection->outputChannels()[12].name.empty());
}

// The configured type has to equal a vehicle key in full and in case: "MBNTG5" and "mbntg5bur"
// select nothing. A product with a single vehicle gets that one whatever the file says, and also
// without a file.
TEST_F(ConnectTest, VehicleSelection)
{
    const struct
    {
        const char *name;
        uint16_t id;
        const char *ini;     // null: no file downloaded
        const char *vehicle; // null: none selected
    } rows[] = {
        {"configured type", 0x2019, "[vehicle]\ntype=mbntg5\n", "mbntg5"},
        {"other case", 0x2019, "[vehicle]\ntype=MBNTG5\n", nullptr},
        {"prefix of a key", 0x2019, "[vehicle]\ntype=mbntg5bur\n", nullptr},
        {"no file", 0x2019, nullptr, nullptr},
        {"single vehicle", 0x8000, "[vehicle]\ntype=mbntg5\n", "harley"},
        {"single vehicle, no file", 0x8000, nullptr, "harley"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows without a file need a connection that has not kept the file of the row before.
        renewConnection();
        if (row.ini)
            downloadIni(row.ini);

        // The file has to be in place by now, since the vehicle is chosen during this call.
        ASSERT_EQ(d->onDeviceIdentified(row.id), 0);
        ASSERT_NE(connection->vehicles(), nullptr);
        const auto inputs = connection->inputChannels();
        if (row.vehicle) {
            ASSERT_NE(connection->currentVehicle(), nullptr);
            EXPECT_EQ(connection->currentVehicle()->key.view(), row.vehicle);
            EXPECT_FALSE(inputs[0].name.empty());
        } else {
            EXPECT_EQ(connection->currentVehicle(), nullptr);
            EXPECT_TRUE(inputs[0].name.empty());
            // With no vehicle the inputs have no names, and the mask is 127, the low seven bits
            // set.
            EXPECT_EQ(inputs[0].classMask, 127);
        }
        ASSERT_TRUE(settle());
    }

    // A product with its own input groups has no vehicle list.
    ASSERT_EQ(d->onDeviceIdentified(0x4006), 0);
    EXPECT_EQ(connection->vehicles(), nullptr);
    EXPECT_EQ(connection->currentVehicle(), nullptr);
    EXPECT_FALSE(connection->inputChannels()[0].name.empty());
    ASSERT_NE(connection->busName(), nullptr);
    EXPECT_EQ((*connection->busName())[0].view(), "A2B");
}

// The channel mask has one bit per output, from bit 0 up: 12 outputs give 0xFFF, 18 give 0x3FFFF.
// The parts and presets asked for do not vary with the product.
TEST_F(ConnectTest, SettingsReadCoversTheOutputs)
{
    const struct
    {
        uint16_t id;
        uint64_t channels;
        int count;
    } rows[] = {{0x2019, 0xFFF, 12}, {0x5000, 0x3FFFF, 18}, {0xF00D, 0xFFFF, 16}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.id);
        device.reads.clear();
        ASSERT_EQ(d->onDeviceIdentified(row.id), 0);
        ASSERT_EQ(device.reads.size(), 1u);
        EXPECT_EQ(device.reads[0].flags, ReadAllParts);
        EXPECT_EQ(device.reads[0].presets, 15u);
        EXPECT_EQ(device.reads[0].channels, row.channels);
        EXPECT_EQ(d->settings.channelCount, row.count);
        EXPECT_EQ(d->settings.productId, row.id);
        ASSERT_TRUE(settle());
    }
}

// The feature word is read from version 210 on. At 209 there is no read, and the level and both
// options are still cleared, although the device would answer 0x1F. Word 0x1 gives level 1, 0x19
// (bits 0, 3 and 4) gives level 3, and 0x6 (bits 1 and 2) gives level 0 with both options on.
TEST_F(ConnectTest, FeatureWordSetsLoudnessAndOptions)
{
    const struct
    {
        uint32_t version;
        uint32_t word;
        int paramReads;
        int level;
        bool bassControl;
        bool rearFill;
    } rows[] = {
        {209, 0x1F, 0, 0, false, false}, {210, 0x1, 1, 1, false, false}, {215, 0x19, 1, 3, false, false},
        {215, 0x6, 1, 0, true, true},    {215, 0x0, 1, 0, false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.version << " " << row.word);
        model->setLoudnessLevel(DspModel::Loudness2);
        // Both options start opposite to the expected value, so an identification that leaves them
        // untouched fails the row.
        model->setModelOption(DspModel::OptionBassControlSub, !row.bassControl);
        model->setModelOption(DspModel::OptionRearFill, !row.rearFill);
        device.paramReads = 0;
        device.version = row.version;
        device.featureWord = row.word;
        ASSERT_EQ(d->onDeviceIdentified(0x2019), 0);
        EXPECT_EQ(device.paramReads, row.paramReads);
        EXPECT_EQ(model->loudnessLevel(), row.level);
        EXPECT_EQ(model->modelOption(DspModel::OptionBassControlSub), row.bassControl);
        EXPECT_EQ(model->modelOption(DspModel::OptionRearFill), row.rearFill);
        ASSERT_TRUE(settle());
    }
}

// Capabilities become model options; a master node without channel
// processing keeps the model's own speaker mapping.
TEST_F(ConnectTest, CapabilityOptionsAndMapping)
{
    // The options compared for each product. Those missing from a row's `on` set must end up
    // switched off, not merely be left alone.
    const std::vector<int> productOptions = {1, 2, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const struct
    {
        uint16_t id;
        std::set<int> on;
        bool mapped;
    } rows[] = {
        {0xF00D, {16}, false},
        // 0x180DF: channel and master EQ, time alignment, input gains, 0x10,
        // pass-through, upmix, limiter, crossover.
        {0x2019, {1, 7, 8, 9, 10, 12, 13, 15}, true},
    };
    // The device reports this speaker for both products, but only 0x2019 takes it over. 0xF00D has
    // to run first: it keeps the mapping the model already has, which after 0x2019 would be the
    // tweeter.
    device.channelSpeakers = {DspModel::speakerTypeToByte(DspModel::FrontLeftTweeter)};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.id);
        for (int option : productOptions)
            model->setModelOption(static_cast<DspModel::ModelOption>(option), row.on.count(option) == 0);
        ASSERT_EQ(d->onDeviceIdentified(row.id), 0);
        for (int option : productOptions)
            EXPECT_EQ(model->modelOption(static_cast<DspModel::ModelOption>(option)),
                      row.on.count(option) == 1)
                << "option " << option;
        EXPECT_EQ(model->channelSpeaker(0), row.mapped ? DspModel::FrontLeftTweeter : DspModel::NoSpeaker);
        ASSERT_TRUE(settle());
    }
}

// Both requests survive a failed identification and are used up by the first one that succeeds.
TEST_F(ConnectTest, RestoredModelIsWrittenBackOnce)
{
    d->restoreModel = true;
    d->readVersionOnly = true;

    // An identification that fails leaves the requests for the next one.
    device.readOk = false;
    ASSERT_EQ(d->onDeviceIdentified(0x2019), 1);
    EXPECT_TRUE(d->restoreModel);
    EXPECT_TRUE(d->readVersionOnly);
    ASSERT_TRUE(settle());

    device.readOk = true;
    ASSERT_EQ(d->onDeviceIdentified(0x2019), 0);
    // The writes are not cleared in between, so this count covers the failed attempt too, and the
    // same count after the third identification shows that nothing more was written.
    EXPECT_EQ(device.writes.size(), 1u);
    EXPECT_FALSE(d->restoreModel);
    EXPECT_FALSE(d->readVersionOnly);
    ASSERT_TRUE(settle());

    ASSERT_EQ(d->onDeviceIdentified(0x2019), 0);
    EXPECT_EQ(device.writes.size(), 1u);
}

// The pending type is uploaded only if the configuration does not already name it. The request is
// cleared in each case, also when no upload was needed.
TEST_F(ConnectTest, PendingVehicleIsRestoredInTheConfiguration)
{
    const struct
    {
        const char *name;
        const char *ini; // null: no file
        int uploads;
        // Either text or a number: without a file the upload is still counted, but the value reads
        // as the number 0.
        ConfigValue after;
    } rows[] = {
        {"other type", "[vehicle]\ntype=mbntg5\n", 1, std::string("mbntg5burmester")},
        {"same type", "[vehicle]\ntype=mbntg5burmester\n", 0, std::string("mbntg5burmester")},
        {"no type", nullptr, 1, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        renewConnection();
        if (row.ini)
            downloadIni(row.ini);
        // Kept to show that a matching type leaves the file's text unchanged.
        const std::string before = readFileText(d->configure.fileName());

        d->pendingVehicle = true;
        d->pendingVehicleType = "mbntg5burmester";
        ASSERT_EQ(d->onDeviceIdentified(0x2019), 0);
        EXPECT_EQ(d->uploads, row.uploads);
        EXPECT_EQ(connection->configValue(0), row.after);
        if (row.uploads == 0) {
            EXPECT_EQ(readFileText(d->configure.fileName()), before);
        }
        EXPECT_FALSE(d->pendingVehicle);
        EXPECT_TRUE(d->pendingVehicleType.empty());
        // Identification works on the file already there and does not fetch it again.
        EXPECT_EQ(d->downloads, 0);
        ASSERT_TRUE(settle());
    }
}

// Each byte becomes lowercase hex without a leading zero, and the pieces are joined: 00 0F A0 01
// gives "0", "f", "a0", "1", hence "0fa01". Before any number is set the text is "0", whereas an
// empty number gives an empty text.
TEST_F(ConnectTest, SerialNumberText)
{
    EXPECT_EQ(connection->serialNumber(), "0");
    const struct
    {
        std::vector<uint8_t> bytes;
        const char *text;
    } rows[] = {{{0x00, 0x0F, 0xA0, 0x01}, "0fa01"}, {{0x0A, 0x12}, "a12"}, {{0xFF}, "ff"}, {{}, ""}};
    for (const auto &row : rows) {
        d->setSerialNumber(row.bytes);
        EXPECT_EQ(connection->serialNumber(), row.text);
    }
}

TEST_F(ConnectTest, ProductByIdHoldsTheLaterRecordOfEachId)
{
    std::map<uint16_t, const ProductDefinition *> expected;
    for (const ProductDefinition &record : ProductCatalogue) {
        // A record without a name ends the list, so entries after it are not expected in the map.
        if (record.name.empty())
            break;
        // Assignment replaces an earlier record of the same id; an insert would keep the first
        // one.
        expected[record.productId] = &record;
    }
    // The values are pointers, so the map has to refer to the catalogue's own records, not to
    // copies.
    EXPECT_EQ(d->productById, expected);
    EXPECT_LT(d->productById.size(), kProductCount); // 0x4006 twice
    EXPECT_EQ(d->productById.at(0x4006)->name.view(), "Corsanti A2B");
    EXPECT_EQ(d->productName(0x4006), "Corsanti A2B");
    EXPECT_EQ(d->productName(0x7777), "");
}

// Offline, a tune maps speakers only to the outputs of its product, as the
// catalogue has them; a product it does not know keeps every output.
TEST_F(ConnectTest, OfflineTheTunesProductDecidesItsOutputs)
{
    model->reset(false, true, true, true, false);
    const struct
    {
        uint16_t product;
        int outputs;
    } rows[] = {{0x2019, 12}, {0x5000, 18}, {0x4000, 0}, {0x7777, DspModel::ChannelCount}, {0x4006, 16}};
    // 0x4006 counts 16 outputs here, the larger of its two records, although the lookup by id
    // yields the later one, described as 8 channels.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.product);
        model->setProduct(row.product);
        EXPECT_EQ(model->outputCount(), row.outputs);
    }
    model->setProduct(0x5000);
    // Channels count from 0: with 18 outputs, 17 is the last that can be mapped and 18 is refused.
    EXPECT_FALSE(model->mapSpeaker(DspModel::CenterMidrange, 18, true));
    EXPECT_TRUE(model->mapSpeaker(DspModel::CenterMidrange, 17, true));
}

// The id two catalogue records share (a 16-output and an 8-output product):
// a tune of it opened offline keeps its mapping on output 12, and a save
// writes it back.
TEST_F(ConnectTest, ATuneOfASharedIdKeepsEveryOutputOffline)
{
    model->reset(false, true, true, true, false);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string tune = folder.filePath("shared.rax").toStdString();
    writeFileText(tune, R"(<?xml version="1.0" encoding="UTF-8"?>
<Project version="215" product="4006" name="Shared id" profile="0">
    <outputs count="1">
        <map speaker="FrontLeftTweeter" channel="11"/>
    </outputs>
</Project>
)");
    ASSERT_EQ(model->load(QString::fromStdString(tune), 0, false), 0);
    // Channel 11 is output 12, which exists only in the 16-output record; a limit of 8 would drop
    // the mapping on load.
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), 11);
    const QString saved = folder.filePath("saved.rax");
    ASSERT_TRUE(model->saveAs(saved, false, 0));
    // Compares the exact text, so the order and quoting of the attributes in a saved tune matter
    // too. The save goes to a second file, so the text written above cannot satisfy the search.
    EXPECT_NE(readFileText(saved.toStdString()).find(R"(<map speaker="FrontLeftTweeter" channel="11"/>)"),
              std::string::npos);
    ASSERT_TRUE(settle());
}
