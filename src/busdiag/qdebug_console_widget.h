#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class QPlainTextEdit;

namespace vn {
class QVnpDebugDevice;
}

// The device debug console: a window that shows the device's debug text
// channel as it arrives. This first form shows the text only; the log file
// that name and extension describe is not written yet.
class QDebugConsoleWidget : public QDialog
{
    Q_OBJECT
public:
    QDebugConsoleWidget(QString name, QString extension, QWidget *parent);
    ~QDebugConsoleWidget() override;

    QString logName() const;
    QString logExtension() const;

    // Follows device's text from now on; null detaches.
    void setDevice(vn::QVnpDebugDevice *device);
    vn::QVnpDebugDevice *device() const;

private:
    void readAvailable();

    QString m_name;
    QString m_extension;
    QPlainTextEdit *m_text;
    QPointer<vn::QVnpDebugDevice> m_device;
    QMetaObject::Connection m_readConnection;
};
