#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class QDebugConsoleWidgetPrivate;
class QFile;
class QIODevice;
class Ui_QDebugConsoleWidget;

// The device debug console: the device's debug text as it arrives, every key
// typed sent to the device, pausing the view's scrolling and saving what was
// shown to a log file that then keeps growing. Named without a namespace: the
// style sheet selects it by this class name.
class QDebugConsoleWidget : public QDialog
{
    Q_OBJECT
public:
    // name and extension label the saved log; empty ones fall back to the
    // maker's name and "txt".
    QDebugConsoleWidget(QString name, QString extension, QWidget *parent = nullptr);
    ~QDebugConsoleWidget() override;

    // The debug channel the console reads from and writes to; null detaches.
    void setDevice(QIODevice *device);
    void setLogFile(std::shared_ptr<QFile> file);

public slots:
    void pause(bool v = true);
    void save();
    void writeNote(QString note);
    void setTextEditStyleSheet(QString styleSheet);

private:
    std::unique_ptr<Ui_QDebugConsoleWidget> ui;
    std::unique_ptr<QDebugConsoleWidgetPrivate> d;
};
