/*
 * Checks the dialog functions along both of their paths: Qt's real modal dialogs, and a recording
 * responder that answers in their place. A modal call blocks the test until it is answered, so the
 * answer is queued beforehand on a zero timer, which fires inside the dialog's own event loop. A
 * responder takes over when it is constructed and gives way when it is destroyed, so its scope
 * decides which path a call takes. It answers from one queue for each kind of prompt and keeps the
 * prompts in a single list, in the order they were asked.
 */
#include "widgets/dialogs.h"
#include "widgets/recording_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Finds the modal box Qt opened and hands it to check, then presses button.
void answerActiveBox(std::function<void(QMessageBox *)> check, QMessageBox::StandardButton button)
{
    // Must be queued before the blocking call. Both captures are copies, because this function has
    // returned by the time the timer fires. A failing ASSERT leaves the lambda only.
    QTimer::singleShot(0, [check, button] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        check(box);
        // The click ends the box, so check has to run first. The button must be among those the
        // request offers; button() gives null for others.
        box->button(button)->click();
    });
}

} // namespace

TEST(DialogSeam, QtDialogsShowWhatTheRequestSays)
{
    Dialogs::MessageRequest request;
    request.icon = QMessageBox::Warning;
    request.title = "Firmware Update";
    request.text = "Flash <b>now</b>?";
    request.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    request.richText = true;
    answerActiveBox(
        [](QMessageBox *box) {
            EXPECT_EQ(box->windowTitle(), "Firmware Update");
            EXPECT_EQ(box->text(), "Flash <b>now</b>?");
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            EXPECT_EQ(box->textFormat(), Qt::RichText);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
            EXPECT_EQ(box->defaultButton(), nullptr) << "no default button unless asked";
        },
        QMessageBox::Cancel);
    // The returned value is the button clicked by the queued answer, here Cancel and not the first
    // button offered.
    EXPECT_EQ(Dialogs::message(request), QMessageBox::Cancel);

    // No icon is passed to question(), so this shows that it sets the question icon itself.
    answerActiveBox([](QMessageBox *box) { EXPECT_EQ(box->icon(), QMessageBox::Question); },
                    QMessageBox::Yes);
    EXPECT_EQ(Dialogs::question(nullptr, "App Update", "Download?"), QMessageBox::Yes);
}

TEST(DialogSeam, QtBoxesCarryInformativeTextAndButtonTexts)
{
    Dialogs::MessageRequest request;
    request.icon = QMessageBox::Warning;
    request.text = "ERROR";
    request.informativeText = "The unit did not answer.";
    request.buttons = QMessageBox::Close;
    // Texts apply only to buttons the box has. The entry for Ok is ignored and does not add an Ok
    // button, as the null check below shows.
    request.buttonTexts = {{QMessageBox::Close, "    Close    "}, {QMessageBox::Ok, "not offered"}};
    request.baseSize = QSize(600, 120);
    answerActiveBox(
        [](QMessageBox *box) {
            EXPECT_EQ(box->informativeText(), "The unit did not answer.");
            EXPECT_EQ(box->button(QMessageBox::Close)->text(), "    Close    ");
            EXPECT_EQ(box->button(QMessageBox::Ok), nullptr);
            EXPECT_EQ(box->baseSize(), QSize(600, 120));
        },
        QMessageBox::Close);
    EXPECT_EQ(Dialogs::message(request), QMessageBox::Close);
}

// A box whose question no longer holds closes unanswered, on Qt's dialogs
// and on the recording responder alike; one that still holds waits for its
// answer.
TEST(DialogSeam, ABoxWhoseQuestionEndsClosesUnanswered)
{
    // Shared by reference with the predicate and the timer, so it can change while the box is
    // open. It has to outlive each call that uses the request.
    bool holds = true;
    Dialogs::MessageRequest request;
    request.text = "A process is being performed on the device.";
    request.buttons = QMessageBox::Yes | QMessageBox::Cancel;
    request.withdrawWhen = [&holds] { return !holds; };
    // The job ends once the box is up.
    QTimer::singleShot(0, [&holds] {
        // Makes sure the box is really up before the question ends; otherwise the result would not
        // prove that an open box closes.
        ASSERT_NE(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()), nullptr);
        holds = false;
    });
    // NoButton sets a withdrawn box apart from one the user cancelled, although Cancel is offered
    // here.
    EXPECT_EQ(Dialogs::message(request), QMessageBox::NoButton);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The same request can be used again, because its predicate reads the flag anew.
    holds = true;
    answerActiveBox([](QMessageBox *) {}, QMessageBox::Yes);
    EXPECT_EQ(Dialogs::message(request), QMessageBox::Yes);

    // From here to the end of the test the responder takes the calls, and no Qt box opens.
    Dialogs::RecordingResponder recorder;
    recorder.messageAnswers = {QMessageBox::Yes, QMessageBox::Yes};
    // Ends the question while the prompt counts as open, the same moment the timer picked for the
    // real box.
    recorder.whileOpen = [&holds](const Dialogs::RecordingResponder::Prompt &) { holds = false; };
    EXPECT_EQ(Dialogs::message(request), QMessageBox::NoButton);
    // Has to be cleared, or it would end the next question as well.
    recorder.whileOpen = nullptr;
    holds = true;
    EXPECT_EQ(Dialogs::message(request), QMessageBox::Yes);
    ASSERT_EQ(recorder.prompts.size(), 2);
    EXPECT_TRUE(recorder.prompts[0].withdrawn);
    EXPECT_FALSE(recorder.prompts[1].withdrawn);
    // Two answers were queued and two prompts asked, but the first was withdrawn and only the
    // second took one, which leaves one.
    EXPECT_EQ(recorder.messageAnswers.size(), 1u) << "a withdrawn box takes no answer";
}

TEST(DialogSeam, TheRecordingResponderAnswersAndStepsAside)
{
    {
        Dialogs::RecordingResponder outer;
        {
            Dialogs::RecordingResponder inner;
            inner.messageAnswers = {QMessageBox::Ok};
            inner.fileAnswers = {"/tmp/a.qmf"};
            // A null string in the queue stands for a cancelled dialog, so "second" answers the
            // first item prompt and the null string the next. The third finds the queue empty.
            // Both of the last two give nullopt.
            inner.itemAnswers = {"second", QString()};
            int openWhileAsked = 0;
            inner.whileOpen = [&](const Dialogs::RecordingResponder::Prompt &) { ++openWhileAsked; };

            EXPECT_EQ(Dialogs::warning(nullptr, "T", "first", QMessageBox::Ok | QMessageBox::Cancel),
                      QMessageBox::Ok);
            // Queue empty: the refusing answer.
            EXPECT_EQ(Dialogs::warning(nullptr, "T", "second", QMessageBox::Ok | QMessageBox::Cancel),
                      QMessageBox::Cancel);
            // With nothing queued a question gets No, while an information box, asked without
            // naming buttons, gets Ok.
            EXPECT_EQ(Dialogs::question(nullptr, "T", "third"), QMessageBox::No);
            EXPECT_EQ(Dialogs::information(nullptr, "T", "fourth"), QMessageBox::Ok);
            EXPECT_EQ(Dialogs::file({nullptr, Dialogs::FileRequest::Open, "Pick", "/tmp", "*.qmf"}),
                      "/tmp/a.qmf");
            // The only queued file is used up, so the answer is an empty path, as from a cancelled
            // file dialog.
            EXPECT_EQ(Dialogs::file({}), QString());
            EXPECT_EQ(Dialogs::item({nullptr, "Device", "Choose", {"first", "second"}, 0, false}),
                      std::optional<QString>("second"));
            EXPECT_EQ(Dialogs::item({}), std::nullopt);
            EXPECT_EQ(Dialogs::item({}), std::nullopt);

            // Four messages, two files and three items. The hook ran for each of them, whether its
            // answer was queued or not.
            EXPECT_EQ(inner.prompts.size(), 9);
            EXPECT_EQ(openWhileAsked, 9);
            // Only message prompts are listed, each as title, colon and text; file and item
            // prompts are left out.
            EXPECT_EQ(inner.messageTexts(), QStringList({"T: first", "T: second", "T: third", "T: fourth"}));
            EXPECT_EQ(inner.prompts[0].message.icon, QMessageBox::Warning);
            // The index counts prompts of all kinds together: 0 to 3 are the messages, 4 and 5 the
            // files, 6 to 8 the items.
            EXPECT_EQ(inner.prompts[4].file.title, "Pick");
            EXPECT_EQ(inner.prompts[6].item.items, QStringList({"first", "second"}));
        }
        // The outer responder is back in place.
        Dialogs::information(nullptr, "T", "after");
        // The outer responder saw nothing of what was asked while the inner one was in place.
        EXPECT_EQ(outer.messageTexts(), QStringList{"T: after"});
    }
    // And Qt's dialogs after it.
    answerActiveBox([](QMessageBox *box) { EXPECT_EQ(box->text(), "qt"); }, QMessageBox::Ok);
    EXPECT_EQ(Dialogs::information(nullptr, "T", "qt"), QMessageBox::Ok);
}

// The item dialog as a list with its own button texts and size: the row the
// user made current is the answer, also among items with equal texts.
TEST(DialogSeam, TheItemDialogAnswersWithTheCurrentRow)
{
    Dialogs::ItemRequest request;
    request.title = "Script Selector";
    request.label = "Choose:";
    // Two equal texts, so that an answer found by its text could not tell row 0 from row 1.
    request.items = {"Twin", "Twin", "Other"};
    request.listView = true;
    request.okText = "RUN";
    request.cancelText = "CANCEL";
    request.size = QSize(400, 400);
    // Queues the answer for the next item dialog and so has to be called before itemRow(), which
    // blocks.
    auto answer = [](bool accept) {
        QTimer::singleShot(0, [accept] {
            auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Script Selector");
            EXPECT_EQ(dialog->okButtonText(), "RUN");
            EXPECT_EQ(dialog->cancelButtonText(), "CANCEL");
            EXPECT_EQ(dialog->size(), QSize(400, 400));
            auto *list = dialog->findChild<QListView *>();
            ASSERT_NE(list, nullptr);
            // Row 1 is the second "Twin". Looking the chosen text up in the list would give 0
            // instead.
            list->setCurrentIndex(list->model()->index(1, 0));
            accept ? dialog->accept() : dialog->reject();
        });
    };
    answer(true);
    EXPECT_EQ(Dialogs::itemRow(request), std::optional<int>(1));
    // The row is made current here too, yet rejecting the dialog gives no row.
    answer(false);
    EXPECT_EQ(Dialogs::itemRow(request), std::nullopt);

    Dialogs::RecordingResponder responder;
    // Queued rows are used before queued texts, and -1 stands for a cancelled dialog. The four
    // calls below therefore give 2, nothing, row 0 for "Twin", and nothing for "Nowhere", which is
    // not among the items.
    responder.itemRowAnswers = {2, -1};
    responder.itemAnswers = {"Twin", "Nowhere"};
    EXPECT_EQ(Dialogs::itemRow(request), std::optional<int>(2));
    EXPECT_EQ(Dialogs::itemRow(request), std::nullopt);
    // Without rows the text answers, mapped to their first row.
    EXPECT_EQ(Dialogs::itemRow(request), std::optional<int>(0));
    EXPECT_EQ(Dialogs::itemRow(request), std::nullopt);
    EXPECT_EQ(responder.prompts.size(), 4);
    EXPECT_TRUE(responder.prompts[0].item.listView);
}
