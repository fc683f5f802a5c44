#pragma once

#include "scenes/abstract_screen.h"

#include <QDir>
#include <QList>

#include <memory>

namespace Ui {
class ScriptScreen;
}
class ScriptWidget;

// The scripting page: "Run script ..." searches the script folders for script
// modules, lets the user pick one, makes sure a log file is chosen and runs
// the module's script in the script pane below the header; the footer shows
// the log file and opens it.
class ScriptScreen : public AbstractScreen
{
    Q_OBJECT

public:
    explicit ScriptScreen(QWidget *parent = nullptr);
    ~ScriptScreen() override;

    ScriptWidget *scriptWidget() const;

    void onRunScript();
    // Makes sure the script log is set: asks for a file while the stored one
    // is no regular file.
    void chooseLogFile();

public slots:
    void onDspConnected(bool bConnected) override;
    void onOpenLogFile();

protected slots:
    void showEvent(QShowEvent *event) override;

private:
    void addScriptFolder(QStringList &folders, const QDir &folder) const;

    std::unique_ptr<Ui::ScriptScreen> ui;
    QList<QDir> scriptFolders;
};
