/*
 * Holds one profile's master gain, equalizer, volume points and total curve, and tracks what still
 * has to be sent. Gain and curve setters store the value, mark a bit in the pending set, then emit
 * a signal and announce the change. The equalizer marks its own bit through its curve signal. A
 * writer collects the set with takeSync, which also clears it.
 */
#include "model/master_model.h"

#include "model/abstract_model_p.h"
#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "model/volume_point_model.h"

#include <atomic>
#include <mutex>

namespace vndsp::model {

class MasterModelPrivate : public AbstractModelPrivate
{
public:
    double gainDb = 0;
    int profile = 0;
    // Written by the curve generator's thread; copied under the lock.
    mutable std::mutex curve;
    EqualizerBins bins{};
    EqualizerPointListModel equalizer;
    VolumePointListModel volumePoints;
    // The EQ list's curve marks its bit on whichever thread computed it.
    std::atomic<uint32_t> pending = 0;
};

MasterModel::MasterModel(int profile, QObject *parent)
    : AbstractModel(std::make_unique<MasterModelPrivate>(), parent)
{
    MasterModelPrivate *p = d();
    p->profile = profile;
    // Mode and owner come before the first reset: the list's update request picks the master or
    // speaker path by mode, and its default is the speaker's.
    p->equalizer.setListMode(EqualizerPointListModel::MasterList);
    p->equalizer.setOwner(this);
    // Direct: the list curve may be computed on the generator thread. The
    // DSP model announces the master's equalizer change itself.
    connect(
        &p->equalizer, &EqualizerPointListModel::datapointsChanged, this,
        [p] { p->pending |= SyncEqualizer; }, Qt::DirectConnection);
    p->equalizer.reset(true);
    p->volumePoints.reset(true);
    // Cleared after the lists, whose reset computes the (flat) list curve and
    // marks the equalizer bit: a fresh master has nothing to send.
    p->gainDb = 0;
    p->pending = 0;
}

MasterModel::~MasterModel() = default;

MasterModelPrivate *MasterModel::d() const
{
    return static_cast<MasterModelPrivate *>(privatePart());
}

int MasterModel::profile() const
{
    return d()->profile;
}

EqualizerPointListModel *MasterModel::equalizer() const
{
    return &d()->equalizer;
}

VolumePointListModel *MasterModel::volumePoints() const
{
    return &d()->volumePoints;
}

double MasterModel::gainDb() const
{
    return d()->gainDb;
}

void MasterModel::setGainDb(double gainDb)
{
    MasterModelPrivate *p = d();
    // A gain that counts as equal leaves value, pending bit and modified flag untouched.
    if (sameFuzzyWithOffset(p->gainDb, gainDb))
        return;
    p->pending |= SyncGain;
    p->gainDb = gainDb;
    p->modified = true;
    emit gainDbChanged(gainDb);
    announce(UpdateMaster, SyncGain, p->profile);
}

EqualizerBins MasterModel::bins() const
{
    std::lock_guard guard(d()->curve);
    return d()->bins;
}

void MasterModel::setBins(const EqualizerBins &bins, bool notify)
{
    MasterModelPrivate *p = d();
    {
        // The lock ends before the signal, since a directly connected receiver calling bins()
        // would lock the same non-recursive mutex again.
        std::lock_guard guard(p->curve);
        p->bins = bins;
    }
    if (!notify)
        return;
    p->pending |= SyncBins;
    emit binsChanged(bins);
    announce(UpdateMaster, SyncBins, p->profile);
}

bool MasterModel::isModified() const
{
    return d()->equalizer.isModified() || d()->volumePoints.isModified() || AbstractModel::isModified();
}

void MasterModel::setModified(bool modified)
{
    d()->equalizer.setModified(modified);
    d()->volumePoints.setModified(modified);
    AbstractModel::setModified(modified);
}

void MasterModel::reset(bool notify)
{
    MasterModelPrivate *p = d();
    p->gainDb = 0;
    // Cleared before the lists here, unlike in the constructor, so an equalizer curve announced by
    // the reset stays pending.
    p->pending = 0;
    p->equalizer.reset(notify);
    p->volumePoints.reset(notify);
}

void MasterModel::copyFrom(const MasterModel *other)
{
    if (!other)
        return;
    MasterModelPrivate *p = d();
    p->gainDb = other->gainDb();
    p->equalizer.copyFrom(other->equalizer());
    p->volumePoints.copyFrom(other->volumePoints());
    // Copied out under the other master's lock, which is released before this one's is taken; the
    // two are never held together.
    const EqualizerBins curve = other->bins();
    {
        std::lock_guard guard(p->curve);
        p->bins = curve;
    }
    p->pending = SyncAllBits;
    announce(UpdateMaster, SyncAllBits, p->profile);
}

// Sets no pending bit itself: that follows when the list announces its new curve. A null list
// empties the equalizer.
void MasterModel::copyEqualizerFrom(const EqualizerPointListModel *list)
{
    d()->equalizer.copyFrom(list);
}

void MasterModel::syncAll()
{
    d()->pending = SyncAllBits;
}

void MasterModel::syncReset()
{
    d()->pending = 0;
}

uint32_t MasterModel::toSync() const
{
    return d()->pending;
}

uint32_t MasterModel::takeSync()
{
    // After a gain and a curve change this returns 0x01 | 0x20 = 0x21 and leaves 0.
    return d()->pending.exchange(0);
}

} // namespace vndsp::model
