#pragma once

#include "widgets/animated_widget.h"

#include <memory>

class AbstractCurveScenePoint;
class EqualizerEditorFormPrivate;

// The editor of one equalizer: the master EQ of the current profile (mode 0)
// or the current speaker's EQ (modes 1 and 2). The curve with its gain handle
// on the left, and under it the gain, the selected point's frequency, level
// and Q factors, the Q mirror and watermark switches and the buttons that
// delete points and copy the equalizer elsewhere. Model values are shown with
// the widgets' signals blocked; every edit goes through the model's setters.
class EqualizerEditorForm : public AnimatedWidget
{
    Q_OBJECT

public:
    explicit EqualizerEditorForm(int mode, QWidget *parent = nullptr);
    ~EqualizerEditorForm() override;

public slots:
    // A show right after a show of any equalizer editor form is immediate;
    // any other show fades in, and a hide always fades out.
    void setVisible(bool visible) override;
    void onDspConnected(bool connected);
    void onSpeakerChanged();
    void onMasterChanged();
    void onGainDbChanged(double newGain);
    void onPointSelected(AbstractCurveScenePoint *point);
    void onPointFrequencyChanged(double frequency);
    void onPointMagnitudeChanged(double magnitude);
    void onPointQLeftChanged(double qleft);
    void onPointQRightChanged(double qright);
    void onDirectPassThroughChanged(bool directPassThrough);
    void onQFactorChanged(double qfactor);
    void onGVResize();

private:
    // A gain committed in the gain box: held to the model's gain step, then
    // written to the model and shown by the slider, the curve and the box.
    void onGainBoxCommitted(double typed);
    void refreshPointControls();
    void updateWatermarkCheckBox();
    void rebuildCopyMenu();

    std::unique_ptr<EqualizerEditorFormPrivate> d;
};
