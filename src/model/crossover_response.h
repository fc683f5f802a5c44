#pragma once

#include "model/abstract_model.h"
#include "model/model_types.h"
#include "model/speaker_model.h"

#include <vector>

namespace vndsp::model {

class EqualizerFilterModelPrivate;

// Turns a speaker's crossover settings (filter type, design, corners and
// slopes) into what the screens and the device need: the crossover's
// magnitude curve on the logarithmic grid, the same curve on the linear grid
// (part of the speaker's total), the gains at the two corners and, where the
// device realises the crossover as IIR sections, the coefficients of that
// biquad.
//
// The designs are the classic analog prototypes (Butterworth, Chebyshev I
// with 0.7 dB ripple, Bessel normalised for unit group delay) taken to 48 kHz
// by the bilinear transform with the corner pre-warped, the low- and
// high-pass biquads of the RBJ audio EQ cookbook (one for every two orders,
// a first-order Butterworth for an odd one), and Linkwitz-Riley as two
// Butterworths whose orders add up to the order (the squared Butterworth of
// half the order when it is even). Only magnitudes are ever needed.
//
// One instance lives inside the curve generator and runs under its compute
// lock, on the generator thread or on a synchronous caller.
class EqualizerFilterModel : public AbstractModel
{
    Q_OBJECT

public:
    explicit EqualizerFilterModel(QObject *parent = nullptr);
    ~EqualizerFilterModel() override;

    // Computes and stores the speaker's crossover curves, corner gains
    // (always when the current speaker's corners are due, else when corners
    // is set) and device biquad, by the speaker's list mode.
    void computeCrossover(SpeakerModel *speaker, bool corners, bool notify);
    // The current speaker's corner gains are recomputed at its next
    // crossover computation. Any thread may call it.
    void markCornersDue();

    // Design order for a slope in dB per octave: slope / 6 for multiples of
    // 6 up to 48, else 2; kept within 1 .. 8.
    static int orderForSlope(int slope);
    // Device sections one side of a crossover takes at a slope: one for
    // every two orders and one for an odd order, whatever the design.
    static int sectionsForSlope(int slope);
    // The crossover as the device plays it where it takes it as sections
    // (none where the curve carries it): the named design at the order of
    // each slope as cascaded sections (high pass, then low pass), each
    // normalised by a0 and narrowed to single precision. The curves drawn
    // are these sections' response.
    static std::vector<Biquad> crossoverSections(const SpeakerModel::CrossoverSettings &settings);
    // The single device biquad (Q 1/sqrt 2 at the corners held to 20 ..
    // 23999 Hz, any design), normalised by a0 and narrowed to single
    // precision; finite for every corner.
    static Biquad rbjBiquad(SpeakerModel::FilterType type, int loP, int hiP);

private:
    EqualizerFilterModelPrivate *d() const;
};

} // namespace vndsp::model
