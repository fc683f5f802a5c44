#pragma once

#include "model/abstract_model.h"

#include <cstdint>

namespace vndsp::model {

class HeadunitModelPrivate;

// The head unit's tone, fader and volume settings: one object shared by all
// profiles of the tune. Values take the whole signed 8-bit range unclamped.
class HeadunitModel : public AbstractModel
{
    Q_OBJECT
    Q_PROPERTY(signed char bass READ bass WRITE setBass NOTIFY bassChanged)
    Q_PROPERTY(signed char treble READ treble WRITE setTreble NOTIFY trebleChanged)
    Q_PROPERTY(signed char mid READ mid WRITE setMid NOTIFY midChanged)
    Q_PROPERTY(signed char fade READ fade WRITE setFade NOTIFY fadeChanged)
    Q_PROPERTY(signed char balance READ balance WRITE setBalance NOTIFY balanceChanged)
    Q_PROPERTY(signed char volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(signed char subGain READ subGain WRITE setSubGain NOTIFY subGainChanged)

public:
    // Pending-sync bits, one per setting.
    enum : uint32_t {
        SyncBass = 0x01,
        SyncMid = 0x02,
        SyncTreble = 0x04,
        SyncFade = 0x08,
        SyncBalance = 0x10,
        SyncVolume = 0x20,
        SyncSubGain = 0x40,
        SyncAllBits = 0x7F,
    };

    explicit HeadunitModel(QObject *parent = nullptr);
    ~HeadunitModel() override;

    signed char bass() const;
    signed char mid() const;
    signed char treble() const;
    signed char fade() const;
    signed char balance() const;
    signed char volume() const;
    signed char subGain() const;

    void setBass(signed char bass);
    void setMid(signed char mid);
    void setTreble(signed char treble);
    void setFade(signed char fade);
    void setBalance(signed char balance);
    void setVolume(signed char volume);
    void setSubGain(signed char gain);

    // Zeroes everything but subGain, clears modified and the pending set;
    // emits nothing.
    void reset();

    void syncAll();
    void syncReset();
    uint32_t toSync() const;

signals:
    void bassChanged(signed char bass);
    void midChanged(signed char mid);
    void trebleChanged(signed char treble);
    void fadeChanged(signed char fade);
    void balanceChanged(signed char balance);
    void volumeChanged(signed char volume);
    void subGainChanged(signed char gain);

private:
    HeadunitModelPrivate *d() const;
    void store(signed char HeadunitModelPrivate::*field, signed char value, uint32_t bit,
               void (HeadunitModel::*changed)(signed char));
};

} // namespace vndsp::model
