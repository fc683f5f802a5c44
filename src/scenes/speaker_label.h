#pragma once

#include "model/dsp_model.h"
#include "widgets/clickable_label.h"

#include <QPixmap>

#include <memory>

class SpeakerLabelPrivate;

// One speaker picture of the speaker selector. The selector marks it shown
// (its speaker is enabled) and selected (its speaker is the current one);
// from these and the speaker's mute it shows one of five pictures taken once
// by updatePixmaps: normal, dimmed, highlighted and the muted forms of normal
// and highlighted. A muted speaker's tool tip ends in " [MUTED]".
//
// Selector modes 0 and 1 hide a label that is neither shown nor selected;
// other modes keep it visible with the dimmed picture.
class SpeakerLabel : public ClickableLabel
{
    Q_OBJECT

public:
    explicit SpeakerLabel(QWidget *parent = nullptr);
    ~SpeakerLabel() override;

    void setSelectorMode(int mode);
    // The companion label that shows the speaker's output channel number.
    void setChannelLabel(QLabel *label);

    vndsp::model::DspModel::SpeakerType speakerType() const;
    bool isShown() const;
    bool isSelected() const;

    // Showing always leaves the label unselected.
    void setShown(bool shown);
    void setSelected(bool selected);
    void updateChannelLabel();
    // Takes the five pictures for the type at the label's size and the
    // screen's pixel ratio, drawn once and shared by every label of the same
    // position, size and ratio, and follows the type's speaker in the current
    // profile.
    void updatePixmaps(vndsp::model::DspModel::SpeakerType type);
    // The speaker picture as loaded, one copy for the process: what a
    // selector's labels show until their own pictures are taken.
    static QPixmap speakerPicture();

public slots:
    void onModelMuteChanged(bool mute);
    void onProfileChanged();

private:
    std::unique_ptr<SpeakerLabelPrivate> d;
};
