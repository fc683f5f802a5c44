// The curve the page draws is what the device plays: for both list modes,
// points of every type from the box's lowest frequency to its highest, at
// the levels and qualities the boxes offer, one and two overlapping, and the
// crossover designs at every slope, the drawn curve (the list's plus the
// crossover's) equals the response of the block's sections and curve as
// scipy.signal computes it.
#include "played_fixture.h"

#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "scipy_peer.h"

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace vndsp::model;
using P = EqualizerPointModel;
using F = SpeakerModel;

namespace {

using scipypeer::Python;
using scipypeer::scipyPresent;

// Filled by position, so the order of the fields matters: {200, 12, 0.5, 4, P::Peaking} is a 200
// Hz peak of 12 dB with quality 0.5 on its left and 4 on its right.
struct PointSpec
{
    double hz;
    double db;
    double qLeft;
    double qRight;
    P::PointType type;
};

// The default is no crossover, which is what a case gets from empty braces.
struct CrossoverSpec
{
    F::FilterType type = F::NoFilter;
    F::FilterDesign design = F::Butterworth;
    // -1 marks a corner the type does not use. loP is the corner of the low pass and hiP that of
    // the high pass, so a band pass from 600 to 8000 Hz has loP 8000 and hiP 600.
    int loP = -1;
    int hiP = -1;
    // One value for both sides: run hands it to setFilter twice.
    int slope = 24;
};

// One setup to play, with its results. The fields down to gainDb are the input; run fills played
// and drawn, and the test compares them after the script has computed the response of played.
struct Case
{
    std::string name;
    bool deviceBiquads;
    std::vector<PointSpec> points;
    CrossoverSpec crossover;
    int version = 215;
    double gainDb = 0;
    // Filled by the run.
    playedtest::Played played{};
    // One level for each compared frequency, at the same index as in the frequency list.
    std::vector<double> drawn{};
};

// Narrow points at every frequency, in both list modes; a crossover in the
// curve beside points whose blend rises above the curve's top; and the data
// versions before the wide curve, whose first two play no point as a section.
void addSeamCases(std::vector<Case> &out)
{
    for (const bool biquads : {false, true}) {
        const std::string mode = biquads ? "biquad" : "curve";
        for (const double hz : {20.0, 31.0, 50.0, 100.0, 200.0, 442.0, 499.0, 500.0, 1000.0, 3000.0, 7000.0,
                                10000.0, 15000.0, 19900.0, 22000.0}) {
            // A deep cut and a boost at quality 14, which gives 15 x 2 = 30 narrow cases in each
            // mode.
            for (const double db : {-24.0, 12.0}) {
                std::ostringstream name;
                name << mode << "/narrow/" << hz << "Hz/" << db << "dB";
                out.push_back({name.str(), biquads, {{hz, db, 14, 14, P::Peaking}}, {}});
            }
        }
        const CrossoverSpec lowPass{F::LowPass, F::Butterworth, 2000, -1, 24};
        const CrossoverSpec highPass{F::HighPass, F::L_R, -1, 1000, 24};
        const CrossoverSpec bandPass{F::BandPass, F::Butterworth, 8000, 600, 12};
        out.push_back({mode + "/over-top/low-pass", biquads, {{3000, 12, 1, 1, P::Peaking}}, lowPass});
        out.push_back({mode + "/over-top/high-pass-pair",
                       biquads,
                       {{3000, 9, 2, 2, P::Peaking}, {3500, 9, 2, 2, P::Peaking}},
                       highPass});
        // The point's 39 dB and the gain of -30 dB leave a peak near 9 dB, so the level that is
        // played stays moderate while the point alone is far higher.
        Case lowered{mode + "/over-top/lowered-gain", biquads, {{5000, 39, 1, 1, P::Peaking}}, bandPass};
        lowered.gainDb = -30;
        out.push_back(lowered);
        // One point lies below the band pass's lower corner of 600 Hz and the other inside its
        // band.
        out.push_back({mode + "/over-top/narrow-under-band-pass",
                       biquads,
                       {{300, 12, 14, 14, P::Peaking}, {4000, 12, 14, 14, P::Peaking}},
                       bandPass});
        // A band pass 20 Hz wide where one section plays it, and a steep
        // corner near the top, where the logarithmic grid is coarsest.
        for (const int version : {201, 202}) {
            Case narrow{mode + "/version" + std::to_string(version) + "/narrow-band-pass",
                        biquads,
                        {},
                        {F::BandPass, F::Butterworth, 1010, 990, 24}};
            narrow.version = version;
            out.push_back(narrow);
        }
        out.push_back(
            {mode + "/steep-low-pass-near-top", biquads, {}, {F::LowPass, F::Butterworth, 19100, -1, 42}});
        for (int version = 201; version <= 206; ++version) {
            const std::string at = mode + "/version" + std::to_string(version);
            // At 300 Hz the point counts as a section in both modes, so run expects the list to
            // refuse it at the single-section versions and the comparison then covers an empty
            // list.
            Case low{at + "/low-point", biquads, {{300, 12, 1, 1, P::Peaking}}, {}};
            Case curve{at + "/curve-points",
                       biquads,
                       {{3000, 12, 4, 4, P::Peaking}, {8000, -6, 1, 1, P::HighShelf}},
                       lowPass};
            // The points lie on either side of 500 Hz: in the curve mode the one at 1000 Hz
            // belongs to the curve and the one at 100 Hz is a section, beside a crossover corner
            // that is itself below 500 Hz.
            Case section{at + "/section-corner",
                         biquads,
                         {{1000, 6, 1, 1, P::Peaking}, {100, -12, 2, 2, P::Peaking}},
                         {F::HighPass, F::Butterworth, -1, 300, 12}};
            // Goes through pointers so that the version is set on each case before it is copied
            // into out.
            for (Case *c : {&low, &curve, &section}) {
                c->version = version;
                out.push_back(*c);
            }
        }
    }
}

// Builds the whole list: single points, overlapping pairs, crossovers and a mix of both for each
// list mode, then the seam cases. A case's place in this list is the number that identifies it in
// the files exchanged with the script.
std::vector<Case> cases()
{
    std::vector<Case> out;
    // 499 and 500 lie on either side of the limit below which the curve mode plays a point as a
    // section. 0, 10 and 24000 are outside the compared range, so those points are judged only by
    // their effect between 20 Hz and 20 kHz.
    const double frequencies[] = {0, 10, 20, 100, 200, 499, 500, 1500, 5000, 20000, 24000};
    const double levels[] = {-24, -6, 6, 12};
    const std::pair<double, double> qualities[] = {{0.05, 0.05}, {1, 1}, {14, 14}, {0.5, 4}, {14, 0.05}};
    for (const bool biquads : {false, true}) {
        for (const P::PointType type : {P::Peaking, P::LowShelf, P::HighShelf, P::AllPass2, P::AllPass1}) {
            const bool allPass = type == P::AllPass1 || type == P::AllPass2;
            for (const double hz : frequencies) {
                for (const double db : levels) {
                    for (const auto &[qLeft, qRight] : qualities) {
                        // An all-pass point is tried at one level and with equal qualities only,
                        // which keeps 3 of the 20 combinations at each frequency.
                        if (allPass && (db != 6 || qLeft != qRight))
                            continue;
                        std::ostringstream name;
                        name << (biquads ? "biquad/" : "curve/") << type << "/" << hz << "Hz/" << db << "dB/Q"
                             << qLeft << "-" << qRight;
                        out.push_back({name.str(), biquads, {{hz, db, qLeft, qRight, type}}, {}});
                    }
                }
            }
        }
        // Overlapping points, below and above 500 Hz and across it.
        const std::vector<std::vector<PointSpec>> pairs = {
            {{100, 6, 1, 1, P::Peaking}, {200, 6, 1, 1, P::Peaking}},
            {{200, -12, 0.5, 0.5, P::Peaking}, {400, -12, 0.5, 0.5, P::Peaking}},
            {{5000, 9, 1, 1, P::Peaking}, {7000, 9, 1, 1, P::Peaking}},
            {{300, 12, 2, 2, P::Peaking}, {700, 12, 2, 2, P::Peaking}},
            {{1500, 12, 4, 4, P::Peaking}, {1600, 12, 4, 4, P::Peaking}},
            {{20, -24, 14, 14, P::Peaking}, {21, -24, 14, 14, P::Peaking}},
            {{200, 12, 0.5, 4, P::Peaking}, {250, -6, 4, 0.5, P::LowShelf}},
        };
        for (size_t k = 0; k < pairs.size(); ++k)
            out.push_back({std::string(biquads ? "biquad" : "curve") + "/pair" + std::to_string(k),
                           biquads,
                           pairs[k],
                           {}});
        // Counts through the enumerators from Butterworth to RBJ. Each design gets 8 slopes, 6 to
        // 48 in steps of 6, times 3 filter types: 24 cases in each mode.
        for (int design = F::Butterworth; design <= F::RBJ; ++design) {
            for (int slope = 6; slope <= 48; slope += 6) {
                for (const auto &[type, lo, hi] :
                     {std::tuple{F::LowPass, 300, -1}, std::tuple{F::HighPass, -1, 2000},
                      std::tuple{F::BandPass, 3000, 80}}) {
                    std::ostringstream name;
                    name << (biquads ? "biquad" : "curve") << "/crossover/" << type << "/" << design << "/"
                         << slope;
                    out.push_back({name.str(), biquads, {}, {type, F::FilterDesign(design), lo, hi, slope}});
                }
            }
        }
        // The 100 Hz point is in the pass band and the 1500 Hz point well above the corner, where
        // the crossover already attenuates.
        out.push_back({std::string(biquads ? "biquad" : "curve") + "/crossover-and-points",
                       biquads,
                       {{100, 6, 1, 1, P::Peaking}, {1500, 6, 1, 1, P::Peaking}},
                       {F::LowPass, F::Butterworth, 300, -1, 24}});
    }
    addSeamCases(out);
    return out;
}

// Plays cases through the model and converter of the base fixture and keeps what each one drew and
// played.
class PlayedResponsePeerTest : public playedtest::PlayedTest
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from here, so without scipy neither the base set-up nor the test body
        // runs.
        if (!scipyPresent())
            GTEST_SKIP() << "Debian's python3 with scipy is not installed";
        PlayedTest::SetUp();
    }

    // Sets up the speaker, writes the block and stores both sides of the comparison in c. All
    // cases share one model, so version, gain and crossover are set even where they are the
    // defaults; otherwise a case would inherit them from the one before. The version and crossover
    // come before the points because they decide which points the list has room for.
    void run(Case &c, const std::vector<double> &hz)
    {
        model->setVersion(c.version);
        SpeakerModel *s = speaker(c.deviceBiquads);
        s->setGainDb(c.gainDb);
        const CrossoverSpec &x = c.crossover;
        s->setFilter(x.type, x.design, x.loP, x.hiP, x.slope, x.slope);
        // The first two versions play no point as a section: the list
        // refuses such a point rather than draw what is not played.
        const bool singleSection = SpeakerModel::hasSingleCrossoverSection(c.version);
        for (const PointSpec &p : c.points) {
            // The device-biquad mode plays every point as a section, the curve mode only those
            // below 500 Hz: 499 is a section there, 500 is not.
            const bool section = c.deviceBiquads || p.hz < 500;
            // An expired pointer means the list refused the point. This has to happen exactly for
            // section points at the single-section versions, so a wrongly accepted point fails as
            // well as a wrongly refused one.
            EXPECT_EQ(s->addEqualizerPoint(p.hz, p.db, p.qLeft, p.qRight, p.type).expired(),
                      singleSection && section)
                << c.name << " at " << p.hz << " Hz";
        }
        writeAll();
        // Taken before the next case writes over the same block.
        c.played = played();
        // These versions play the one section stored with the filter.
        if (singleSection) {
            // The section is rebuilt in the order b0, b1, b2, a1, a2. Without a crossover the list
            // stays empty, so coefficients lying in the block are not counted as played.
            const VnpDspChannel &ch = block->channels[Channel][0];
            c.played.sections.clear();
            if (x.type != F::NoFilter)
                c.played.sections.push_back({ch.biquadB[0][0], ch.biquadB[0][1], ch.biquadB[0][2],
                                             ch.biquadA[0][0], ch.biquadA[0][1]});
        }
        // A device-biquad channel plays its sections; its curve is not the list's.
        if (c.deviceBiquads)
            c.played.bins = {};
        c.drawn = playedtest::drawnAt(s, hz);
    }

    // Holds the two files exchanged with the script and is removed along with the fixture.
    QTemporaryDir dir;
};

// The frequencies compared: finely spaced from 20 Hz to 20 kHz, and every
// point's own.
std::vector<double> comparedFrequencies(const std::vector<Case> &all)
{
    std::vector<double> hz;
    constexpr int Steps = 2000;
    // Logarithmic steps over three decades: k = 0 gives 20 Hz, k = 1000 about 632 Hz and k = 2000
    // gives 20 kHz.
    for (int k = 0; k <= Steps; ++k)
        hz.push_back(20 * std::pow(1000.0, static_cast<double>(k) / Steps));
    for (const Case &c : all) {
        for (const PointSpec &p : c.points) {
            // A narrow point's peak can fall between two steps, so its own frequency is added;
            // those outside the range, such as 0 or 22000, are left out.
            if (p.hz >= 20 && p.hz <= 20000)
                hz.push_back(p.hz);
        }
    }
    // unique drops only neighbouring duplicates, so the sort has to come first. Many cases share a
    // frequency, such as 100 Hz.
    std::sort(hz.begin(), hz.end());
    hz.erase(std::unique(hz.begin(), hz.end()), hz.end());
    return hz;
}

// Runs every case, hands sections and curves to the script in one text file and compares its
// levels with the drawn ones. One script run serves all cases.
TEST_F(PlayedResponsePeerTest, DrawnCurveIsWhatTheDevicePlays)
{
    ASSERT_TRUE(dir.isValid());
    std::vector<Case> all = cases();
    const std::vector<double> hz = comparedFrequencies(all);
    for (Case &c : all)
        run(c, hz);

    const std::string in = dir.filePath("cases.txt").toStdString();
    const std::string out = dir.filePath("played.txt").toStdString();
    {
        // The block around the stream closes the file, so everything is on disk before the script
        // starts.
        std::ofstream file(in);
        // 17 significant digits carry a double through text unchanged, so rounding in the file
        // adds nothing to the difference measured.
        file.precision(17);
        file << "freqs";
        for (const double f : hz)
            file << ' ' << f;
        file << '\n';
        for (size_t k = 0; k < all.size(); ++k) {
            // A case is its number, one sec line for each section, possibly none, and one bins
            // line, which is written even when the curve is all zeros.
            file << "case " << k << '\n';
            for (const Biquad &b : all[k].played.sections)
                file << "sec " << b.b0 << ' ' << b.b1 << ' ' << b.b2 << ' ' << b.a1 << ' ' << b.a2 << '\n';
            file << "bins";
            for (const double db : all[k].played.bins)
                file << ' ' << db;
            file << '\n';
        }
    }
    QProcess script;
    script.start(Python,
                 {TONVALE_PLAYED_RESPONSE_SCRIPT, QString::fromStdString(in), QString::fromStdString(out)});
    // Waits up to 300000 ms, five minutes, for the script to work through all cases.
    ASSERT_TRUE(script.waitForFinished(300000));
    ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();

    std::ifstream result(out);
    std::string word;
    size_t read = 0;
    double worst = 0;
    std::string worstCase;
    // Each record reads "case", the case number, "db" and then one level for each compared
    // frequency, in the order of hz.
    while (result >> word) {
        ASSERT_EQ(word, "case");
        size_t k = 0;
        result >> k >> word;
        ASSERT_EQ(word, "db");
        ASSERT_LT(k, all.size());
        const Case &c = all[k];
        int reported = 0;
        for (size_t i = 0; i < hz.size(); ++i) {
            double played = 0;
            // The level is read before the stop-band test below can skip it; otherwise the
            // following values would be matched to the wrong frequencies.
            result >> played;
            // Far below the plot a steep crossover's stop band is left out:
            // there single precision alone moves the level by decibels.
            if (c.crossover.type != F::NoFilter && played < -60)
                continue;
            const double difference = std::fabs(c.drawn[i] - played);
            if (difference > worst) {
                worst = difference;
                worstCase = c.name + " at " + std::to_string(hz[i]) + " Hz";
            }
            // Reports at most three frequencies of a case, since one wrong curve could exceed the
            // limit at hundreds. The count goes up only when the limit of 0.5 dB is exceeded, and
            // worst is tracked regardless.
            if (difference > 0.5 && reported++ < 3)
                ADD_FAILURE() << c.name << " at " << hz[i] << " Hz: drawn " << c.drawn[i] << " dB, played "
                              << played << " dB";
        }
        ++read;
    }
    // Without this, a script that answered for only some of the cases, or for none, would pass.
    EXPECT_EQ(read, all.size());
    std::cout << all.size() << " cases at " << hz.size()
              << " frequencies; largest drawn-vs-played difference " << worst << " dB (" << worstCase
              << ")\n";
}

} // namespace
