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

#include <fstream>
#include <iostream>
#include <sstream>

using namespace vndsp::model;
using P = EqualizerPointModel;
using F = SpeakerModel;

namespace {

using scipypeer::Python;
using scipypeer::scipyPresent;

struct PointSpec
{
    double hz;
    double db;
    double qLeft;
    double qRight;
    P::PointType type;
};

struct CrossoverSpec
{
    F::FilterType type = F::NoFilter;
    F::FilterDesign design = F::Butterworth;
    int loP = -1;
    int hiP = -1;
    int slope = 24;
};

struct Case
{
    std::string name;
    bool deviceBiquads;
    std::vector<PointSpec> points;
    CrossoverSpec crossover;
    // Filled by the run.
    playedtest::Played played;
    EqualizerBins drawn{};
};

std::vector<Case> cases()
{
    std::vector<Case> out;
    const double frequencies[] = {0, 10, 20, 100, 200, 499, 500, 1500, 5000, 20000, 24000};
    const double levels[] = {-24, -6, 6, 12};
    const std::pair<double, double> qualities[] = {{0.05, 0.05}, {1, 1}, {14, 14}, {0.5, 4}, {14, 0.05}};
    for (const bool biquads : {false, true}) {
        for (const P::PointType type : {P::Peaking, P::LowShelf, P::HighShelf, P::AllPass2, P::AllPass1}) {
            const bool allPass = type == P::AllPass1 || type == P::AllPass2;
            for (const double hz : frequencies) {
                for (const double db : levels) {
                    for (const auto &[qLeft, qRight] : qualities) {
                        if (allPass && (db != 6 || qLeft != qRight))
                            continue;
                        std::ostringstream name;
                        name << (biquads ? "biquad/" : "curve/") << type << "/" << hz << "Hz/" << db << "dB/Q"
                             << qLeft << "-" << qRight;
                        out.push_back({name.str(), biquads, {{hz, db, qLeft, qRight, type}}, {}, {}, {}});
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
                           {},
                           {},
                           {}});
        for (int design = F::Butterworth; design <= F::RBJ; ++design) {
            for (int slope = 6; slope <= 48; slope += 6) {
                for (const auto &[type, lo, hi] :
                     {std::tuple{F::LowPass, 300, -1}, std::tuple{F::HighPass, -1, 2000},
                      std::tuple{F::BandPass, 3000, 80}}) {
                    std::ostringstream name;
                    name << (biquads ? "biquad" : "curve") << "/crossover/" << type << "/" << design << "/"
                         << slope;
                    out.push_back(
                        {name.str(), biquads, {}, {type, F::FilterDesign(design), lo, hi, slope}, {}, {}});
                }
            }
        }
        out.push_back({std::string(biquads ? "biquad" : "curve") + "/crossover-and-points",
                       biquads,
                       {{100, 6, 1, 1, P::Peaking}, {1500, 6, 1, 1, P::Peaking}},
                       {F::LowPass, F::Butterworth, 300, -1, 24},
                       {},
                       {}});
    }
    return out;
}

class PlayedResponsePeerTest : public playedtest::PlayedTest
{
protected:
    void SetUp() override
    {
        if (!scipyPresent())
            GTEST_SKIP() << "Debian's python3 with scipy is not installed";
        PlayedTest::SetUp();
    }

    void run(Case &c)
    {
        SpeakerModel *s = speaker(c.deviceBiquads);
        const CrossoverSpec &x = c.crossover;
        s->setFilter(x.type, x.design, x.loP, x.hiP, x.slope, x.slope);
        for (const PointSpec &p : c.points)
            ASSERT_FALSE(s->addEqualizerPoint(p.hz, p.db, p.qLeft, p.qRight, p.type).expired()) << c.name;
        writeAll();
        c.played = played();
        // A device-biquad channel plays its sections; its curve is not the list's.
        if (c.deviceBiquads)
            c.played.bins = {};
        c.drawn = playedtest::drawn(s);
    }

    QTemporaryDir dir;
};

TEST_F(PlayedResponsePeerTest, DrawnCurveIsWhatTheDevicePlays)
{
    ASSERT_TRUE(dir.isValid());
    std::vector<Case> all = cases();
    for (Case &c : all)
        run(c);

    const DspModel::Grids &grids = model->grids();
    std::vector<int> indexes;
    const std::string in = dir.filePath("cases.txt").toStdString();
    const std::string out = dir.filePath("played.txt").toStdString();
    {
        std::ofstream file(in);
        file.precision(17);
        file << "freqs";
        for (int i = 0; i < GridSize; ++i) {
            if (grids.logHz[i] >= 20 && grids.logHz[i] <= 20000) {
                indexes.push_back(i);
                file << ' ' << grids.logHz[i];
            }
        }
        file << '\n';
        for (size_t k = 0; k < all.size(); ++k) {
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
    ASSERT_TRUE(script.waitForFinished(300000));
    ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();

    std::ifstream result(out);
    std::string word;
    size_t read = 0;
    double worst = 0;
    std::string worstCase;
    while (result >> word) {
        ASSERT_EQ(word, "case");
        size_t k = 0;
        result >> k >> word;
        ASSERT_EQ(word, "db");
        ASSERT_LT(k, all.size());
        const Case &c = all[k];
        for (const int i : indexes) {
            double played = 0;
            result >> played;
            // Far below the plot a steep crossover's stop band is left out:
            // there single precision alone moves the level by decibels.
            if (c.crossover.type != F::NoFilter && played < -60)
                continue;
            const double difference = std::fabs(c.drawn[i] - played);
            if (difference > worst) {
                worst = difference;
                worstCase = c.name + " at " + std::to_string(grids.logHz[i]) + " Hz";
            }
            EXPECT_LE(difference, 0.5) << c.name << " at " << grids.logHz[i] << " Hz: drawn " << c.drawn[i]
                                       << " dB, played " << played << " dB";
        }
        ++read;
    }
    EXPECT_EQ(read, all.size());
    std::cout << all.size() << " cases; largest drawn-vs-played difference " << worst << " dB (" << worstCase
              << ")\n";
}

} // namespace
