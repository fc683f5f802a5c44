/*
 * Shows a device's debug text in a read-only window. setDevice ties the window to one device at a
 * time, and each readyRead from it then leads to readAvailable, which moves the waiting bytes into
 * the text view.
 */
#include "busdiag/qdebug_console_widget.h"

#include "connect/bus_endpoints.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

QDebugConsoleWidget::QDebugConsoleWidget(QString name, QString extension, QWidget *parent)
    : QDialog(parent)
    , m_name(std::move(name))
    , m_extension(std::move(extension))
    , m_text(new QPlainTextEdit(this))
{
    m_text->setReadOnly(true);
    // Past this many blocks the view drops its oldest ones, which bounds its memory.
    m_text->setMaximumBlockCount(10000);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    resize(640, 400);
}

QDebugConsoleWidget::~QDebugConsoleWidget() = default;

QString QDebugConsoleWidget::logName() const
{
    return m_name;
}

QString QDebugConsoleWidget::logExtension() const
{
    return m_extension;
}

void QDebugConsoleWidget::setDevice(vn::QVnpDebugDevice *device)
{
    QObject::disconnect(m_readConnection);
    m_device = device;
    if (device) {
        m_readConnection = connect(device, &QIODevice::readyRead, this, &QDebugConsoleWidget::readAvailable);
        // Bytes that arrived before the connection was made may raise no further signal, so they
        // are fetched now.
        readAvailable();
    }
}

vn::QVnpDebugDevice *QDebugConsoleWidget::device() const
{
    return m_device;
}

void QDebugConsoleWidget::readAvailable()
{
    if (!m_device || !m_device->isOpen())
        return;
    const QByteArray text = m_device->readAll();
    if (!text.isEmpty())
        m_text->appendPlainText(QString::fromUtf8(text));
}
