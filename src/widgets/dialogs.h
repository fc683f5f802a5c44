#pragma once

#include <QList>
#include <QMessageBox>
#include <QPair>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

// Every prompt of the program goes through one responder: by default Qt's own
// dialogs; tests install a responder that records each prompt and answers it
// without a window. Callers build a request, ask, and act on the answer.
namespace Dialogs {

struct MessageRequest
{
    QWidget *parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // Rich text when set; Qt's automatic detection otherwise.
    bool richText = false;
    // Shown under the main text when not empty.
    QString informativeText{};
    // Texts of their own for some of the buttons.
    QList<QPair<QMessageBox::StandardButton, QString>> buttonTexts{};
    // The box's base size when valid.
    QSize baseSize{};
    // Asked while the box is open: once true, what the box asks about no
    // longer holds, and it closes unanswered (NoButton).
    std::function<bool()> withdrawWhen{};
};

struct FileRequest
{
    enum Kind { Open, Save, Folder };

    QWidget *parent = nullptr;
    Kind kind = Open;
    QString title;
    QString folder;
    QString filter;
    // A button of its own beside the dialog's (no text: none). It closes the
    // dialog without a path, then runs stopAction: a script that asks again
    // and again can be stopped from the dialog it keeps opening.
    QString stopText{};
    std::function<void()> stopAction{};
};

struct ItemRequest
{
    QWidget *parent = nullptr;
    QString title;
    QString label;
    QStringList items;
    int current = 0;
    bool editable = false;
    // Presentation: the items in a list view instead of a combo box, the
    // buttons' texts and the dialog's size (empty: Qt's own).
    bool listView = false;
    QString okText{};
    QString cancelText{};
    QSize size{};
};

class Responder
{
public:
    virtual ~Responder() = default;
    // The button chosen; the escape button's answer when the box is closed.
    virtual QMessageBox::StandardButton message(const MessageRequest &request) = 0;
    // The chosen path; empty when cancelled.
    virtual QString file(const FileRequest &request) = 0;
    // The chosen item; nothing when cancelled.
    virtual std::optional<QString> item(const ItemRequest &request) = 0;
    // The chosen row, for lists whose texts may repeat; nothing when
    // cancelled. By default the row of the first item equal to item's answer.
    virtual std::optional<int> itemRow(const ItemRequest &request);
};

// Installs a responder (not owned) and returns the one it replaces; null
// brings back Qt's dialogs.
Responder *setResponder(Responder *responder);

QMessageBox::StandardButton message(const MessageRequest &request);
// The box the Qt responder opens for request, not yet shown (a test renders
// it to look at).
std::unique_ptr<QMessageBox> messageBox(const MessageRequest &request);
QString file(const FileRequest &request);
std::optional<QString> item(const ItemRequest &request);
std::optional<int> itemRow(const ItemRequest &request);

// Shorthands for the common boxes.
QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);
QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok);
QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Yes |
                                                                            QMessageBox::No);

} // namespace Dialogs
