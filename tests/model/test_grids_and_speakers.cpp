/*
 * Pins the model's two frequency grids, the lookups from a frequency in Hz to a grid index, and
 * the speaker type tables. The grid tests read a model from the fixture, while the index and
 * speaker tests call static functions of DspModel and need no model. Most cases sit at range ends,
 * rounding limits or invalid input, where a changed comparison shows first.
 */
#include "model_fixtures.h"
#include "model_test.h"

#include <cmath>
#include <limits>

using vndsp::model::DspModel;

using GridsTest = ModelTest;

TEST_F(GridsTest, GridsAndCosineTablesEqualTheScalarReference)
{
    modeltest::checkGrids(TONVALE_TEST_DATA_DIR);
}

TEST_F(GridsTest, GridEnds)
{
    const auto log = model->datapointsScale();
    const auto linear = model->binsScale();
    EXPECT_NEAR(log.front(), 20.0, 1e-12);
    // Both grids stop one step short of 24000 Hz: here 20 * 1200^(511/512), and 511 * 46.875 =
    // 23953.125 on the linear one.
    EXPECT_NEAR(log.back(), 23669.94, 0.01);
    EXPECT_NEAR(log[1] / log[0], 1.0139441, 1e-7);
    EXPECT_EQ(linear.front(), 0.0);
    EXPECT_EQ(linear[1], 46.875);
    EXPECT_EQ(linear.back(), 23953.125);
}

// Out of range on either side, and NaN, gives 0, but exactly 24000 Hz gives 512, one past the
// grid's last index. 1000 Hz lies at about 282.501 steps and must give 282, so the position is cut
// down, not rounded.
TEST(GridIndex, LogarithmicGrid)
{
    const struct
    {
        double hz;
        int index;
    } cases[] = {{19.99, 0},
                 {20.0, 0},
                 {24000.0, 512},
                 {24000.1, 0},
                 {1000.0, 282},
                 {-5.0, 0},
                 {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto &c : cases)
        EXPECT_EQ(DspModel::logGridIndex(c.hz), c.index) << c.hz << " Hz";
}

// Here the position is rounded, halves upwards: 23.4375 / 46.875 = 0.5 gives 1, and 23976.5625 Hz,
// at 511.5, gives 512. Unlike the logarithmic lookup, frequencies above the range stay at 512.
TEST(GridIndex, LinearGrid)
{
    const struct
    {
        double hz;
        int index;
    } cases[] = {{-1.0, 0},         {0.0, 0},       {23.4375, 1},
                 {46.875, 1},       {24000.0, 512}, {30000.0, 512},
                 {23976.5625, 512}, {23976.5, 511}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto &c : cases)
        EXPECT_EQ(DspModel::linearGridIndex(c.hz), c.index) << c.hz << " Hz";
}

TEST(SpeakerTypes, NamesFromTuneFiles)
{
    // Case matters: FullRange and Fullrange name different types, 2 and 19. Unknown names and the
    // two enum end markers give 0.
    const struct
    {
        const char *name;
        int type;
    } cases[] = {{"FrontLeftTweeter", 1},    {"RearRightMidwoofer", 31},
                 {"FrontLeftFullRange", 2},  {"FrontRightFullRange", 5},
                 {"RearLeftFullRange", 8},   {"RearRightFullRange", 11},
                 {"FrontLeftFullrange", 19}, {"CenterSpeaker", 15},
                 {"frontlefttweeter", 0},    {"", 0},
                 {"NoSpeaker", 0},           {"MaxSpeaker", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(DspModel::speakerTypeFromName(c.name), c.type) << '"' << c.name << '"';
    // The round trip also fails if two types share a key name.
    for (int t = 1; t <= DspModel::SpeakerCount; ++t) {
        const auto type = static_cast<DspModel::SpeakerType>(t);
        EXPECT_EQ(DspModel::speakerTypeFromName(DspModel::speakerKeyName(type)), type);
    }
}

// Partner 0 means none, as for the rear midwoofer 30. Types outside 1 to 31 still report
// FrontLeft, so only NoClass tells them from a real front left speaker.
TEST(SpeakerTypes, PartnersLocationsClassesAndBytes)
{
    using S = DspModel;
    const struct
    {
        int type;
        int partner;
        S::SpeakerLocation location;
        S::SpeakerClass speakerClass;
    } cases[] = {
        {1, 4, S::FrontLeft, S::Tweeter},      {4, 1, S::FrontRight, S::Tweeter},
        {29, 28, S::FrontRight, S::Midwoofer}, {30, 0, S::RearLeft, S::Midwoofer},
        {13, 0, S::RearSub, S::SubWoofer},     {25, 0, S::FrontSub, S::SubWoofer},
        {26, 0, S::RearSub, S::SubWoofer},     {19, 20, S::FrontLeft, S::Fullrange},
        {21, 0, S::RearLeft, S::Fullrange},    {23, 0, S::RearSurround, S::Surround},
        {0, 0, S::FrontLeft, S::NoClass},      {32, 0, S::FrontLeft, S::NoClass},
    };
    for (const auto &c : cases) {
        const auto type = static_cast<S::SpeakerType>(c.type);
        EXPECT_EQ(S::pairType(type), c.partner) << c.type;
        EXPECT_EQ(S::speakerLocation(type), c.location) << c.type;
        EXPECT_EQ(S::speakerClass(type), c.speakerClass) << c.type;
    }
    EXPECT_EQ(S::speakerTypeToByte(S::MaxSpeaker), 32);
    EXPECT_EQ(S::speakerTypeToByte(static_cast<S::SpeakerType>(33)), 0);
    // Byte 32 is written for MaxSpeaker but does not read back as it.
    EXPECT_EQ(S::speakerTypeFromByte(32), S::NoSpeaker);
    EXPECT_EQ(S::speakerTypeFromByte(31), S::RearRightMidwoofer);
    EXPECT_EQ(S::speakerTypeFromByte(0), S::NoSpeaker);
}

TEST(SpeakerTypes, SpeakerBits)
{
    EXPECT_EQ(DspModel::speakerBit(DspModel::FrontLeftTweeter).toInt(), 0x1u);
    EXPECT_EQ(DspModel::speakerBit(DspModel::RearRightMidwoofer).toInt(), 0x40000000u);
    // Type t has bit t - 1, up to bit 30 for type 31; both end markers share bit 31.
    EXPECT_EQ(DspModel::speakerBit(DspModel::NoSpeaker).toInt(), 0x80000000u);
    EXPECT_EQ(DspModel::speakerBit(DspModel::MaxSpeaker).toInt(), 0x80000000u);
}
