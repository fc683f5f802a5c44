#pragma once

#include "model/config_file.h"

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>

#include <functional>

class AppSettings;
class QAction;
class QObject;
class QUrl;
class QWidget;

namespace vndsp::model {
class DspModel;
}

namespace vn::app {

// What the tune commands need of the window and the connection.
struct TuneCommandHooks
{
    std::function<bool()> isConnected;
    // The update checker is downloading or installing (not idle).
    std::function<bool()> updateRunning;
    // The device restarts, resets to factory settings or downloads.
    std::function<bool()> deviceBusy;
    std::function<void(int screen)> selectScreen;
    std::function<void()> updateScreenButtons;
    // Sets the preset box; with signalsActive the preset switch follows a
    // change of index, otherwise the box's signals are blocked.
    std::function<void(int index, bool signalsActive)> setPresetIndex;
};

// The File menu's tune commands, the save-changes and exit questions and the
// load messages, over the one tune of the DSP model. Every dialog goes through
// the dialog seam with the window as parent. GUI thread only.
class TuneCommands
{
public:
    TuneCommands(vndsp::model::DspModel &model, AppSettings &settings, QWidget *window,
                 TuneCommandHooks hooks);

    // The four File menu commands.
    void newTune();
    void openTuneCommand();
    void saveTuneCommand();
    void saveTuneAsCommand();

    // Asks for a tune file in folder and loads it; returns the chosen path
    // (also when a question was then declined), empty when none was chosen.
    QString openTune(const QString &folder);
    // The message for a load result; 0 and 5 show nothing.
    void showLoadError(int code, const QString &path);
    // After an open that passed over parts of the file: what they were
    // (the first 20, then how many more); nothing for an empty list.
    void showPassedOver(const QString &path, const QList<vndsp::model::TunePassedOver> &list, qint64 total);
    // Writes the tune to its file, or asks for one; true when written. Over
    // a file whose open passed parts over, it first asks: save over it,
    // Save As, or cancel.
    bool saveTune();
    // Asks for a file and writes the tune there; the path, empty when
    // cancelled or not written.
    QString saveTuneAs(const QString &folder);
    // True when the caller may go on (nothing to save, saved or discarded).
    bool confirmSaveChanges();
    bool confirmExit(const QString &reason);
    // The window's close: the question about a running update or device
    // job, then the save-changes one. True when the window may close.
    bool confirmClose();

    // The load messages' support line, and the texts of the questions.
    static QString supportLine();

private:
    // Why an exit needs a question now (a running update, a busy device);
    // empty when it needs none.
    QString exitReason() const;
    // The exit question about reason; NoButton when withdrawWhen came true
    // while it was open.
    QMessageBox::StandardButton askExit(const QString &reason, std::function<bool()> withdrawWhen);

    vndsp::model::DspModel &m_model;
    AppSettings &m_settings;
    QWidget *m_window;
    TuneCommandHooks m_hooks;
    // What the last accepted open passed over, and the file it opened.
    QList<vndsp::model::TunePassedOver> m_passedOver;
    qint64 m_passedOverCount = 0;
    QString m_passedOverFile;
    // Ends the model connection with the commands.
    QObject m_context;
};

// Opens a page that the update server named in the desktop's browser: only
// http and https addresses; any other is logged and ignored. True when
// handed to the desktop.
bool openSupportAddress(const QUrl &address);

// The Help menu's device pages once the update server named them: both
// actions enabled with their tool tips, each opening its own address. The
// handlers live until the actions' connections are removed or context goes.
void setSupportLinks(QAction &userManual, QAction &installGuide, QObject *context,
                     const QString &usermanualUrl, const QString &installguideUrl);

} // namespace vn::app
