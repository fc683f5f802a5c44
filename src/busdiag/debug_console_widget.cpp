#include "busdiag/debug_console_widget.h"

#include "busdiag/debug_text_edit.h"
#include "busdiag/save_paths.h"
#include "ui_debug_console_widget.h"
#include "widgets/dialogs.h"

#include <QDateTime>
#include <QFile>
#include <QScrollBar>

class QDebugConsoleWidgetPrivate : public QObject
{
    Q_OBJECT
public:
    QString name;
    QString extension;
};

QDebugConsoleWidget::QDebugConsoleWidget(QString name, QString extension, QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui_QDebugConsoleWidget>())
    , d(std::make_unique<QDebugConsoleWidgetPrivate>())
{
    ui->setupUi(this);
    ui->textEdit->setFocus();
    d->name = std::move(name);
    d->extension = std::move(extension);
    // Clearing goes through the view's own clear, which lets the log keep
    // the line still open.
    disconnect(ui->clearButton, nullptr, ui->textEdit, nullptr);
    connect(ui->clearButton, &QToolButton::clicked, ui->textEdit, &DebugTextEdit::clearView);
    connect(ui->saveButton, &QPushButton::clicked, this, &QDebugConsoleWidget::save);
    connect(ui->pauseButton, &QToolButton::clicked, this, &QDebugConsoleWidget::pause);
    // Dragging the view back to the top follows the text again; anywhere
    // else holds it.
    connect(ui->textEdit->verticalScrollBar(), &QScrollBar::sliderMoved, this,
            [this](int position) { pause(position != 0); });
}

QDebugConsoleWidget::~QDebugConsoleWidget() = default;

void QDebugConsoleWidget::setDevice(QIODevice *device)
{
    ui->textEdit->setDevice(device);
}

void QDebugConsoleWidget::setLogFile(std::shared_ptr<QFile> file)
{
    ui->textEdit->setLogFile(std::move(file));
}

void QDebugConsoleWidget::pause(bool v)
{
    ui->textEdit->setPause(v);
    ui->pauseButton->setText(v ? tr("Unpause") : tr("Pause"));
    ui->pauseButton->setChecked(v);
}

void QDebugConsoleWidget::save()
{
    const QString name = d->name.isEmpty() ? QStringLiteral("Corvenel") : d->name;
    const QString extension = d->extension.isEmpty() ? QStringLiteral("txt") : d->extension;
    const QString filter = tr("%1 Log (*.%2)").arg(name, extension);
    Dialogs::FileRequest request;
    request.parent = this;
    request.kind = Dialogs::FileRequest::Save;
    request.title = tr("Save log");
    request.filter = filter;
    const QString path = vndsp::masternode::completedSavePath(this, Dialogs::file(request), extension);

    // A cancelled dialog gives an empty path, which does not open either.
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    file->write(tr("%1 Log Data Starting\n").arg(name).toUtf8());
    file->write(
        tr("Time: %1\n\n").arg(QDateTime::currentDateTime().toString("dd/MM/yy - hh:mm:ss")).toUtf8());
    // The line still open follows once it ends, as the view then shows it.
    file->write(ui->textEdit->completedLines().toUtf8());
    file->close();
    ui->textEdit->setLogFile(std::move(file));
}

void QDebugConsoleWidget::writeNote(QString note)
{
    ui->textEdit->debugText(note);
}

void QDebugConsoleWidget::setTextEditStyleSheet(QString styleSheet)
{
    ui->textEdit->setStyleSheet(styleSheet);
}

#include "debug_console_widget.moc"
