#pragma once

#include "screens/limiter_widget.h"
#include "ui_limiter_widget.h"

#include "connect/abstract_vnp_connect.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class LimiterWidgetPrivate : public QObject
{
public:
    explicit LimiterWidgetPrivate(LimiterWidget *q);

    void onSpinBoxChanged(double value);
    void onSliderChanged(int tenths);
    void onDirectPassThroughChanged(bool on);
    void onLevelTestToggled(int state);
    void onLevelTimer();
    void onDspTestComplete(DspTestCommand cmd, UINT64 chan, const QByteArray &results);

    struct LevelRequest
    {
        DspTestCommand command;
        UINT64 mask;
    };
    // The level test of this row's channel; none when the device cannot be
    // asked about it.
    std::optional<LevelRequest> levelRequest() const;

    LimiterWidget *q;
    Ui::LimiterWidget ui;
    vndsp::model::SpeakerModel *speaker = nullptr;
    int channel = -1;
    int minDbfs = 0;
    int maxDbfs = 0;
    bool rtaRunning = false;
    std::unique_ptr<QTimer> timer;
    // When the row's unanswered level request was sent. A request waits in
    // the connection's queue behind everything else, so a row sends its next
    // one only once this one is answered or has outlived the connection's
    // own wait for a test.
    std::optional<std::chrono::steady_clock::time_point> requestSent;
};
