#pragma once

#include "widgets/dialogs.h"

#include <QList>

#include <deque>
#include <functional>
#include <optional>

namespace Dialogs {

// A responder for tests: installed for its lifetime, it records every prompt
// and answers from its queues without opening a window. With a queue empty a
// message box gets its refusing answer (Cancel, No or Abort when offered, else
// the first button), a file dialog an empty path and an item dialog nothing.
class RecordingResponder final : public Responder
{
public:
    struct Prompt
    {
        enum Kind { Message, File, Item };
        Kind kind = Message;
        MessageRequest message;
        FileRequest file;
        ItemRequest item;
        // A message box whose question no longer held once whileOpen had
        // run: it closed unanswered.
        bool withdrawn = false;
    };

    RecordingResponder();
    ~RecordingResponder() override;
    RecordingResponder(const RecordingResponder &) = delete;
    RecordingResponder &operator=(const RecordingResponder &) = delete;

    QMessageBox::StandardButton message(const MessageRequest &request) override;
    QString file(const FileRequest &request) override;
    std::optional<QString> item(const ItemRequest &request) override;
    std::optional<int> itemRow(const ItemRequest &request) override;

    // The prompts so far, in order.
    QList<Prompt> prompts;
    std::deque<QMessageBox::StandardButton> messageAnswers;
    std::deque<QString> fileAnswers;
    // A null text answers as a cancelled item dialog.
    std::deque<QString> itemAnswers;
    // Rows for itemRow, taken before itemAnswers; a negative row cancels.
    std::deque<int> itemRowAnswers;
    // Runs while a prompt is open, before it is answered: where a real dialog
    // would spin its event loop.
    std::function<void(const Prompt &)> whileOpen;

    // The message prompts' titles and texts, for compact assertions.
    QStringList messageTexts() const;

private:
    void open(Prompt prompt);

    Responder *previous = nullptr;
};

} // namespace Dialogs
