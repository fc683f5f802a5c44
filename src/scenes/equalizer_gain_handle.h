#pragma once

#include <QWidget>

#include <memory>

class EqualizerGainHandlePrivate;
class QImprovedSlider;

// The vertical gain slider left of the equalizer curve: the master EQ's gain
// (mode 0) or the current speaker's (modes 1 and 2), in whole ticks of
// 0.5 dB below settings version 202 and of 0.1 dB from it on.
class EqualizerGainHandle : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double gainDb READ gainDb WRITE onGainDbChanged NOTIFY gainDbChanged)

public:
    explicit EqualizerGainHandle(int mode, QWidget *parent = nullptr);
    ~EqualizerGainHandle() override;

    double gainDb() const;
    // Moves the slider to the gain, writing nothing: a gain beyond the
    // slider's range leaves it at that end.
    void showGainDb(double gain);
    int mode() const;
    // The lowest gain the device holds at the model's settings version.
    static double floorGainDb();
    QImprovedSlider *slider() const;

signals:
    void gainDbChanged(double newGain);

public slots:
    void onGainDbChanged(double newGain);
    void onSliderValueChanged(int value);
    void onCurrentSpeakerChanged();
    void onDirectPassThroughChanged(bool directPassThrough);

private:
    // The gain the model holds, which may lie beyond the slider's range.
    double modelGainDb() const;
    void stepOutsideRange(int action);

    const std::unique_ptr<EqualizerGainHandlePrivate> d;
};
