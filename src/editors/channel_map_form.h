#pragma once

#include "connect/abstract_vnp_connect.h"

#include <QWidget>

#include <memory>

class ChannelMapFormPrivate;
class QShowEvent;

// The per-speaker form of the configuration page: the current speaker's name
// and mute switch above one of four panels chosen by the connection state
// (disconnected, incompatible device, recovery, connected). The connected
// panel maps the speaker to an output channel, routes the product's inputs
// to that channel and, for the centre midrange, chooses the upmix algorithm.
//
// With no current speaker the form shows an empty name, a disabled mute row
// and disabled offline boxes, and ignores every edit.
class ChannelMapForm : public QWidget
{
    Q_OBJECT

public:
    explicit ChannelMapForm(QWidget *parent = nullptr);
    ~ChannelMapForm() override;

    // The rows of the connected panel: the output list of the connected
    // product, the input boxes that suit the current speaker, and the upmix
    // row of the centre midrange.
    void fillOutputMapCombo();
    void updateInputRows();
    void updateUpmixRow();

public slots:
    void onDspConnected(bool bConnected);
    void onConnectStateChanged(vndsp::connect::AbstractVnpConnect::State connectState);
    // The refresh: follows the model's current speaker and shows its state.
    void onCurrentSpeakerChanged();
    void enabledCheckBoxClicked(bool checked);
    void onSpeakerMapComboBoxChanged(int idx);
    void onInputStateChanged(int inputnum);
    void onUpmixAlgorithmComboBoxChanged(int idx);
    void onModelMuteChanged(bool mute);

protected slots:
    void showEvent(QShowEvent *event) override;

protected:
    // Tells a choice from the output box's open list from every other move
    // of the box.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onMuteSwitchChanged(Qt::CheckState state);
    void onInputCheckBoxToggled(int inputnum);
    void onConnectClicked();
    void onRecoveryClicked();
    void showPanels();
    void setMuteRowEnabled(bool enabled);
    void fadeInConnected();
    // Where a move of the output box from item from to item to ends when it
    // was no choice from the open list: to when it is a free output;
    // otherwise the nearest free output onward from to in the move's
    // direction, then back towards from; from itself when there is none.
    // "No Mapping" is never reached so.
    int stepTarget(int from, int to) const;

    std::unique_ptr<ChannelMapFormPrivate> d;
};
