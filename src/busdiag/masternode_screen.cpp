/*
 * Builds the master-node page and switches between its three pages. Menu clicks and
 * onScreenChanged both end in the private show(), which moves the stack and then sets the buttons,
 * so the two stay in step. Page numbers double as stack indexes, so the order in which the
 * constructor inserts the pages matters.
 */
#include "busdiag/masternode_screen.h"

#include "busdiag/general_test_widget.h"
#include "busdiag/level_test_widget.h"
#include "busdiag/log_widget.h"
#include "ui_masternode_screen.h"

#include <QPushButton>

class MasternodeScreenPrivate
{
public:
    Ui_MasternodeScreen ui;
    // The pages in page order; the stack is their parent.
    vndsp::masternode::GeneralTestWidget *controls = nullptr;
    vndsp::masternode::LogWidget *logging = nullptr;
    vndsp::masternode::LevelTestWidget *levels = nullptr;

    QPushButton *button(int page) const
    {
        switch (page) {
        case MasternodeScreen::Controls:
            return ui.btnControls;
        case MasternodeScreen::Logging:
            return ui.btnLogging;
        case MasternodeScreen::Levels:
            return ui.btnLevels;
        default:
            return nullptr;
        }
    }

    void show(int page)
    {
        ui.stackedWidget->setCurrentIndexRemember(page);
        // Each number in this range has a button, so the result is used unchecked; page itself may
        // be any number and is tested below.
        for (int i = MasternodeScreen::Controls; i <= MasternodeScreen::Levels; ++i)
            button(i)->setChecked(false);
        if (QPushButton *shown = button(page))
            shown->setChecked(true);
    }
};

MasternodeScreen::MasternodeScreen(QWidget *parent)
    : AbstractScreen(parent)
    , d(std::make_unique<MasternodeScreenPrivate>())
{
    d->ui.setupUi(this);
    d->ui.stackedWidget->setCurrentIndexRemember(-1);

    d->controls = new vndsp::masternode::GeneralTestWidget(this);
    d->logging = new vndsp::masternode::LogWidget(this);
    d->levels = new vndsp::masternode::LevelTestWidget(this);
    // Inserted in ascending order: QStackedWidget appends when an index is past its end, so Levels
    // put first into an empty stack would land at 0.
    d->ui.stackedWidget->insertWidget(Controls, d->controls);
    d->ui.stackedWidget->insertWidget(Logging, d->logging);
    d->ui.stackedWidget->insertWidget(Levels, d->levels);

    // A click on a checked button unchecks it first; showing checks it again.
    for (int page = Controls; page <= Levels; ++page)
        connect(d->button(page), &QPushButton::clicked, this, [this, page] { d->show(page); });
}

MasternodeScreen::~MasternodeScreen()
{
    // The pages go while d still exists; left to the base class they would outlive it. A deleted
    // child leaves its parent, so nothing is deleted twice.
    delete d->logging;
    delete d->controls;
    delete d->levels;
}

void MasternodeScreen::onDspConnected(bool) {}

void MasternodeScreen::onScreenChanged(MasternodeScreen::Screen type)
{
    d->show(type);
}

void MasternodeScreen::showEvent(QShowEvent *) {}
