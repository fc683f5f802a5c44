#pragma once

#include "model/dsp_model.h"

#include <QWidget>

#include <memory>

class QShowEvent;
class SpeakerSelectorPrivate;

namespace vndsp::model {
class SpeakerModel;
}

// The picker of the speaker being tuned: the cabin seen from above, framed by
// one picture per speaker position with its output channel number. A click on
// a picture, or Ctrl+1 .. Ctrl+0, Ctrl+Alt+1 and Ctrl+Alt+2 (the speaker on
// output 1 .. 12), makes that speaker the model's current speaker.
//
// Modes 0 and 1 show only the enabled speakers; other modes show every
// position and dim the speakers that are not enabled. The selected speaker is
// highlighted in both. The pictures are built on the first show.
class SpeakerSelector : public QWidget
{
    Q_OBJECT

public:
    explicit SpeakerSelector(int mode, QWidget *parent = nullptr);
    ~SpeakerSelector() override;

public slots:
    // Hides every shown picture and rebuilds the look from the model.
    void reset();
    // Replaces a current speaker that is not enabled, then refreshes.
    void loadFromSettings();
    void onSpeakerClicked();
    // Selects the speaker on the output channel with this zero-based index.
    void onSpeakerShortcut(int spkrid);
    void updateFromSettings();
    void onConnected(bool connected);
    void onCurrentSpeakerChanged();
    void onSpeakerMappingChanged(vndsp::model::DspModel::SpeakerType type);
    void onSpeakerAncMappingChanged(vndsp::model::DspModel::SpeakerType type);
    void onXOverLinkChanged(vndsp::model::SpeakerModel *xOverLink);
    void onProfileChanged(int profile);

protected slots:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<SpeakerSelectorPrivate> d;
};
