/*
 * Stands in for the real dialogs: while an instance lives, requests that reach the installed
 * responder are stored as prompts and answered from queues the test fills beforehand. The message,
 * file and item requests share one path: build a Prompt, pass it to open, then take the front
 * queue entry or fall back to a default. Instances can nest, since each puts back the responder it
 * replaced, so they must be destroyed in reverse order of creation.
 */
#include "widgets/recording_dialogs.h"

namespace Dialogs {

RecordingResponder::RecordingResponder()
    : previous(setResponder(this))
{}

RecordingResponder::~RecordingResponder()
{
    setResponder(previous);
}

void RecordingResponder::open(Prompt prompt)
{
    // Recorded before whileOpen runs, so the callback already finds this prompt in the list.
    prompts.append(prompt);
    if (whileOpen)
        whileOpen(prompt);
}

QMessageBox::StandardButton RecordingResponder::message(const MessageRequest &request)
{
    Prompt prompt;
    prompt.kind = Prompt::Message;
    prompt.message = request;
    open(prompt);
    // Asked after whileOpen, which may have changed the condition; a withdrawn box leaves
    // messageAnswers untouched for the next one.
    if (request.withdrawWhen && request.withdrawWhen()) {
        prompts.last().withdrawn = true;
        return QMessageBox::NoButton;
    }
    if (!messageAnswers.empty()) {
        const QMessageBox::StandardButton answer = messageAnswers.front();
        messageAnswers.pop_front();
        return answer;
    }
    for (QMessageBox::StandardButton refusal : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Abort}) {
        if (request.buttons.testFlag(refusal))
            return refusal;
    }
    // Button values are single bits, so doubling visits the offered buttons from the lowest value
    // up.
    for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
        if (request.buttons.testAnyFlag(QMessageBox::StandardButton(bit)))
            return QMessageBox::StandardButton(bit);
    }
    return QMessageBox::NoButton;
}

QString RecordingResponder::file(const FileRequest &request)
{
    Prompt prompt;
    prompt.kind = Prompt::File;
    prompt.file = request;
    open(prompt);
    if (fileAnswers.empty())
        return {};
    QString answer = fileAnswers.front();
    fileAnswers.pop_front();
    return answer;
}

std::optional<QString> RecordingResponder::item(const ItemRequest &request)
{
    Prompt prompt;
    prompt.kind = Prompt::Item;
    prompt.item = request;
    open(prompt);
    if (itemAnswers.empty())
        return std::nullopt;
    const QString answer = itemAnswers.front();
    itemAnswers.pop_front();
    if (answer.isNull())
        return std::nullopt;
    return answer;
}

std::optional<int> RecordingResponder::itemRow(const ItemRequest &request)
{
    // With no row queued nothing is recorded here; the base class takes the request over.
    if (itemRowAnswers.empty())
        return Responder::itemRow(request);
    Prompt prompt;
    prompt.kind = Prompt::Item;
    prompt.item = request;
    open(prompt);
    const int row = itemRowAnswers.front();
    itemRowAnswers.pop_front();
    // Zero is a real row, so just negative numbers cancel.
    return row < 0 ? std::nullopt : std::optional<int>(row);
}

QStringList RecordingResponder::messageTexts() const
{
    QStringList texts;
    for (const Prompt &prompt : prompts) {
        if (prompt.kind == Prompt::Message)
            texts.append(prompt.message.title + ": " + prompt.message.text);
    }
    return texts;
}

} // namespace Dialogs
