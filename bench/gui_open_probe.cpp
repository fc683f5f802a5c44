// Opens one tune again and again through the program's own main window and
// its File › Open action, and prints the memory after each open, as
// tv_tune_open_probe does for the model alone.
//
//   tv_gui_open_probe --write <path>    writes the largest tune the model
//                                       holds (4 profiles of 31 mapped
//                                       speakers and a master, each
//                                       equalizer full) to path
//   tv_gui_open_probe <path> <opens> [<screen> [real]]
//                                       builds the main window (under the
//                                       platform QT_QPA_PLATFORM names,
//                                       offscreen by default) on the tab of
//                                       the given screen number (0 by
//                                       default; 0 configuration, 1 channel
//                                       EQ, 2 time alignment, 3 limiter),
//                                       opens path that often and prints
//                                       after each open one line
//
// The file is chosen in a responder that answers without a window, or with
// "real" in Qt's own file dialog, which is shown, given the path and
// accepted.
//
//   open <n> <ms> rss <MB> heap_in_use <MB> heap_free <MB> mmapped <MB>
//        store_blocks <n> store_lent <n> store_kept <n> beyond_blocks <n>
//
// after the curve generator went idle and the deferred deletions ran: the
// process's resident set, the allocator's arenas (in use, free) and its
// mmapped blocks, and the store of shared point curves: its blocks, the
// curves of its blocks lent out and kept free, and the curves made one by one
// beyond its blocks that are alive. The window's settings, data folders and home are kept in a
// temporary folder. Exits with 1 when an open fails.
#include "largest_tune.h"
#include "process_memory.h"

#include "app/application.h"
#include "app/main_window.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "ui_main_window.h"
#include "widgets/recording_dialogs.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointModel;

namespace {

int writeLargestTune(const QString &path)
{
    DspModel *model = DspModel::instance();
    buildLargestTune(model);
    return model->saveAs(path, true, 0) ? 0 : 1;
}

// Runs the events until the curve generator is idle and the deferred
// deletions are done, as the event loop would between two user actions.
void settle()
{
    DspModel *model = DspModel::instance();
    QElapsedTimer waited;
    waited.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (!model->waitGeneratorIdle(std::chrono::steady_clock::now()) && waited.elapsed() < 60000);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("HOME", home.filePath("home").toLocal8Bit());
    vn::app::setupApplication();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path());
    vn::app::startServices();

    if (std::strcmp(argv[1], "--write") == 0) {
        const int code = writeLargestTune(QString::fromLocal8Bit(argv[2]));
        vn::app::shutDownServices();
        return code;
    }

    const QString path = QString::fromLocal8Bit(argv[1]);
    const int opens = std::atoi(argv[2]);
    const int screen = argc > 3 ? std::atoi(argv[3]) : 0;
    const bool realDialog = argc > 4 && std::strcmp(argv[4], "real") == 0;
    std::optional<Dialogs::RecordingResponder> prompts;
    if (!realDialog)
        prompts.emplace();
    // Qt's dialog runs its own event loop: it is found and answered from there.
    QTimer chooser;
    QObject::connect(&chooser, &QTimer::timeout, [&chooser, &path] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        chooser.stop();
        dialog->selectFile(path);
        // Accepted as its Open button would: the dialog checks the choice.
        static_cast<QDialog *>(dialog)->accept();
    });
    MainWindow *window = MainWindow::create();
    window->show();
    Ui_MainWindow *ui = window->form();
    const QList<QAbstractButton *> tabs = {ui->configButton, ui->channelEqButton, ui->timeAlignButton,
                                           ui->limiterButton};
    settle();
    for (int open = 1; open <= opens; ++open) {
        if (screen > 0 && screen < tabs.size())
            tabs[screen]->click();
        if (prompts)
            prompts->fileAnswers = {path};
        else
            chooser.start(10);
        const auto started = std::chrono::steady_clock::now();
        ui->actionOpen->trigger();
        settle();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
        if ((prompts && !prompts->messageTexts().isEmpty()) || DspModel::instance()->fileName() != path) {
            std::fprintf(stderr, "open %d failed: %s\n", open,
                         prompts ? qPrintable(prompts->messageTexts().join(QLatin1Char('|'))) : "");
            return 1;
        }
        const struct mallinfo2 heap = mallinfo2();
        const EqualizerPointModel::SharedCurveFigures curves = EqualizerPointModel::sharedCurveFigures();
        std::printf("open %d %.3f rss %.1f heap_in_use %.1f heap_free %.1f mmapped %.1f store_blocks %zu "
                    "store_lent %zu store_kept %zu beyond_blocks %zu\n",
                    open, took.count(), residentMb(), mb(heap.uordblks), mb(heap.fordblks), mb(heap.hblkhd),
                    curves.blocks, curves.lent, curves.kept, curves.beyondBlocks);
        std::fflush(stdout);
    }
    if (std::getenv("TONVALE_MALLOC_STATS"))
        malloc_stats();
    vn::app::shutDownServices();
    return 0;
}
