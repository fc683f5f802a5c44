#include "widgets/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>

namespace Dialogs {
namespace {

class QtResponder final : public Responder
{
public:
    QMessageBox::StandardButton message(const MessageRequest &request) override
    {
        QMessageBox box(request.icon, request.title, request.text, request.buttons, request.parent);
        if (request.richText)
            box.setTextFormat(Qt::RichText);
        box.setDefaultButton(request.defaultButton);
        return QMessageBox::StandardButton(box.exec());
    }

    QString file(const FileRequest &request) override
    {
        switch (request.kind) {
        case FileRequest::Save:
            return QFileDialog::getSaveFileName(request.parent, request.title, request.folder,
                                                request.filter);
        case FileRequest::Folder:
            return QFileDialog::getExistingDirectory(request.parent, request.title, request.folder);
        case FileRequest::Open:
            break;
        }
        return QFileDialog::getOpenFileName(request.parent, request.title, request.folder, request.filter);
    }

    std::optional<QString> item(const ItemRequest &request) override
    {
        bool ok = false;
        QString chosen = QInputDialog::getItem(request.parent, request.title, request.label, request.items,
                                               request.current, request.editable, &ok);
        if (!ok)
            return std::nullopt;
        return chosen;
    }
};

QtResponder g_qtResponder;
Responder *g_responder = &g_qtResponder;

QMessageBox::StandardButton box(QMessageBox::Icon icon, QWidget *parent, const QString &title,
                                const QString &text, QMessageBox::StandardButtons buttons)
{
    MessageRequest request;
    request.parent = parent;
    request.icon = icon;
    request.title = title;
    request.text = text;
    request.buttons = buttons;
    return message(request);
}

} // namespace

Responder *setResponder(Responder *responder)
{
    Responder *previous = g_responder == &g_qtResponder ? nullptr : g_responder;
    g_responder = responder ? responder : &g_qtResponder;
    return previous;
}

QMessageBox::StandardButton message(const MessageRequest &request)
{
    return g_responder->message(request);
}

QString file(const FileRequest &request)
{
    return g_responder->file(request);
}

std::optional<QString> item(const ItemRequest &request)
{
    return g_responder->item(request);
}

QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons buttons)
{
    return box(QMessageBox::Information, parent, title, text, buttons);
}

QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text,
                                    QMessageBox::StandardButtons buttons)
{
    return box(QMessageBox::Warning, parent, title, text, buttons);
}

QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons)
{
    return box(QMessageBox::Question, parent, title, text, buttons);
}

} // namespace Dialogs
