#pragma once

// Helpers the two tune-file readers share.

#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/model_types.h"

#include <QString>

#include <map>

namespace vndsp::model {

class EqualizerPointListModel;
class SpeakerModel;

// Adds a peaking point read from a file; empty when the list is full. Its
// curves, the list's own curves and its owner's total are requested once per
// list (requestFileListCurves) instead of once per point, which a full tune
// would otherwise queue and compute 8000 times over.
EqualizerPointHandle addFilePoint(EqualizerPointListModel *list, double frequency, double magnitude,
                                  double qLeft, double qRight);
// Lists each of a point's four values (frequency, magnitude, qualities) that
// the point holds other than read, as held to its bound, named "element key".
void listHeldPointValues(qint64 line, const QString &element, const QLatin1StringView (&keys)[4],
                         const double (&read)[4], const EqualizerPointHandle &point);
// Why a list refused a point: it is full, or the channel has no section
// free for a point that goes as one.
QString refusedPointReason(const EqualizerPointListModel *list);
// Why a speaker did not take a crossover value: it would leave points off
// the device.
QString refusedCrossoverReason(const SpeakerModel *speaker);
// Empties a list about to be read, announcing each removed point, but without
// the synchronous curve requests of its reset: those would wait behind every
// point curve already queued, and the list's curves are requested again once
// its points are read.
void emptyFileList(EqualizerPointListModel *list);
// Requested for every list read, an empty one too (its curves become 0 dB):
// the list's request computes the curves of its new points first.
void requestFileListCurves(EqualizerPointListModel *list);

// Ties a left/right pair's crossovers when both members were read as linked
// and unties it otherwise; only pairs whose lower member was read, from that
// member's side.
void applyCrossoverLinks(const std::map<DspModel::SpeakerType, bool> &links, int profile);

// Ties the speaker's equalizer to its partner's, without copying or pairing
// points: both lists are read from the file as they stand.
void linkEqualizers(SpeakerModel *speaker, int profile);

// Once every list of the profile is read: each equalizer link becomes one
// list (its points paired twin by twin), or, where the two sides hold
// different points, is undone on both and listed.
void joinEqualizerLinks(int profile);

// Takes the closest and furthest listening distances read in the file's unit
// system (0 metric, 1 imperial) over into the profile's own system, which
// stays, and derives the distances from the delays already read.
void applyFileDistances(int profile, double closest, double furthest, int fileUnits);

// Notes why the tune cannot be taken (only the first reason of a load is
// kept) and returns code, the load's result.
int refuseTune(const QString &reason, int code);
// Forgets what an earlier load refused or passed over; DspModel::load calls
// it first.
void clearTuneReadFault();

// Notes one thing the tune being read passes over (see TunePassedOver).
void passOver(qint64 line, const QString &element, const QString &value, const QString &reason);
// Whether what is passed over next still goes into the list; past it only
// the count grows, so a reader of many values need not build their texts.
bool passOverListed();
// Whether the load on this thread has passed anything over so far.
bool passedOverAnything();

// The ranges of the values a tune carries, as the device holds them: a value
// outside is passed over rather than clamped on its way to the device.
struct ValueRange
{
    double low;
    double high;
    // Whether low itself lies outside.
    bool aboveLow = false;
    bool holds(double value) const { return (aboveLow ? value > low : value >= low) && value <= high; }
    // "-118.5 to 9.5", for the reason given.
    QString text() const;
};
// Gains travel as 16-bit codes, 512 a dB, counted from a 0 dB code that
// depends on the model's version; the written form's rounding (half a
// hundredth) is taken as the code it was written from.
ValueRange gainRange();
// Delays travel as 16-bit microseconds.
inline constexpr ValueRange DelayRangeMs{0.0, 65.535};
// A limiter threshold above full scale is full scale.
inline constexpr ValueRange LimitRangeDbfs{-1.0e300, 0.005};
// Crossover corners travel as 16-bit Hz; slopes are what the filter designs.
inline constexpr ValueRange CornerRangeHz{0.0, 65535.0};
inline constexpr ValueRange SlopeRange{6.0, 48.0};
// A point's frequency lies above 0 and at most at half the sample rate; its
// magnitude and qualities travel as half-precision numbers, and a quality
// below the point's least is none the point could keep.
inline constexpr ValueRange PointFrequencyRangeHz{0.0, 24000.0, true};
inline constexpr ValueRange HalfRange{-65504.0, 65504.0};
inline constexpr ValueRange QualityRange{EqualizerPointModel::MinQ, HalfRange.high};
// What an input's gain can be set to.
inline constexpr ValueRange InputGainRangeDb{DspModel::MinInputGainDb, DspModel::MaxInputGainDb};
// Upmix rates travel as single-precision numbers.
inline constexpr ValueRange FloatRange{-3.4028234663852886e38, 3.4028234663852886e38};
// Whether a file's output channel is one the device (offline: the tune's
// product) has, and the reason given for one it lacks.
bool outputOfDevice(int channel);
QString noSuchOutput();
// Listening distances in centimetres or inches (the file's unit), as far as
// the device holds them.
ValueRange distanceRange(int units);

} // namespace vndsp::model
