/*
 * Holds seven signed 8-bit settings of a head unit together with a mask of those still to be
 * synced. The setters differ only in the field, bit and signal they pass to store, which does the
 * work. The mask gathers bits until syncReset or reset clears it, and toSync reads it without
 * clearing.
 */
#include "model/headunit_model.h"

#include "model/abstract_model_p.h"

namespace vndsp::model {

class HeadunitModelPrivate : public AbstractModelPrivate
{
public:
    signed char bass = 0;
    signed char mid = 0;
    signed char treble = 0;
    signed char fade = 0;
    signed char balance = 0;
    signed char volume = 0;
    signed char subGain = 0;
    uint32_t pending = 0;
};

HeadunitModel::HeadunitModel(QObject *parent)
    : AbstractModel(std::make_unique<HeadunitModelPrivate>(), parent)
{}

HeadunitModel::~HeadunitModel() = default;

HeadunitModelPrivate *HeadunitModel::d() const
{
    // The cast holds because the constructor hands the base class a HeadunitModelPrivate.
    return static_cast<HeadunitModelPrivate *>(privatePart());
}

signed char HeadunitModel::bass() const
{
    return d()->bass;
}
signed char HeadunitModel::mid() const
{
    return d()->mid;
}
signed char HeadunitModel::treble() const
{
    return d()->treble;
}
signed char HeadunitModel::fade() const
{
    return d()->fade;
}
signed char HeadunitModel::balance() const
{
    return d()->balance;
}
signed char HeadunitModel::volume() const
{
    return d()->volume;
}
signed char HeadunitModel::subGain() const
{
    return d()->subGain;
}

void HeadunitModel::store(signed char HeadunitModelPrivate::*field, signed char value, uint32_t bit,
                          void (HeadunitModel::*changed)(signed char))
{
    HeadunitModelPrivate *p = d();
    // An unchanged value ends here with no bit, signal or announcement, so a view that writes back
    // the value it was just told starts no loop.
    if (p->*field == value)
        return;
    // The state is updated before the signal goes out, so a slot that calls the getter or toSync
    // already sees the change.
    p->pending |= bit;
    p->*field = value;
    p->modified = true;
    emit(this->*changed)(value);
    announce(UpdateHeadunit, static_cast<int>(bit), -1);
}

void HeadunitModel::setBass(signed char bass)
{
    store(&HeadunitModelPrivate::bass, bass, SyncBass, &HeadunitModel::bassChanged);
}

void HeadunitModel::setMid(signed char mid)
{
    store(&HeadunitModelPrivate::mid, mid, SyncMid, &HeadunitModel::midChanged);
}

void HeadunitModel::setTreble(signed char treble)
{
    store(&HeadunitModelPrivate::treble, treble, SyncTreble, &HeadunitModel::trebleChanged);
}

void HeadunitModel::setFade(signed char fade)
{
    store(&HeadunitModelPrivate::fade, fade, SyncFade, &HeadunitModel::fadeChanged);
}

void HeadunitModel::setBalance(signed char balance)
{
    store(&HeadunitModelPrivate::balance, balance, SyncBalance, &HeadunitModel::balanceChanged);
}

void HeadunitModel::setVolume(signed char volume)
{
    store(&HeadunitModelPrivate::volume, volume, SyncVolume, &HeadunitModel::volumeChanged);
}

void HeadunitModel::setSubGain(signed char gain)
{
    store(&HeadunitModelPrivate::subGain, gain, SyncSubGain, &HeadunitModel::subGainChanged);
}

void HeadunitModel::reset()
{
    HeadunitModelPrivate *p = d();
    // Written straight to the fields, since store would set pending bits and announce the changes.
    p->bass = p->mid = p->treble = p->fade = p->balance = p->volume = 0;
    p->modified = false;
    p->pending = 0;
}

void HeadunitModel::syncAll()
{
    d()->pending |= SyncAllBits;
}

void HeadunitModel::syncReset()
{
    // Callers read toSync first and let no setter run in between: a bit set meanwhile is cleared
    // with the rest.
    d()->pending = 0;
}

uint32_t HeadunitModel::toSync() const
{
    return d()->pending;
}

} // namespace vndsp::model
