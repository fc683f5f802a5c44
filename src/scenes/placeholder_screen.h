#pragma once

#include "scenes/abstract_screen.h"

class QLabel;

// A page whose contents are still to come: it shows its class name, so the
// window's page stack can be worked with and looked at. It follows nothing
// of the connection yet.
class PlaceholderScreen : public AbstractScreen
{
    Q_OBJECT

public:
    explicit PlaceholderScreen(QWidget *parent = nullptr);

    QString caption() const;

public slots:
    void onDspConnected(bool bConnected) override;

protected slots:
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_caption;
};
