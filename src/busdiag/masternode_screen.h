#pragma once

#include "scenes/abstract_screen.h"

#include <memory>

class MasternodeScreenPrivate;

// The master-node page: a menu column of three page buttons beside a stack
// with the general test form, the bus log and the level test form. The pages
// follow the connection themselves, so the screen does nothing on connection
// changes or when shown. The style sheet selects its menu column by this
// class name.
class MasternodeScreen : public AbstractScreen
{
    Q_OBJECT

public:
    // The page number, equal to its index in the stack.
    enum Screen { Controls = 0, Logging = 1, Levels = 2 };
    Q_ENUM(Screen)

    explicit MasternodeScreen(QWidget *parent = nullptr);
    ~MasternodeScreen() override;

public slots:
    void onDspConnected(bool bConnected) override;
    // Shows the page and checks only its button; a number that names no page
    // is passed to the stack and leaves every button unchecked.
    void onScreenChanged(MasternodeScreen::Screen type);

protected slots:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<MasternodeScreenPrivate> d;
};
