#pragma once

#include "model/abstract_model.h"
#include "model/model_types.h"

#include <QPointer>

#include <memory>

namespace vndsp::model {

class EqualizerPointListModel;
class EqualizerPointModelPrivate;
struct PointCurves;

// One point of a point list. Points are owned by their list through shared
// handles; they never have a QObject parent.
class AbstractPointModel : public AbstractModel, public std::enable_shared_from_this<AbstractPointModel>
{
    Q_OBJECT

public:
    // Computes the point's curves.
    virtual void computeResponse() = 0;
    // The point's response in dB at an index of the logarithmic grid.
    virtual double responseAt(int index) const = 0;

protected:
    using AbstractModel::AbstractModel;
};

// A parametric equalizer point: a biquad of the audio EQ cookbook family with
// separate qualities below (qLeft) and at or above (qRight) its frequency.
class EqualizerPointModel : public AbstractPointModel
{
    Q_OBJECT
    Q_PROPERTY(double frequency READ frequency WRITE setFrequency NOTIFY frequencyChanged)
    Q_PROPERTY(double magnitude READ magnitude WRITE setMagnitude NOTIFY magnitudeChanged)
    Q_PROPERTY(double qLeft READ qLeft WRITE setQLeft NOTIFY qLeftChanged)
    Q_PROPERTY(double qRight READ qRight WRITE setQRight NOTIFY qRightChanged)
    Q_PROPERTY(
        bool qLeftRightMirror READ qLeftRightMirror WRITE setQLeftRightMirror NOTIFY qLeftRightMirrorChanged)

public:
    enum PointType : int {
        Peaking = 0,
        AllPass1 = 1,
        AllPass2 = 2,
        LowShelf = 3,
        HighShelf = 4,
        HighPass = 5,
        LowPass = 6,
    };
    Q_ENUM(PointType)

    // The smallest quality a point keeps (the editors' minimum): a quality
    // of 0 or below has no filter, only NaN coefficients.
    static constexpr double MinQ = 0.05;
    // What a point holds, whichever door its values come through: within
    // these every section a point makes keeps its poles inside the unit
    // circle once narrowed to the device's single precision (near 0 Hz, at
    // Nyquist and at high qualities they reach it).
    static constexpr double MaxQ = 14.0;
    static constexpr double MinFrequencyHz = 10.0;
    static constexpr double MaxFrequencyHz = 22000.0;
    static constexpr double MinMagnitudeDb = -48.0;
    static constexpr double MaxMagnitudeDb = 48.0;
    static double boundedFrequency(double frequency);
    static double boundedMagnitude(double magnitude);
    static double boundedQ(double q);

    // Values are held to the bounds above; a quality that is not a number
    // is stored as MinQ.
    EqualizerPointModel(EqualizerPointListModel *list, double frequency, double magnitude, double qLeft,
                        double qRight, PointType type, QObject *parent = nullptr);
    ~EqualizerPointModel() override;

    double frequency() const;
    double magnitude() const;
    double qLeft() const;
    double qRight() const;
    bool qLeftRightMirror() const;
    PointType pointType() const;
    // The coefficients of the qLeft set, written by computeResponse.
    Biquad biquad() const;

    // Values that are not finite are ignored: they would reach the device as
    // NaN coefficients. Others are held to the bounds above.
    void setFrequency(double frequency);
    void setMagnitude(double magnitude);
    void setQLeft(double q);
    void setQRight(double q);
    void setQLeftRightMirror(bool mirror);

    void computeResponse() override;
    // Whether the curves were computed; until then every curve value is 0 dB.
    bool hasResponse() const;

    // The values a point's curves are computed from. Equal only when every
    // value is the same bit for bit.
    struct CurveInputs
    {
        PointType type;
        double frequency;
        double magnitude;
        double qLeft;
        double qRight;
        bool operator==(const CurveInputs &other) const;
    };
    // A point's biquad and curves computed apart from the point. Points
    // with the same values share one set of curves.
    struct PreparedCurves
    {
        CurveInputs inputs;
        std::shared_ptr<const PointCurves> curves;
    };
    CurveInputs curveInputs() const;
    // Computes what computeResponse would store for a point with these
    // values, or takes the curves of a point that has the same values;
    // touches no point, so any thread may run it.
    static PreparedCurves prepareCurves(const CurveInputs &inputs);
    // The biquad of prepared curves.
    static Biquad preparedBiquad(const PreparedCurves &prepared);
    // Takes the prepared curves over when they were computed from the
    // point's present values, as computeResponse would have stored them.
    // Otherwise returns false and nothing changes. Runs where
    // computeResponse would.
    bool adoptCurves(PreparedCurves &prepared);
    // What the store of shared point curves, keyed by the points' values,
    // holds: its blocks, the curves of its blocks lent out (each shared by
    // every point with the same values) and kept for reuse, and the curves
    // made one by one beyond the blocks that are still alive. For memory
    // probes.
    struct SharedCurveFigures
    {
        size_t blocks = 0;
        size_t lent = 0;
        size_t kept = 0;
        size_t beyondBlocks = 0;
    };
    static SharedCurveFigures sharedCurveFigures();
    double responseAt(int index) const override;
    double binsResponseAt(int index) const;
    // The curves in place, null until they are computed: for whoever holds
    // the curve generator's compute lock, under which alone they change.
    const EqualizerBins *responseCurve() const;
    const EqualizerBins *binsResponseCurve() const;
    EqualizerBins response() const;
    EqualizerBins binsResponse() const;

    // The point's twin on the EQ-link partner's list; edits reach it too.
    EqualizerPointHandle pairedPoint() const;
    void setPairedPoint(const EqualizerPointHandle &point);

    // Whether the point is realised as a device biquad instead of being part
    // of the device curve, in the given list mode.
    bool isBiquad(int listMode) const;

    // Asks for this point's curves, then for the owning list's curves and
    // the owner's total; synchronous requests are computed before returning.
    void requestUpdate(bool synchronous, bool notify);

signals:
    void pointTypeChanged(vndsp::model::EqualizerPointModel::PointType pointType);
    void frequencyChanged(double frequency);
    void magnitudeChanged(double magnitude);
    void qLeftChanged(double qLeft);
    void qRightChanged(double qRight);
    void qLeftRightMirrorChanged(bool qLeftRightMirror);

private:
    EqualizerPointModelPrivate *d() const;
    void afterChange(void (EqualizerPointModel::*setter)(double), double value);
};

} // namespace vndsp::model
