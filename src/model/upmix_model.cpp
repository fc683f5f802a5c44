/*
 * Holds one profile's upmix settings and records which of them changed. Every setter goes through
 * one template, which stores the value and marks its bit, and then emits the property's signal and
 * announces the update. Reset and copy write the fields directly, so they bypass the comparison
 * and the property signals. The pending mask grows until syncReset or reset clears it.
 */
#include "model/upmix_model.h"

#include "model/abstract_model_p.h"
#include "model/dsp_model.h"

namespace vndsp::model {

class UpmixModelPrivate : public AbstractModelPrivate
{
public:
    bool enabled = false;
    UpmixModel::UpmixAlgorithm algorithm = UpmixModel::Summing;
    // Setting 0.08 on a new model therefore changes nothing and announces nothing.
    double lmsRate = UpmixModel::DefaultLmsRate;
    double adpRate = 0;
    double adpGamma = 0;
    int profile = 0;
    uint32_t pending = 0;
};

UpmixModel::UpmixModel(int profile, QObject *parent)
    : AbstractModel(std::make_unique<UpmixModelPrivate>(), parent)
{
    d()->profile = DspModel::instance()->resolveProfile(profile);
}

UpmixModel::~UpmixModel() = default;

UpmixModelPrivate *UpmixModel::d() const
{
    // Valid because the constructor hands the base class exactly this private type.
    return static_cast<UpmixModelPrivate *>(privatePart());
}

int UpmixModel::profile() const
{
    return d()->profile;
}

// Steps 1 to 4 of the setter rule with exact comparison; the caller emits the
// property's signal and announces when this returns true.
template <class T> bool UpmixModel::store(T &field, T value, uint32_t bit)
{
    // Exact comparison means that even the smallest difference counts as a change, and a rate that
    // is not a number differs from itself, so it is stored and announced each time.
    if (field == value)
        return false;
    // ORed in, so earlier changes stay pending: an LMS rate followed by an ADP rate gives 0x04 |
    // 0x08 = 0x0C.
    d()->pending |= bit;
    field = value;
    d()->modified = true;
    return true;
}

bool UpmixModel::enabled() const
{
    return d()->enabled;
}

void UpmixModel::setEnabled(bool enabled)
{
    if (!store(d()->enabled, enabled, SyncEnabled))
        return;
    // Emitted after the store, so a slot that reads enabled() gets the new value. The other
    // setters keep the same order.
    emit enabledChanged(enabled);
    announce(UpdateUpmix, SyncEnabled, d()->profile);
}

UpmixModel::UpmixAlgorithm UpmixModel::algorithm() const
{
    return d()->algorithm;
}

void UpmixModel::setAlgorithm(UpmixAlgorithm algorithm)
{
    if (!store(d()->algorithm, algorithm, SyncAlgorithm))
        return;
    emit algorithmChanged(algorithm);
    announce(UpdateUpmix, SyncAlgorithm, d()->profile);
}

double UpmixModel::lmsRate() const
{
    return d()->lmsRate;
}

void UpmixModel::setLmsRate(double rate)
{
    if (!store(d()->lmsRate, rate, SyncLmsRate))
        return;
    emit lmsRateChanged(rate);
    announce(UpdateUpmix, SyncLmsRate, d()->profile);
}

double UpmixModel::adpRate() const
{
    return d()->adpRate;
}

void UpmixModel::setAdpRate(double rate)
{
    if (!store(d()->adpRate, rate, SyncAdpRate))
        return;
    emit adpRateChanged(rate);
    announce(UpdateUpmix, SyncAdpRate, d()->profile);
}

double UpmixModel::adpGamma() const
{
    return d()->adpGamma;
}

void UpmixModel::setAdpGamma(double rate)
{
    if (!store(d()->adpGamma, rate, SyncAdpGamma))
        return;
    emit adpGammaChanged(rate);
    announce(UpdateUpmix, SyncAdpGamma, d()->profile);
}

void UpmixModel::reset()
{
    // The profile is kept. As nothing is left pending, a caller that wants the defaults sent must
    // call syncAll afterwards.
    UpmixModelPrivate *p = d();
    p->enabled = false;
    p->algorithm = Summing;
    p->lmsRate = DefaultLmsRate;
    p->adpRate = 0;
    p->adpGamma = 0;
    p->modified = false;
    p->pending = 0;
}

void UpmixModel::copyFrom(const UpmixModel *other)
{
    if (!other)
        return;
    // The profile is not copied, so the announcement names this model's own. Equal values are
    // marked too, and the modified flag is left as it was.
    UpmixModelPrivate *p = d();
    const UpmixModelPrivate *o = other->d();
    p->enabled = o->enabled;
    p->algorithm = o->algorithm;
    p->lmsRate = o->lmsRate;
    p->adpRate = o->adpRate;
    p->adpGamma = o->adpGamma;
    p->pending = SyncAllBits;
    announce(UpdateUpmix, SyncAllBits, p->profile);
}

void UpmixModel::syncAll()
{
    d()->pending |= SyncAllBits;
}

void UpmixModel::syncReset()
{
    // Leaves the values and the modified flag alone.
    d()->pending = 0;
}

uint32_t UpmixModel::toSync() const
{
    return d()->pending;
}

} // namespace vndsp::model
