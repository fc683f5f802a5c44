#pragma once

#include "base/lockable.h"
#include "model/abstract_model.h"
#include "model/equalizer_bins_model.h"
#include "model/equalizer_point_model.h"
#include "model/model_types.h"

#include <QString>

#include <list>
#include <vector>

namespace vndsp::model {

class AbstractPointListModelPrivate;
class EqualizerPointListModelPrivate;

// Base of the point lists: a sequence of shared point handles guarded by the
// list's own mutex. The mutex is held only around each access to the sequence
// (or to a curve), never while a signal is emitted, maxPoints is asked or
// another model is called, because the generator thread takes it too.
class AbstractPointListModel : public AbstractModel, protected std::list<SharedPoint>, public Lockable
{
    Q_OBJECT

public:
    ~AbstractPointListModel() override;

    virtual void reset(bool notify);
    virtual unsigned count() const;
    // Appends the point unless the list already holds maxPoints points; a
    // refused point is dropped.
    virtual bool addPoint(const SharedPoint &point, bool notify);
    virtual void removePoint(const PointHandle &point, bool notify);
    virtual void clear(bool notify);
    // The point at a position in list order; empty past the end.
    virtual PointHandle at(unsigned index) const;
    virtual QString listTag() const = 0;
    virtual QString itemTag() const = 0;
    virtual unsigned maxPoints() const = 0;

    bool isModified() const override;
    void setModified(bool modified) override;

    // The points in list order, taken under the list mutex: owners iterate
    // this snapshot rather than the live sequence, which the generator thread
    // may be sorting.
    std::vector<SharedPoint> points() const;

signals:
    void pointAdded(vndsp::model::AbstractPointModel *eqpoint);
    void pointRemoved(vndsp::model::AbstractPointModel *eqpoint);
    void loaded();

protected:
    AbstractPointListModel(std::unique_ptr<AbstractPointListModelPrivate> d, QObject *parent);

private:
    void removeShared(const SharedPoint &point, bool notify);
};

// A channel or master equalizer: its point limit, its owner (a speaker or a
// master) and the list curve that joins the responses of its points.
class EqualizerPointListModel : public AbstractPointListModel
{
    Q_OBJECT
    Q_PROPERTY(vndsp::model::EqualizerBins datapoints READ datapoints NOTIFY datapointsChanged)

public:
    enum ListMode : int {
        MasterList = 0,
        // A speaker list whose points form the device curve, except the low
        // ones, which go to the device as biquads.
        SpeakerList = 1,
        // A speaker list whose points all go to the device as biquads.
        DeviceBiquadList = 2,
    };
    enum Grid : int { LogGrid, LinearGrid };
    // Biquad sections a channel of the device has at a data version,
    // shared by the crossover and the points that go as sections.
    static int deviceSections(int version);
    // A curve on the linear grid as the device plays it, at the frequencies
    // of the logarithmic grid: held to the device curve's range and read
    // between its bins (linear in dB).
    static EqualizerBins playedFromBins(const EqualizerBins &bins);

    explicit EqualizerPointListModel(QObject *parent = nullptr);
    ~EqualizerPointListModel() override;

    int listMode() const;
    void setListMode(int mode);
    AbstractModel *owner() const;
    void setOwner(AbstractModel *owner);

    // Only equalizer points belong in an equalizer list, and a point that
    // would go to the device as a section only while the owner's channel
    // has a section free for it.
    bool addPoint(const SharedPoint &point, bool notify) override;
    // Whether one more point could go to the device as a section.
    bool hasFreeSection() const;
    // Sections the points may take on the owner's channel: the version's
    // sections less the crossover's.
    int sectionBudget() const;
    // Sections the points take on the owner's channel now.
    int sectionPoints() const;
    // Whether the list would take every one of these points in place of its
    // own, beside the owner's crossover as it stands; when not, why (named
    // after the owner) goes to why.
    bool takesWhole(const std::vector<SharedPoint> &points, QString *why = nullptr) const;
    // Creates and adds a point and, when it was added, computes its curves,
    // the list curves and the owner's total before returning.
    EqualizerPointHandle addPoint(double frequency, double magnitude, double qLeft, double qRight,
                                  EqualizerPointModel::PointType type, bool notify);
    void removePoint(const PointHandle &point, bool notify) override;
    void clear(bool notify) override;
    void reset(bool notify) override;
    QString listTag() const override;
    QString itemTag() const override;
    unsigned maxPoints() const override;

    // The list curves in dB (copies taken under the list mutex).
    EqualizerBins bins() const;
    EqualizerBins datapoints() const;
    // The logarithmic grid's curve drawn finely: see computeDatapoints.
    DrawnCurve drawnCurve() const;

    // Asks for the list curves, then for the owner's total (master in list
    // mode 0, speaker in mode 1; nothing in mode 2).
    void requestUpdate(bool synchronous, bool ownerSynchronous, bool notify);

    // Replaces the points by copies of the other list's equalizer points.
    void copyFrom(const AbstractPointListModel *other);

    // The points whose curves were never computed: points read from a file,
    // whose curves are asked for once per list rather than once per point.
    // The curve generator computes them under its compute lock.
    std::vector<std::shared_ptr<EqualizerPointModel>> pointsWithoutCurves() const;

    // The list curve on one grid. The linear grid's is the device curve's
    // part: each point's own response near the point, blended linearly
    // between neighbouring points. The logarithmic grid's, the one drawn,
    // is what the points make the device play: that part and a crossover in
    // the curve held to the device curve's range once and read between its
    // bins, less what the crossover alone plays there, times every section
    // the points make; drawnCurve is the same drawn finely. Runs under the
    // curve generator's compute lock.
    void computeDatapoints(Grid grid, bool notify);

signals:
    void datapointsChanged(vndsp::model::EqualizerBins datapoints);

private:
    EqualizerPointListModelPrivate *d() const;
    EqualizerBins blendedCurve(Grid grid);
};

} // namespace vndsp::model
