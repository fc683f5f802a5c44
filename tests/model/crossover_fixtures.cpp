/*
 * Parses two text files of reference filters and holds the DSP model's results against them. The
 * crossover reader checks tags, counts and curve lengths and throws std::runtime_error on a
 * mismatch, so the comparisons can index the curves without bounds checks of their own. The
 * crossover check sets the cases one after another on a single speaker of the DspModel singleton
 * and reads its stored results back, so that speaker is left with the last case's filter. The
 * biquad check needs no speaker and calls the design function directly.
 */
#include "crossover_fixtures.h"

#include "model/crossover_response.h"
#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

using namespace vndsp::model;

namespace curvetest {

namespace {

constexpr double ToleranceDb = 1e-6;
constexpr double FloorDb = -200.0;

// The words of a line after its tag; numbers as Python's "%g" writes them,
// "nan" and "-inf" included.
std::vector<double> numbersAfter(const std::string &line, const std::string &tag)
{
    // The space is part of the comparison, so the tag "lin" does not accept a line that starts
    // with "linear". A line shorter than the tag also fails here, which keeps the substr below
    // within the string.
    if (line.compare(0, tag.size() + 1, tag + " ") != 0)
        throw std::runtime_error("expected a '" + tag + "' line, got: " + line.substr(0, 40));
    std::istringstream words(line.substr(tag.size() + 1));
    std::vector<double> out;
    std::string word;
    while (words >> word) {
        char *end = nullptr;
        // strtod reads "nan" and "-inf", which stream extraction into a double does not. It stops
        // at the first character it cannot use, so a word like "1.5x" leaves end on the "x" and is
        // refused.
        out.push_back(std::strtod(word.c_str(), &end));
        if (*end != '\0')
            throw std::runtime_error("bad number in fixture: " + word);
    }
    return out;
}

std::string nextLine(std::ifstream &in)
{
    std::string line;
    if (!std::getline(in, line))
        throw std::runtime_error("crossover fixture ends early");
    return line;
}

// The kept points of one stored curve against the reference.
::testing::AssertionResult matches(const EqualizerBins &curve, const std::vector<int> &indexes,
                                   const std::vector<double> &reference)
{
    for (size_t k = 0; k < indexes.size(); ++k) {
        const double expected = reference[k];
        const double got = curve[static_cast<size_t>(indexes[k])];
        // Written as a negated <= so that a NaN from the model fails. A NaN reference, or one at
        // or below the floor such as -250 dB, makes the first test false, and the point is skipped
        // whatever the model holds there.
        if (expected > FloorDb && !(std::fabs(got - expected) <= ToleranceDb))
            return ::testing::AssertionFailure()
                   << "grid point " << indexes[k] << ": " << got << " dB, scipy " << expected << " dB";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult cornerMatches(double got, double expected)
{
    // A NaN reference marks a corner that the type lacks, and it passes through the negated
    // comparison. A NaN from the model against a reference above the floor fails.
    if (!(expected > FloorDb) || std::fabs(got - expected) <= ToleranceDb)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " dB, scipy " << expected << " dB";
}

} // namespace

CrossoverFile readCrossoverCases(const std::string &dir)
{
    std::ifstream in(dir + "/crossover.txt");
    if (!in)
        throw std::runtime_error("cannot open " + dir + "/crossover.txt");
    const std::vector<double> stride = numbersAfter(nextLine(in), "stride");
    // A stride below 1 would truncate to 0 and make the modulo in the loop below divide by zero.
    if (stride.size() != 1 || stride[0] < 1)
        throw std::runtime_error("bad stride line");
    CrossoverFile file;
    for (int i = 0; i < GridSize; ++i) {
        // The last grid point is kept even when the stride misses it: with 512 points and a stride
        // of 16 the indexes are 0, 16, ... 496 and then 511, 33 in all.
        if (i % static_cast<int>(stride[0]) == 0 || i == GridSize - 1)
            file.indexes.push_back(i);
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const std::vector<double> head = numbersAfter(line, "case");
        const std::vector<double> corners = numbersAfter(nextLine(in), "corners");
        CrossoverCase c;
        if (head.size() != 6 || corners.size() != 2)
            throw std::runtime_error("bad case: " + line);
        c.type = static_cast<int>(head[0]);
        c.design = static_cast<int>(head[1]);
        c.loP = static_cast<int>(head[2]);
        c.hiP = static_cast<int>(head[3]);
        c.loPSlope = static_cast<int>(head[4]);
        c.hiPSlope = static_cast<int>(head[5]);
        c.loGain = corners[0];
        c.hiGain = corners[1];
        c.log = numbersAfter(nextLine(in), "log");
        c.linear = numbersAfter(nextLine(in), "lin");
        // matches() walks the indexes and reads the reference at the same position, so both curves
        // must have exactly one value per kept index.
        if (c.log.size() != file.indexes.size() || c.linear.size() != file.indexes.size())
            throw std::runtime_error("curve of the wrong length: " + line);
        file.cases.push_back(std::move(c));
    }
    return file;
}

std::vector<BiquadCase> readBiquadCases(const std::string &dir)
{
    std::ifstream in(dir + "/rbj_biquads.txt");
    if (!in)
        throw std::runtime_error("cannot open " + dir + "/rbj_biquads.txt");
    std::vector<BiquadCase> out;
    BiquadCase c;
    while (in >> c.type >> c.loP >> c.hiP) {
        for (float &v : c.coefficients) {
            std::string word;
            in >> word;
            // Parsed straight to single precision, because checkRbjBiquads compares the
            // coefficients for exact equality.
            v = std::strtof(word.c_str(), nullptr);
        }
        out.push_back(c);
    }
    return out;
}

void checkCrossoverCurves(const std::string &dir)
{
    const CrossoverFile file = readCrossoverCases(dir);
    ASSERT_FALSE(file.cases.empty());
    DspModel *model = DspModel::instance();
    SpeakerModel *speaker = model->speaker(DspModel::CenterMidrange, 0);
    ASSERT_EQ(speaker->equalizer()->listMode(), EqualizerPointListModel::SpeakerList);
    for (const CrossoverCase &c : file.cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " design " << c.design << " lo " << c.loP
                                        << "/" << c.loPSlope << " hi " << c.hiP << "/" << c.hiPSlope);
        speaker->setFilter(static_cast<SpeakerModel::FilterType>(c.type),
                           static_cast<SpeakerModel::FilterDesign>(c.design), c.loP, c.hiP, c.loPSlope,
                           c.hiPSlope);
        // If the speaker held another slope than the one asked for, the curves below would belong
        // to a different filter. ASSERT returns from the function, so the remaining cases are not
        // run either.
        ASSERT_EQ(speaker->loPSlope(), c.loPSlope);
        ASSERT_EQ(speaker->hiPSlope(), c.hiPSlope);
        model->requestCrossover(speaker, true, 1, false);

        if (speaker->crossoverUsesBiquads()) {
            EXPECT_TRUE(matches(speaker->crossoverFilterDatapoints(), file.indexes, c.log));
            // With the crossover played as biquads, the linear curve must be all zeros, which is 0
            // dB throughout; otherwise the filter would be counted twice.
            EXPECT_EQ(speaker->crossoverFilterBins(), EqualizerBins{});
            const Biquad b = speaker->iirBiquad();
            const Biquad expected = EqualizerFilterModel::rbjBiquad(speaker->filterType(), c.loP, c.hiP);
            EXPECT_TRUE(b.b0 == expected.b0 && b.a1 == expected.a1 && b.a2 == expected.a2);
        } else {
            EXPECT_TRUE(matches(speaker->crossoverFilterBins(), file.indexes, c.linear));
            // Drawn as the device plays the curve: its bins, read between.
            EXPECT_EQ(speaker->crossoverFilterDatapoints(),
                      EqualizerPointListModel::playedFromBins(speaker->crossoverFilterBins()));
            // The opposite case: the curve carries the crossover, so the speaker's biquad must
            // hold nothing but zeros.
            const Biquad b = speaker->iirBiquad();
            EXPECT_TRUE(b.b0 == 0 && b.b1 == 0 && b.b2 == 0 && b.a1 == 0 && b.a2 == 0);
        }
        // A band pass is neither type, so it goes through both this corner check and the next.
        if (c.type != SpeakerModel::HighPass) {
            EXPECT_TRUE(cornerMatches(speaker->loPAttenuation(), c.loGain)) << "low-pass corner";
        }
        if (c.type != SpeakerModel::LowPass) {
            EXPECT_TRUE(cornerMatches(speaker->hiPAttenuation(), c.hiGain)) << "high-pass corner";
        }
    }
}

void checkRbjBiquads(const std::string &dir)
{
    const std::vector<BiquadCase> cases = readBiquadCases(dir);
    ASSERT_FALSE(cases.empty());
    for (const BiquadCase &c : cases) {
        const Biquad b =
            EqualizerFilterModel::rbjBiquad(static_cast<SpeakerModel::FilterType>(c.type), c.loP, c.hiP);
        const std::array<float, 5> got{b.b0, b.b1, b.b2, b.a1, b.a2};
        EXPECT_EQ(got, c.coefficients) << "type " << c.type << " lo " << c.loP << " hi " << c.hiP;
    }
}

} // namespace curvetest
