// What the device is given: every section it gets keeps its poles inside
// the unit circle, every point the list holds reaches it, and a crossover's
// corner and slope are what the model and the window hold.
#include "converter_fixture.h"
#include "played_fixture.h"

#include "model/config_file.h"
#include "model/crossover_response.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"

#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <iostream>
#include <limits>

using namespace vndsp::model;
using playedtest::Played;
using playedtest::poleRadius;
using playedtest::sectionsDb;
using P = EqualizerPointModel;
using F = SpeakerModel;

namespace {

class PlayedResponseTest : public playedtest::PlayedTest
{
protected:
    // The largest pole radius of the channel's sections in the block.
    double largestRadius() const
    {
        double largest = 0;
        for (const Biquad &b : played().sections)
            largest = std::max(largest, poleRadius(b));
        return largest;
    }

    // Saves the tune as XML, lets edit change its text and opens it again.
    int reopenEdited(const std::function<void(QByteArray &)> &edit)
    {
        const QString file = dir.filePath(QStringLiteral("tune.rax"));
        if (!model->saveAs(file, false, 0))
            return -1;
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            return -1;
        QByteArray text = in.readAll();
        in.close();
        edit(text);
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return -1;
        out.write(text);
        out.close();
        return model->load(file, 0, false);
    }

    static bool listed(const QString &element, const QString &value)
    {
        for (const TunePassedOver &entry : lastTunePassedOver()) {
            if (entry.element == element && entry.value == value)
                return true;
        }
        return false;
    }

    QTemporaryDir dir;
};

// Points at and near 0 Hz and at Nyquist, at the highest quality and the
// levels the box offers, of every type, through the setters (the window's
// boxes and the scripts' bindings): no section the block carries has a pole
// on or outside the unit circle, in either list mode.
TEST_F(PlayedResponseTest, NoPointSectionIsUnstable)
{
    const double frequencies[] = {0, 0.01, 1, 2, 3, 23999, 24000};
    const P::PointType types[] = {P::Peaking, P::LowShelf, P::HighShelf, P::AllPass1, P::AllPass2};
    double largest = 0;
    for (const bool deviceBiquads : {false, true}) {
        for (const P::PointType type : types) {
            for (const double hz : frequencies) {
                for (const double db : {12.0, -24.0}) {
                    SCOPED_TRACE(testing::Message() << "mode " << (deviceBiquads ? 2 : 1) << " type " << type
                                                    << " " << hz << " Hz " << db << " dB");
                    SpeakerModel *s = speaker(deviceBiquads);
                    // A low point goes as a section in both modes.
                    const auto point = s->addEqualizerPoint(100.0, 0.0, 1.0, 1.0, type).lock();
                    ASSERT_TRUE(point);
                    point->setFrequency(hz);
                    point->setMagnitude(db);
                    point->setQLeft(14);
                    point->setQRight(14);
                    writeAll();
                    const double radius = largestRadius();
                    EXPECT_LT(radius, 1.0);
                    largest = std::max(largest, radius);
                }
            }
        }
    }
    std::cout << "largest pole radius of a point section: " << largest << "\n";
}

// A crossover whose corner a tune or a script puts near Nyquist is designed
// where the model holds it; the steepest designs stay stable there.
TEST_F(PlayedResponseTest, NoCrossoverSectionIsUnstable)
{
    double largest = 0;
    for (int design = F::Butterworth; design <= F::RBJ; ++design) {
        // The curve-EQ mode takes every design; a band pass from below
        // 500 Hz goes as sections there. The device biquad mode keeps its own.
        for (const auto &[biquads, type, lo, hi] :
             {std::tuple{false, F::BandPass, 23999, 100}, std::tuple{false, F::BandPass, 24000, 100},
              std::tuple{false, F::LowPass, 1, -1}, std::tuple{false, F::HighPass, -1, 1},
              std::tuple{true, F::LowPass, 23999, -1}, std::tuple{true, F::HighPass, -1, 23999},
              std::tuple{true, F::BandPass, 24000, 23999}}) {
            SCOPED_TRACE(testing::Message() << "design " << design << " type " << type);
            SpeakerModel *s = speaker(biquads);
            s->setFilter(type, static_cast<F::FilterDesign>(design), lo, hi, 48, 48);
            writeAll();
            ASSERT_FALSE(played().sections.empty());
            const double radius = largestRadius();
            EXPECT_LT(radius, 1.0);
            largest = std::max(largest, radius);
        }
    }
    std::cout << "largest pole radius of a crossover section: " << largest << "\n";
}

// The same values reach the model through a tune and through a device's
// block read back: held as the setters hold them.
TEST_F(PlayedResponseTest, TunesAndReadBackHoldPointsToStableValues)
{
    SpeakerModel *s = speaker(true);
    s->addEqualizerPoint(100.0, 12.0, 14.0, 14.0, P::Peaking);
    ASSERT_TRUE(settle());
    ASSERT_EQ(reopenEdited([](QByteArray &text) {
                  text.replace(R"(freq="100.00")", R"(freq="1")");
                  text.replace(R"(qleft="14.00")", R"(qleft="1000")");
              }),
              0);
    EXPECT_TRUE(listed(QStringLiteral("point freq"), QStringLiteral("1")));
    EXPECT_TRUE(listed(QStringLiteral("point qleft"), QStringLiteral("1000")));
    s = model->speaker(DspModel::FrontLeftWoofer, 0);
    ASSERT_EQ(s->equalizer()->count(), 1u);
    writeAll();
    EXPECT_LT(largestRadius(), 1.0) << "tune";

    auto device = convtest::deviceBlock(215);
    VnpDspChannel &ch = device->channels[0][1];
    ch.pointCount = 2;
    ch.points[0] = {1.0, 12.0, 14.0, 14.0, static_cast<uint8_t>(P::Peaking)};
    ch.points[1] = {24000.0, -24.0, 1e4, 1e4, static_cast<uint8_t>(P::AllPass2)};
    *block = *device;
    converter->headerToModel();
    ASSERT_TRUE(converter->toModel(true, true));
    DspWriteRequest out;
    converter->allFromModel(out, true);
    for (int c = 0; c < 5; ++c) {
        for (const Biquad &b : playedtest::fromBlock(*block, c, 1).sections)
            EXPECT_LT(poleRadius(b), 1.0) << "read back, channel " << c;
    }
}

// At the single-section versions a band pass whose corners cross plays a
// section that passes sound and is stable.
TEST_F(PlayedResponseTest, CrossedBandPassCornersAtTheSingleSectionVersions)
{
    for (const int version : {201, 202}) {
        model->setVersion(version);
        for (const auto &[lo, hi] : {std::pair{300, 3000}, std::pair{3000, 3000}, std::pair{22000, 22000}}) {
            SCOPED_TRACE(testing::Message() << version << ": " << hi << " to " << lo);
            SpeakerModel *s = speaker(false);
            s->setFilter(F::BandPass, F::Butterworth, lo, hi, 12, 12);
            writeAll();
            const VnpDspChannel &ch = block->channels[Channel][0];
            const Biquad section{ch.biquadB[0][0], ch.biquadB[0][1], ch.biquadB[0][2], ch.biquadA[0][0],
                                 ch.biquadA[0][1]};
            EXPECT_LT(poleRadius(section), 1.0);
            EXPECT_GT(sectionsDb({section}, std::sqrt(double(hi) * (hi + 20))), -3.0) << "the band passes";
        }
    }
}

// A device-biquad list at the newest version holds as many points as the
// device gets sections; at version 205 a curve-EQ list beside a steep low
// pass below 500 Hz takes the low points the sections left have room for,
// and each one it holds is played.
TEST_F(PlayedResponseTest, EveryPointTheListHoldsIsPlayed)
{
    SpeakerModel *s = speaker(true);
    int held = 0;
    while (!s->addEqualizerPoint(1000.0 + 100 * held, 3.0, 1.0, 1.0, P::Peaking).expired())
        ++held;
    EXPECT_EQ(held, 24);
    writeAll();
    EXPECT_EQ(static_cast<int>(played().sections.size()), held);

    model->setVersion(205);
    s = speaker(false);
    s->setFilter(F::LowPass, F::Butterworth, 300, -1, 48, -1);
    ASSERT_EQ(s->filterBiquadCount(), 4);
    held = 0;
    for (int k = 0; k < 6; ++k)
        held += s->addEqualizerPoint(100.0 + 50 * k, 3.0, 1.0, 1.0, P::Peaking).expired() ? 0 : 1;
    EXPECT_EQ(held, 5) << "nine sections, four the crossover's";
    // A point moved down to where it would be a section stays in the curve.
    const auto high = s->addEqualizerPoint(2000.0, 3.0, 1.0, 1.0, P::Peaking).lock();
    ASSERT_TRUE(high);
    high->setFrequency(200.0);
    EXPECT_EQ(high->frequency(), 500.0);
    writeAll();
    const Played p = played();
    ASSERT_EQ(p.sections.size(), 9u);
    size_t k = 4;
    for (const SharedPoint &shared : s->equalizer()->points()) {
        const auto *point = static_cast<const P *>(shared.get());
        if (!point->isBiquad(s->equalizer()->listMode()))
            continue;
        ASSERT_LT(k, p.sections.size());
        EXPECT_EQ(p.sections[k].b0, point->biquad().b0) << point->frequency();
        EXPECT_EQ(p.sections[k].a2, point->biquad().a2) << point->frequency();
        ++k;
    }
    EXPECT_EQ(k, 9u);
}

// At data version 202, the woofer's low pass moved to 300 Hz after the
// output was read at connection time: the device holds the 300 Hz section,
// sent with the filter when the curve generator stores it, and the page
// draws what that one section plays. Six rounds, each from a fresh model.
TEST_F(PlayedResponseTest, WooferSectionAtTheSingleSectionVersions)
{
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            delete DspModel::instance();
            model = DspModel::instance();
            ASSERT_TRUE(settle());
            converter = std::make_unique<VnpDspModelConverter>(block.get());
        }
        *block = *convtest::deviceBlock(202);
        converter->headerToModel();
        ASSERT_TRUE(converter->toModel(true, true));
        const int p = model->profile();
        SpeakerModel *woofer = model->speaker(model->channelSpeaker(4), p);
        ASSERT_TRUE(woofer);
        ASSERT_EQ(woofer->filterType(), F::LowPass);
        VnpDspChannel &ch = block->channels[4][p];
        ch.biquadB[0][0] = ch.biquadB[0][1] = ch.biquadB[0][2] = ch.biquadA[0][0] = ch.biquadA[0][1] = 0;

        woofer->setLoPSlope(48);
        woofer->setLoP(300);
        ASSERT_TRUE(settle());
        // The curve generator's store, as the connection converts it.
        DspWriteRequest out;
        converter->allFromModel(out, false);
        EXPECT_TRUE(out.partMask & VNP_DSP_CHAN_FILTER);
        const Biquad expected = EqualizerFilterModel::rbjBiquad(F::LowPass, 300, 0);
        const Biquad section{ch.biquadB[0][0], ch.biquadB[0][1], ch.biquadB[0][2], ch.biquadA[0][0],
                             ch.biquadA[0][1]};
        EXPECT_EQ(section.b0, expected.b0);
        EXPECT_EQ(section.a1, expected.a1);
        EXPECT_EQ(section.a2, expected.a2);
        EXPECT_EQ(ch.loP, 300);

        const DspModel::Grids &grids = model->grids();
        const EqualizerBins drawn = woofer->crossoverFilterDatapoints();
        double worst = 0;
        for (int i = 0; i < GridSize; ++i) {
            if (grids.logHz[i] >= 20 && grids.logHz[i] <= 20000)
                worst = std::max(worst, std::fabs(drawn[i] - sectionsDb({section}, grids.logHz[i])));
        }
        EXPECT_LT(worst, 1.0) << "drawn against played";
    }
}

// "47", "20" and "8" as a slope: the model, the block's slope field and the
// sections the device plays agree, between 8 and 16 times the corner.
TEST_F(PlayedResponseTest, SlopesOnTheStepsReachTheDevice)
{
    const struct
    {
        int asked;
        int held;
    } cases[] = {{47, 48}, {20, 18}, {8, 6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        SpeakerModel *s = speaker(true);
        s->setFilter(F::LowPass, F::Butterworth, 300, -1, 24, -1);
        s->setLoPSlope(c.asked);
        writeAll();
        EXPECT_EQ(s->loPSlope(), c.held);
        EXPECT_EQ(block->channels[Channel][0].loPSlope, c.held);
        const std::vector<Biquad> sections = played().sections;
        const double slope = sectionsDb(sections, 2400) - sectionsDb(sections, 4800);
        EXPECT_NEAR(slope, c.held, 3.0);
    }
}

// A tune's low-pass corner of 10 Hz and of 30000 Hz: held to the range the
// boxes offer on reading, listed, and the block carries what the model holds.
TEST_F(PlayedResponseTest, TuneCornersAreHeldAsTheBoxesShowThem)
{
    for (const auto &[file, held] : {std::pair{10, 20}, std::pair{30000, 22000}}) {
        SCOPED_TRACE(file);
        SpeakerModel *s = speaker(true);
        s->setFilter(F::LowPass, F::Butterworth, 300, -1, 24, -1);
        ASSERT_TRUE(settle());
        ASSERT_EQ(reopenEdited([file = file](QByteArray &text) {
                      text.replace(R"(name="LoP" value="300")",
                                   QByteArray(R"(name="LoP" value=")") + QByteArray::number(file) + '"');
                  }),
                  0);
        EXPECT_TRUE(listed(QStringLiteral("param value"), QString::number(file)));
        s = model->speaker(DspModel::FrontLeftWoofer, 0);
        EXPECT_EQ(s->loP(), held);
        writeAll();
        EXPECT_EQ(block->channels[Channel][0].loP, held);
        F::CrossoverSettings atHeld = s->crossoverSettings();
        atHeld.loP = held;
        const std::vector<Biquad> designed = EqualizerFilterModel::crossoverSections(atHeld);
        const std::vector<Biquad> sections = played().sections;
        ASSERT_EQ(sections.size(), designed.size());
        for (size_t k = 0; k < sections.size(); ++k)
            EXPECT_EQ(sections[k].a1, designed[k].a1) << "designed at the corner held";
    }
}

} // namespace

namespace {

// A device read back holds its crossover before its points: the points it
// plays as sections in the room its crossover leaves are all taken.
TEST_F(PlayedResponseTest, ReadBackTakesThePointsTheDevicePlays)
{
    auto device = convtest::deviceBlock(205);
    const int p = device->currentPreset;
    VnpDspChannel &ch = device->channels[4][p];
    ch.filterType = F::LowPass;
    ch.filterDesign = F::Butterworth;
    ch.loP = 300;
    ch.loPSlope = 12;
    ch.pointCount = 8;
    for (int k = 0; k < 8; ++k)
        ch.points[k] = {100.0 + 25 * k, 3.0, 1.0, 1.0, static_cast<uint8_t>(P::Peaking)};
    *block = *device;
    converter->headerToModel();
    ASSERT_TRUE(converter->toModel(true, true));
    SpeakerModel *sub = model->speaker(model->channelSpeaker(4), p);
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->filterBiquadCount(), 1);
    EXPECT_EQ(sub->equalizer()->count(), 8u);
    EXPECT_EQ(block->channels[4][p].biquadCount, 9);
}

} // namespace

// The largest difference between what the page draws for a speaker and what
// its channel in the block plays, from 20 Hz to 20 kHz and at the given
// frequencies; far below the plot a crossover's stop band is left out.
static double worstDrawnAgainstPlayed(const SpeakerModel *s, const Played &played, bool deviceBiquads,
                                      std::vector<double> hz, double *worstHz)
{
    for (int k = 0; k <= 4000; ++k)
        hz.push_back(20 * std::pow(1000.0, k / 4000.0));
    const std::vector<double> drawn = playedtest::drawnAt(s, hz);
    double worst = 0;
    for (size_t i = 0; i < hz.size(); ++i) {
        const double x = hz[i] / (24000.0 / GridSize);
        const int j = std::min(static_cast<int>(x), GridSize - 2);
        double level = deviceBiquads ? 0 : played.bins[j] + (played.bins[j + 1] - played.bins[j]) * (x - j);
        if (!played.sections.empty())
            level += sectionsDb(played.sections, hz[i]);
        if (s->filterType() != F::NoFilter && level < -60)
            continue;
        if (std::fabs(drawn[i] - level) > worst) {
            worst = std::fabs(drawn[i] - level);
            *worstHz = hz[i];
        }
    }
    return worst;
}

TEST_F(PlayedResponseTest, DrawnIsPlayedAtTheCurvesSeams)
{
    struct Row
    {
        const char *name;
        bool deviceBiquads;
        int version;
        double gain;
        std::vector<std::array<double, 3>> points; // Hz, dB, Q
        F::FilterType filter;
        int loP;
        int hiP;
        int slope;
    };
    const Row rows[] = {
        {"low pass beside +12", false, 215, 0, {{3000, 12, 1}}, F::LowPass, 2000, -1, 24},
        {"high pass beside a +9 pair",
         false,
         215,
         0,
         {{3000, 9, 2}, {3500, 9, 2}},
         F::HighPass,
         -1,
         1000,
         24},
        {"+39 dB at a lowered gain", false, 215, -30, {{5000, 39, 1}}, F::HighPass, -1, 1000, 24},
        {"below 500 Hz at version 202", false, 202, 0, {{300, 12, 1}}, F::NoFilter, -1, -1, 24},
        {"notches in the curve list",
         false,
         215,
         0,
         {{442, -24, 14}, {19900, -24, 14}},
         F::NoFilter,
         -1,
         -1,
         24},
        {"notches in the biquad list",
         true,
         215,
         0,
         {{442, -24, 14}, {19900, -24, 14}},
         F::NoFilter,
         -1,
         -1,
         24},
        // The crossover's line: a band 20 Hz wide that one section plays,
        // and a steep corner where the logarithmic grid is coarsest.
        {"band pass 20 Hz wide at version 201", false, 201, 0, {}, F::BandPass, 1010, 990, 24},
        {"band pass 20 Hz wide at version 202", true, 202, 0, {}, F::BandPass, 1010, 990, 24},
        {"42 dB/oct low pass at 19.1 kHz in the curve", false, 215, 0, {}, F::LowPass, 19100, -1, 42},
        {"42 dB/oct low pass at 19.1 kHz as sections", true, 215, 0, {}, F::LowPass, 19100, -1, 42},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        model->setVersion(row.version);
        SpeakerModel *s = speaker(row.deviceBiquads);
        s->setGainDb(row.gain);
        const bool singleSection = F::hasSingleCrossoverSection(row.version);
        for (const auto &[hz, db, q] : row.points)
            EXPECT_EQ(s->addEqualizerPoint(hz, db, q, q, P::Peaking).expired(), singleSection && hz < 500)
                << hz;
        s->setFilter(row.filter, F::Butterworth, row.loP, row.hiP, row.slope, row.slope);
        writeAll();
        std::vector<double> hz;
        for (const auto &point : row.points)
            hz.push_back(point[0]);
        for (const int corner : {row.loP, row.hiP})
            if (corner > 0)
                hz.push_back(corner);
        hz.push_back(1000);
        double worstHz = 0;
        const double worst = worstDrawnAgainstPlayed(s, played(), row.deviceBiquads, hz, &worstHz);
        std::cout << row.name << ": largest drawn-vs-played difference " << worst << " dB at " << worstHz
                  << " Hz\n";
        EXPECT_LE(worst, 0.5) << "at " << worstHz << " Hz";
    }
}

// Every curve made under one list mode is made again under the other: a
// crossover in the curve leaves it when the channel plays sections, and a
// speaker whose crossover went while it played sections plays flat once the
// curve carries the points again.
TEST_F(PlayedResponseTest, AListModeChangeRemakesEveryCurveOfTheMode)
{
    SpeakerModel *s = speaker(false);
    s->setFilter(F::HighPass, F::Butterworth, -1, 1029, 24, 24);
    writeAll();
    ASSERT_LT(played().bins[1], -40.0) << "the curve carries the high pass";

    // A product of the other mode: the same crossover now plays as sections.
    model->setModelOption(DspModel::OptionBiquadEq, true);
    writeAll();
    double worstHz = 0;
    EXPECT_LE(worstDrawnAgainstPlayed(s, played(), true, {50, 1029}, &worstHz), 0.5) << "at " << worstHz;
    EXPECT_EQ(s->crossoverFilterBins(), EqualizerBins{});

    // Its device holds no crossover; then a product of the curve mode, and
    // an edit of the points.
    s->setFilter(F::NoFilter, F::Butterworth, -1, -1, -1, -1);
    model->setModelOption(DspModel::OptionBiquadEq, false);
    ASSERT_FALSE(s->addEqualizerPoint(5000, 3, 1, 1, P::Peaking).expired());
    writeAll();
    const Played flat = played();
    EXPECT_TRUE(flat.sections.empty() || std::fabs(sectionsDb(flat.sections, 50)) < 1e-3);
    const double at50 = flat.bins[1] + (flat.bins[2] - flat.bins[1]) * (50 / (24000.0 / GridSize) - 1);
    std::cout << "no crossover after curve, sections and curve again: plays " << at50 << " dB at 50 Hz\n";
    EXPECT_NEAR(at50, 0, 0.5);
    EXPECT_LE(worstDrawnAgainstPlayed(s, flat, false, {50, 5000}, &worstHz), 0.5) << "at " << worstHz;

    // The high pass kept through both changes is in the curve again.
    s->setFilter(F::HighPass, F::Butterworth, -1, 1029, 24, 24);
    model->setModelOption(DspModel::OptionBiquadEq, true);
    model->setModelOption(DspModel::OptionBiquadEq, false);
    writeAll();
    EXPECT_LT(played().bins[1], -40.0);
    EXPECT_LE(worstDrawnAgainstPlayed(s, played(), false, {50, 1029}, &worstHz), 0.5) << "at " << worstHz;
}
