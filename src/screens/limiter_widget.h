#pragma once

#include <QWidget>

namespace vndsp::model {
class SpeakerModel;
}

class LimiterWidgetPrivate;

// One row of the limiter page: a speaker's output limit in a spin box (dB)
// and a slider (tenths of a dB) kept in step, and a level bar above the
// slider that, while the row's check box is ticked, shows the level the
// device measures on the speaker's output channel.
class LimiterWidget : public QWidget
{
    Q_OBJECT

public:
    // A null speaker means the model's current speaker.
    LimiterWidget(vndsp::model::SpeakerModel *speaker, int minDbfs, int maxDbfs, QWidget *parent = nullptr);
    ~LimiterWidget() override;

    vndsp::model::SpeakerModel *speaker() const;
    void setControlsEnabled(bool enabled);
    // Shows a limit without writing the model or emitting.
    void setLimitDbfs(double dbfs);

signals:
    // After every limit edit the user makes, once the model holds it.
    void limitDbfsChanged(double value);

private:
    friend class LimiterWidgetPrivate;
    LimiterWidgetPrivate *const d;
};
