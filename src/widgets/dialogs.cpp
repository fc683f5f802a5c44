/*
 * Puts messages, file choices and item choices to the user through one replaceable Responder. The
 * free functions pass each request to the responder in g_responder, which is the Qt one unless
 * setResponder has installed another. The Qt responder builds a dialog from the request, blocks
 * until it closes and returns the answer. The information, warning and question helpers fill in a
 * MessageRequest and take the same path, so an installed responder answers them too.
 */
#include "widgets/dialogs.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QListView>
#include <QPushButton>
#include <QTimer>

namespace Dialogs {

// Builds the box without showing it; the caller owns it. The buttons go in with the constructor
// because the default button and the button texts can apply only to buttons the box already holds.
// A text for a button it lacks is skipped.
std::unique_ptr<QMessageBox> messageBox(const MessageRequest &request)
{
    auto box = std::make_unique<QMessageBox>(request.icon, request.title, request.text, request.buttons,
                                             request.parent);
    if (request.richText)
        box->setTextFormat(Qt::RichText);
    box->setDefaultButton(request.defaultButton);
    box->setInformativeText(request.informativeText);
    for (const auto &[button, text] : request.buttonTexts) {
        if (QAbstractButton *shown = box->button(button))
            shown->setText(text);
    }
    // A QSize is valid when neither side is negative; a default-constructed one is -1 by -1 and
    // leaves the box's base size alone.
    if (request.baseSize.isValid())
        box->setBaseSize(request.baseSize);
    return box;
}

namespace {

// How often an open box asks whether it still holds.
constexpr int WithdrawPoll = 100;

class QtResponder final : public Responder
{
public:
    QMessageBox::StandardButton message(const MessageRequest &request) override
    {
        const std::unique_ptr<QMessageBox> made = messageBox(request);
        QMessageBox &box = *made;
        // Declared after the box, so it is destroyed before it. The timer fires inside the event
        // loop of exec(), and the handler may hold the request by reference because this call does
        // not return until that loop ends. A withdrawn box gives NoButton as its result.
        QTimer watch;
        if (request.withdrawWhen) {
            QObject::connect(&watch, &QTimer::timeout, &box, [&box, &request] {
                if (request.withdrawWhen())
                    box.done(QMessageBox::NoButton);
            });
            watch.start(WithdrawPoll);
        }
        return QMessageBox::StandardButton(box.exec());
    }

    QString file(const FileRequest &request) override
    {
        // Only a request with a stop text needs the dialog built by hand. On either path an empty
        // string means that nothing was chosen.
        if (!request.stopText.isEmpty())
            return fileWithStop(request);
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
        QString text;
        // The optional tells only whether the dialog was accepted; the row inside it is not looked
        // at, so even a row of -1 counts as a choice here.
        if (!runItemDialog(request, text))
            return std::nullopt;
        return text;
    }

    // Takes the row from the dialog instead of searching for the text, so equal items stay apart:
    // with the items a, b, a and the last one picked from a list view, the row is 2.
    std::optional<int> itemRow(const ItemRequest &request) override
    {
        QString text;
        return runItemDialog(request, text);
    }

private:
    // Qt's own dialog rather than the desktop's, which takes no button.
    static QString fileWithStop(const FileRequest &request)
    {
        QFileDialog dialog(request.parent, request.title, request.folder, request.filter);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        switch (request.kind) {
        case FileRequest::Save:
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
            break;
        case FileRequest::Folder:
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly);
            break;
        case FileRequest::Open:
            dialog.setFileMode(QFileDialog::ExistingFile);
            break;
        }
        bool stopped = false;
        // QFileDialog has no function that hands out its button box, so it is looked up by type.
        // If none is found, the dialog runs without the stop button.
        if (auto *buttons = dialog.findChild<QDialogButtonBox *>()) {
            QPushButton *stop = buttons->addButton(request.stopText, QDialogButtonBox::ResetRole);
            stop->setObjectName(QStringLiteral("stopButton"));
            // A button with the reset role does not close the dialog by itself, so the handler
            // rejects it. Cancelling rejects it as well; the flag is what tells the two apart.
            QObject::connect(stop, &QPushButton::clicked, &dialog, [&] {
                stopped = true;
                dialog.reject();
            });
        }
        const bool accepted = dialog.exec() == QDialog::Accepted;
        if (stopped) {
            // Runs after exec() has returned, so the dialog is no longer open while the action
            // works. The caller gets the same empty string as for a cancel and learns of the stop
            // through the action alone.
            if (request.stopAction)
                request.stopAction();
            return {};
        }
        // value(0) gives an empty string for an empty list, where at(0) would need an entry to
        // exist.
        return accepted ? dialog.selectedFiles().value(0) : QString();
    }

    // The row current in the dialog's list when it was accepted.
    static std::optional<int> runItemDialog(const ItemRequest &request, QString &text)
    {
        QInputDialog dialog(request.parent);
        dialog.setWindowTitle(request.title);
        dialog.setLabelText(request.label);
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setOption(QInputDialog::UseListViewForComboBoxItems, request.listView);
        dialog.setComboBoxItems(request.items);
        dialog.setComboBoxEditable(request.editable);
        // The check keeps at() within the list; a row outside it, such as -1, leaves the dialog's
        // own starting choice.
        if (request.current >= 0 && request.current < request.items.size())
            dialog.setTextValue(request.items.at(request.current));
        if (!request.okText.isEmpty())
            dialog.setOkButtonText(request.okText);
        if (!request.cancelText.isEmpty())
            dialog.setCancelButtonText(request.cancelText);
        if (request.size.isValid())
            dialog.resize(request.size);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        text = dialog.textValue();
        if (const auto *list = dialog.findChild<QListView *>())
            return list->currentIndex().row();
        if (const auto *combo = dialog.findChild<QComboBox *>())
            return combo->currentIndex();
        // Without a list or combo box to ask, the row is that of the first item equal to the text,
        // or -1 when there is none.
        return static_cast<int>(request.items.indexOf(text));
    }
};

QtResponder g_qtResponder;
// Never null, since setResponder puts the Qt responder back when it is given null. An installed
// responder is not owned here and has to live until it is replaced.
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
    // The built-in responder is reported as null, so passing the returned value back in restores
    // the earlier state: installing A over the default returns null, and installing B over A
    // returns A.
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

std::optional<int> itemRow(const ItemRequest &request)
{
    return g_responder->itemRow(request);
}

// The fallback for responders that answer only with a text. It finds the first equal item, so with
// the items a, b, a an answer of a gives row 0, whichever was meant. A text that is not among the
// items gives no row, like a cancel.
std::optional<int> Responder::itemRow(const ItemRequest &request)
{
    const std::optional<QString> chosen = item(request);
    if (!chosen)
        return std::nullopt;
    const qsizetype row = request.items.indexOf(*chosen);
    return row < 0 ? std::nullopt : std::optional<int>(static_cast<int>(row));
}

// This and the two functions below differ only in the icon; fields they don't set keep the
// defaults of MessageRequest.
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
