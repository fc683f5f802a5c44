#pragma once

#include "scenes/abstract_screen.h"

class Ui_ChannelEqScreen;
class ChannelEqScreenPrivate;

// The per-speaker tuning page: the speaker selector on the left, the
// crossover filter editor to its right and the channel equalizer editor
// across the bottom. The page only places its forms; they follow the model.
class ChannelEqScreen : public AbstractScreen
{
    Q_OBJECT

public:
    explicit ChannelEqScreen(QWidget *parent = nullptr);
    ~ChannelEqScreen() override;

signals:
    void enableTabs(bool enable);

public slots:
    // The page does not follow the connection.
    void onDspConnected(bool bConnected) override;

protected slots:
    // The equalizer editor keeps itself hidden until it is shown: show it
    // every time the page comes to the front.
    void showEvent(QShowEvent *event) override;

private:
    Ui_ChannelEqScreen *ui;
    ChannelEqScreenPrivate *d;
};
