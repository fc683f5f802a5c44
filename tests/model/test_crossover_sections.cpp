// Below the corner where a crossover goes to the device as sections, the
// device plays the crossover the page names and draws: the block's sections
// are the named design at the slope's order, one section for every two
// orders and a first-order one for an odd order, they fall off at the slope
// the field says, and the curve drawn is what they play.

#include "converter_fixture.h"
#include "model_test.h"

#include "model/crossover_response.h"
#include "model/dsp_converter.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>

using namespace vndsp::model;
using S = DspModel;
using F = SpeakerModel;

namespace {

constexpr double Fs = 48000.0;
constexpr int Output = 3;

// What the sections of a channel play at a frequency, in dB, evaluated in
// double from the single-precision coefficients the block holds.
double sectionsDb(const VnpDspChannel &ch, int first, int count, double hz)
{
    const std::complex<double> zInverse = std::polar(1.0, -2 * std::numbers::pi * hz / Fs);
    std::complex<double> h = 1;
    for (int k = first; k < first + count; ++k) {
        const std::complex<double> b =
            double(ch.biquadB[k][0]) +
            zInverse * (double(ch.biquadB[k][1]) + zInverse * double(ch.biquadB[k][2]));
        const std::complex<double> a =
            1.0 + zInverse * (double(ch.biquadA[k][0]) + zInverse * double(ch.biquadA[k][1]));
        h *= b / a;
    }
    return 20 * std::log10(std::abs(h));
}

class CrossoverSectionsTest : public convtest::ConverterModelTest
{
protected:
    void SetUp() override
    {
        ConverterModelTest::SetUp();
        ASSERT_TRUE(model->mapSpeaker(S::FrontLeftMidrange, Output, true));
        speaker = model->speaker(S::FrontLeftMidrange, 0);
    }

    // Sets the crossover, lets the generator draw it and writes the block.
    const VnpDspChannel &play(F::FilterType type, F::FilterDesign design, int loP, int hiP, int loSlope,
                              int hiSlope)
    {
        speaker->setFilter(type, design, loP, hiP, loSlope, hiSlope);
        EXPECT_TRUE(settle());
        DspWriteRequest out;
        converter->allFromModel(out, false);
        return block->channels[Output][0];
    }

    // The drawn curve at a frequency of the logarithmic grid.
    double drawnDb(int index) const { return speaker->crossoverFilterDatapoints()[index]; }
    double gridHz(int index) const { return model->grids().logHz[index]; }

    SpeakerModel *speaker = nullptr;
};

const char *designName(F::FilterDesign design)
{
    switch (design) {
    case F::Butterworth:
        return "Butterworth";
    case F::Chebyshev:
        return "Chebyshev";
    case F::Bessel:
        return "Bessel";
    case F::L_R:
        return "Linkwitz-Riley";
    case F::RBJ:
        return "Biquad";
    }
    return "?";
}

} // namespace

// Every slope of the field at 300 Hz, low and high pass, every design: the
// section count is the order's, the sections fall off at the field's slope
// (between 8 and 16 times the corner, the mirror for a high pass) and the
// drawn curve is within 1 dB of what they play from the corner to 16 times
// it. Butterworth and Linkwitz-Riley reach their asymptote there; Bessel
// (normalised for its delay) and Chebyshev are held to the curve only.
TEST_F(CrossoverSectionsTest, BelowTheSectionCornerTheDevicePlaysTheNamedDesignAtTheFieldsSlope)
{
    constexpr int Corner = 300;
    std::ostringstream table;
    for (const F::FilterDesign design : {F::Butterworth, F::L_R, F::Bessel, F::Chebyshev, F::RBJ}) {
        for (const F::FilterType type : {F::LowPass, F::HighPass}) {
            for (int slope = 6; slope <= 48; slope += 6) {
                SCOPED_TRACE(std::string(designName(design)) + (type == F::LowPass ? " low" : " high") +
                             " pass " + std::to_string(slope) + " dB/oct");
                const VnpDspChannel &ch = type == F::LowPass ? play(type, design, Corner, 20, slope, 12)
                                                             : play(type, design, 20000, Corner, 12, slope);
                ASSERT_TRUE(speaker->crossoverUsesBiquads());
                const int sections = (slope / 6 + 1) / 2;
                EXPECT_EQ(speaker->filterBiquadCount(), sections);
                ASSERT_EQ(ch.biquadCount, sections);

                const double near = type == F::LowPass ? 8.0 * Corner : Corner / 8.0;
                const double far = type == F::LowPass ? 16.0 * Corner : Corner / 16.0;
                const double played = sectionsDb(ch, 0, sections, near) - sectionsDb(ch, 0, sections, far);
                table << designName(design) << (type == F::LowPass ? " LP " : " HP ") << slope << ": "
                      << played << "\n";
                if (design == F::Butterworth || design == F::L_R || design == F::RBJ) {
                    // The bilinear transform steepens a low pass towards
                    // Nyquist: over the octave from 2.4 to 4.8 kHz its
                    // frequency axis is stretched by this much.
                    const double stretch = type == F::LowPass
                                               ? std::log2(std::tan(std::numbers::pi * far / Fs) /
                                                           std::tan(std::numbers::pi * near / Fs))
                                               : 1.0;
                    EXPECT_NEAR(played, slope * stretch, 0.5);
                    if (slope <= 36 || type == F::HighPass) {
                        EXPECT_NEAR(played, slope, 1.5);
                    }
                }

                // The drawn curve, corner to 16 times it (or down to a
                // sixteenth for a high pass), is what the sections play.
                for (int i = 0; i < GridSize; ++i) {
                    const double hz = gridHz(i);
                    if (hz < std::min<double>(Corner, far) || hz > std::max<double>(Corner, far))
                        continue;
                    EXPECT_NEAR(drawnDb(i), sectionsDb(ch, 0, sections, hz), 1.0) << hz << " Hz";
                }
            }
        }
    }
    RecordProperty("slopes", table.str());
}

// A band pass below the section corner plays both sides as sections, each
// its design at its order, and the curve drawn is what they play; a low
// pass above the corner goes as the curve, with no sections.
TEST_F(CrossoverSectionsTest, BandPassPlaysBothSidesAndHigherCornersGoAsTheCurve)
{
    const VnpDspChannel &band = play(F::BandPass, F::Butterworth, 2000, 100, 18, 30);
    ASSERT_EQ(band.biquadCount, 3 + 2);
    EXPECT_EQ(speaker->filterBiquadCount(), 5);
    for (int i = 0; i < GridSize; ++i) {
        const double hz = gridHz(i);
        if (hz >= 50 && hz <= 8000) {
            EXPECT_NEAR(drawnDb(i), sectionsDb(band, 0, 5, hz), 1.0) << hz << " Hz";
        }
    }

    const VnpDspChannel &curve = play(F::LowPass, F::Butterworth, 800, 20, 24, 12);
    EXPECT_FALSE(speaker->crossoverUsesBiquads());
    EXPECT_EQ(speaker->filterBiquadCount(), 0);
    EXPECT_EQ(curve.biquadCount, 0);
}
