// The main window's pages and tab buttons: which pages it builds and which
// tabs it offers for the tune, the product and the connection, and when the
// tabs and menus are locked.

#include "app/main_window_p.h"

#include "busdiag/general_test_widget.h"
#include "busdiag/level_test_widget.h"
#include "busdiag/log_widget.h"
#include "busdiag/masternode_screen.h"
#include "connect/update_checker.h"
#include "editors/equalizer_editor_form.h"
#include "editors/filter_editor_form.h"
#include "model/dsp_model.h"
#include "scenes/equalizer_scene.h"
#include "scenes/speaker_selector.h"
#include "screens/channel_eq_screen.h"
#include "screens/configuration_screen.h"
#include "screens/limiter_screen.h"
#include "screens/time_align_screen.h"
#include "settings/app_settings.h"
#include "ui_main_window.h"

#include <QAbstractButton>
#include <QCoreApplication>

using vndsp::model::DspModel;

// Both the lock and the unchecking go through this list, so a tab button missing here would keep
// its check mark on a page change and stay clickable during an update. It also holds buttons that
// tabButton maps to no page, such as the volume button.
QList<QAbstractButton *> MainWindowPrivate::tabButtons() const
{
    Ui_MainWindow *f = ui();
    return {f->configButton, f->channelEqButton,   f->timeAlignButton, f->limiterButton,    f->volumeButton,
            f->ancButton,    f->calibrationButton, f->scriptingButton, f->masternodeButton, f->deviceButton};
}

void MainWindowPrivate::uncheckTabButtons()
{
    for (QAbstractButton *button : tabButtons())
        button->setChecked(false);
}

// Takes the button from the caller instead of looking it up, so recovery can show the device page
// directly. Every button is unchecked before one is checked, which leaves at most one tab checked,
// and none when button is null.
void MainWindowPrivate::showPage(int page, QAbstractButton *button)
{
    ui()->stackedWidget->setCurrentIndexRemember(page);
    uncheckTabButtons();
    if (button)
        button->setChecked(true);
}

// The variable built stays null when the page already exists or is not one of the four cases, so
// offerTab and selectScreen can call this each time without making a second page or touching the
// stack.
void MainWindowPrivate::buildPage(int page)
{
    Ui_MainWindow *f = ui();
    StackedWidget *stack = f->stackedWidget;
    AbstractScreen *built = nullptr;
    switch (page) {
    case ChannelEq:
        if (!channelEqScreen)
            built = channelEqScreen = new ChannelEqScreen(stack);
        break;
    case TimeAlign:
        if (!timeAlignScreen)
            built = timeAlignScreen = new TimeAlignScreen(stack);
        break;
    case Limiter:
        if (!limiterScreen)
            built = limiterScreen = new LimiterScreen;
        break;
    case Masternode:
        if (!masternodeScreen)
            built = masternodeScreen = new MasternodeScreen(stack);
        break;
    default:
        break;
    }
    if (!built)
        return;
    // The placeholder must be fetched before the insertion, since afterwards this index returns
    // the new page. For page 2, inserting pushes the placeholder to 3 and the limiter's page to 4;
    // removing the placeholder brings the limiter back to 3, so the Screen numbers stay valid.
    // removeWidget only takes the widget out of the stack, hence the explicit delete.
    QWidget *placeholder = stack->widget(page);
    stack->insertWidget(page, built);
    stack->removeWidget(placeholder);
    delete placeholder;

    // The page and its forms follow the connection's connected signal; one
    // built while a device is connected missed it and is told now, as a page
    // that was there all along would have been.
    if (isConnected())
        tellConnected(built);
}

// Replays the connected report by direct calls: first to the page itself, then to the widgets
// inside it, type by type. findChildren searches at any depth and gives an empty list for a type
// the page lacks, so one routine serves all four pages. A new kind of widget that relies on the
// connected signal needs its own loop here.
void MainWindowPrivate::tellConnected(AbstractScreen *page)
{
    using namespace vndsp::masternode;
    page->onDspConnected(true);
    for (SpeakerSelector *selector : page->findChildren<SpeakerSelector *>())
        selector->onConnected(true);
    for (EqualizerScene *scene : page->findChildren<EqualizerScene *>())
        scene->onConnected(true);
    for (EqualizerEditorForm *form : page->findChildren<EqualizerEditorForm *>())
        form->onDspConnected(true);
    // Its handler is a protected slot.
    for (FilterEditorForm *form : page->findChildren<FilterEditorForm *>())
        QMetaObject::invokeMethod(form, "onDspConnected", Qt::DirectConnection, Q_ARG(bool, true));
    for (GeneralTestWidget *form : page->findChildren<GeneralTestWidget *>())
        form->onAmpConnected(true);
    for (LogWidget *log : page->findChildren<LogWidget *>())
        log->onDspConnected(true);
    for (LevelTestWidget *form : page->findChildren<LevelTestWidget *>())
        form->onAmpConnected(true);
}

QAbstractButton *MainWindowPrivate::tabButton(int page) const
{
    Ui_MainWindow *f = ui();
    switch (page) {
    case Configuration:
        return f->configButton;
    case ChannelEq:
        return f->channelEqButton;
    case TimeAlign:
        return f->timeAlignButton;
    case Limiter:
        return f->limiterButton;
    case Device:
        return f->deviceButton;
    case Masternode:
        return f->masternodeButton;
    case Scripting:
        // With null returned here, selectScreen still shows the page but checks no tab, and
        // offerTab shows no button.
        return scriptingEnabled() ? f->scriptingButton : nullptr;
    default:
        return nullptr;
    }
}

// The page is built before its button appears, so a visible tab does not lead to an empty
// placeholder. The current page is not changed.
void MainWindowPrivate::offerTab(int page)
{
    buildPage(page);
    if (QAbstractButton *button = tabButton(page))
        button->show();
}

void MainWindowPrivate::selectScreen(int page)
{
    buildPage(page);
    showPage(page, tabButton(page));
}

void MainWindowPrivate::onDspConnected(bool connected)
{
    if (closing)
        return;
    Ui_MainWindow *f = ui();
    DspModel *model = DspModel::instance();

    if (connected) {
        // In recovery the rest of the handler is skipped: the product's flags are not read, no tab
        // is offered and the help actions are left as they were.
        if (inRecovery()) {
            setTabButtonsEnabled(false);
            setMenusEnabled(false);
            f->presetComboBox->setEnabled(false);
            // The device button stays disabled: its own recovery state
            // disables it, and this report can come before or after that
            // state's replay, so enabling it here made the lock depend on
            // which came last. The page is shown either way.
            showPage(Device, f->deviceButton);
            return;
        }
        const uint32_t flags = productFlags();
        if (flags & FlagCrossover) {
            f->actionOptionAddFilterAuto->setVisible(true);
            f->actionOptionAddFilterAuto->setEnabled(true);
        } else {
            // Without a crossover the option is hidden and its check mark goes back to the stored
            // setting, dropping whatever was toggled for an earlier device.
            f->actionOptionAddFilterAuto->setVisible(false);
            f->actionOptionAddFilterAuto->setChecked(AppSettings::instance()->addFilterCrossoverAuto());
            model->clearFilterTypes();
        }
        // Both conditions must hold: flags 0x3 with version 210 show the two options, while
        // version 209, or flags 0x1 at any version, hide them. The check marks are read from the
        // model only when the options are shown.
        const bool headUnitOptions = (flags & FlagMasterEq) && model->version() >= 210;
        f->actionOptionBassControlSetsSubGainOffset->setVisible(headUnitOptions);
        f->actionOptionRearFill->setVisible(headUnitOptions);
        if (headUnitOptions) {
            f->actionOptionBassControlSetsSubGainOffset->setChecked(
                model->modelOption(DspModel::OptionBassControlSub));
            f->actionOptionRearFill->setChecked(model->modelOption(DspModel::OptionRearFill));
        }
        // The scripting page is left in place. With flags 0x10000 the channel EQ button is hidden
        // here, but updateScreenButtons below offers it again if speakers are enabled, because it
        // accepts the crossover flag too.
        if (f->stackedWidget->currentIndex() != Scripting && !(flags & FlagChannelEq)) {
            selectScreen(Configuration);
            f->channelEqButton->hide();
        }
        if (flags & FlagMasternode)
            offerTab(Masternode);
        if (scriptingEnabled())
            f->scriptingButton->show();
        f->actionToolMuteAll->setEnabled(true);
        f->actionToolUnmapAll->setEnabled(true);
        f->actionToolMuteAll->setChecked(model->allSpeakersMuted(-1));
    } else {
        // The model is reset before updateScreenButtons runs below, since that reads the enabled
        // speakers from it.
        model->reset(false, true, false, false, true);
        f->configButton->setText(QCoreApplication::translate("MainWindow", "CONFIGURATION"));
        f->masternodeButton->hide();
        f->scriptingButton->hide();
        f->actionOptionAddFilterAuto->setVisible(false);
        f->actionToolMuteAll->setEnabled(false);
        f->actionToolUnmapAll->setEnabled(false);
        // A recovery lock goes with the device; an update that still runs
        // keeps its own until the checker's state says otherwise.
        onUpdateStateChanged(UpdateChecker::instance()->state());
    }
    f->actionToolFirmwareUpdate->setEnabled(connected);

    // QMenu counts a menu without visible actions as empty, so this must follow the setVisible
    // calls above; a menu whose actions were all hidden then disappears itself.
    for (QMenu *menu :
         {f->menuOptionsHeadUnit, f->menuOptions, f->menuTools, f->menuOptionsUpdates, f->menuOptionsEffects})
        menu->menuAction()->setVisible(!menu->isEmpty());

    if (!destroying)
        updateScreenButtons();

    // On connection the help pages appear disabled, with a tooltip giving the reason. On
    // disconnection everything connected to the actions' signals is dropped, so a handler set up
    // for one device does not carry over to the next.
    for (QAction *help : {f->actionHelpDeviceUserManual, f->actionHelpDeviceInstallGuide}) {
        help->setVisible(connected);
        if (connected) {
            help->setEnabled(false);
            help->setToolTip(QCoreApplication::translate("MainWindow", "Unavailable offline"));
        } else {
            QObject::disconnect(help, nullptr, nullptr, nullptr);
        }
    }
}

void MainWindowPrivate::updateScreenButtons()
{
    if (closing)
        return;
    Ui_MainWindow *f = ui();
    DspModel *model = DspModel::instance();
    // Without enabled speakers there is nothing to tune, so those tabs go, and any current page
    // except configuration and scripting, the device page included, gives way to configuration.
    // With speakers enabled, the code below only adds tabs and hides none.
    if (!model->enabledSpeakers()) {
        for (QWidget *tab :
             {f->timeAlignButton, f->limiterButton, f->channelEqButton, f->ancButton, f->calibrationButton})
            tab->hide();
        if (configurationScreen)
            configurationScreen->onConfigurationChanged();
        const int current = f->stackedWidget->currentIndex();
        if (current != Configuration && current != Scripting)
            selectScreen(Configuration);
        return;
    }
    if (isConnected()) {
        const uint32_t flags = productFlags();
        // In button text Qt shows a doubled ampersand as a single one; one alone would mark a
        // shortcut key.
        f->configButton->setText(flags & FlagMasterEq
                                     ? QCoreApplication::translate("MainWindow", "CONFIG && MASTER EQ")
                                     : QCoreApplication::translate("MainWindow", "CONFIGURATION"));
        // Either flag is enough: 0x10000 alone offers the tab as 0x1 does.
        if (flags & (FlagChannelEq | FlagCrossover))
            offerTab(ChannelEq);
        if (flags & FlagTimeAlign)
            offerTab(TimeAlign);
        // The limiter needs version 206 or later besides its flag; 205 does not offer it.
        if ((flags & FlagLimiter) && model->version() > 205)
            offerTab(Limiter);
    } else {
        // Without a device there are no product flags to consult, so channel EQ is the one tab
        // offered here.
        offerTab(ChannelEq);
    }
}

// Enabling is independent of visibility: hidden buttons are covered too, so a tab offered during a
// lock appears disabled.
void MainWindowPrivate::setTabButtonsEnabled(bool enabled)
{
    for (QAbstractButton *button : tabButtons())
        button->setEnabled(enabled);
}

void MainWindowPrivate::setMenusEnabled(bool enabled)
{
    Ui_MainWindow *f = ui();
    f->menuOptions->menuAction()->setEnabled(enabled);
    f->menuFile->menuAction()->setEnabled(enabled);
    if (!f->menuTools->isEmpty())
        f->menuTools->menuAction()->setEnabled(enabled);
}

void MainWindowPrivate::onUpdateStateChanged(int updateState)
{
    // Without this return, an idle state reported during recovery would undo the lock set by
    // onDspConnected.
    if (inRecovery())
        return;
    const bool enabled = updateState != 3 && updateState != 6;
    setTabButtonsEnabled(enabled);
    setMenusEnabled(enabled);
    Ui_MainWindow *f = ui();
    // The casts give the braced list a single element type; with differing pointer types the loop
    // would not compile.
    for (QWidget *widget :
         {static_cast<QWidget *>(f->presetComboBox), static_cast<QWidget *>(f->fullscreenButton),
          static_cast<QWidget *>(f->deviceDebugButton), static_cast<QWidget *>(f->deviceSelectorButton)})
        widget->setEnabled(enabled);
}
