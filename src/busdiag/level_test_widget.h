#pragma once

#include "busdiag/general_test_widget.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

namespace vndsp::masternode {

class LevelTestWidgetPrivate;

// The "Levels" page of the master-node screen: the head unit's tone, fader
// and volume controls. In master mode each move writes the DSP model's
// head-unit settings (the connection takes them to the device); in slave mode
// each move sends the amplifier level message over the product's bus, MOST
// or A2B, to the slave address typed into the form. Loading the controls
// from the model never writes or sends anything.
class LevelTestWidget : public QWidget
{
    Q_OBJECT

public:
    enum Bus { Most = 0, A2b = 1 };
    enum Mode { Master = 1, Slave = 2 };

    explicit LevelTestWidget(QWidget *parent = nullptr);
    ~LevelTestWidget() override;

    Bus bus() const;
    Mode mode() const;
    uint16_t slaveAddress() const;

    // The head-unit volume (0 to 255) that a volume slider position yields.
    static int volumeForPosition(int position);
    // Where the volume slider shows a stored volume: current when it already
    // yields it, otherwise the lowest position yielding at least volume.
    static int positionForVolume(int volume, int current);

signals:
    void slaveAddressChanged(UINT16 address);

public slots:
    void volumeChanged(int value);
    void bassChanged(int value);
    void midChanged(int value);
    void trebleChanged(int value);
    void fadeChanged(int value);
    void balanceChanged(int value);
    void subGainChanged(int value);
    // The input gain has no target yet: moves go nowhere.
    void inputVolumeGainChanged(int value);
    void onAmpConnected(bool bConnected);
    void slaveAddrTextChanged(const QString &text);
    void zeroAllClicked();
    void onMasterSlaveSwitchToggle(int state);

private:
    std::unique_ptr<LevelTestWidgetPrivate> d;
};

} // namespace vndsp::masternode
