// Opens one tune in a fresh process, for bench_tune_file: prints "first" and
// the time of the process's first open, then "later" and the time of a
// second open of the same file, both in ms (steady clock), and "fresh_rss"
// and "first_rss", the resident set in MB before and after the first open.
// The process's memory is served as the program's start-up has it served.
// Arguments: the path and the format (0 XML, 1 JSON). Exits with 1 when an
// open fails.
//
// With "bare" as the third argument it makes no model, leaves the memory as
// the C library serves it and parses the file once, as the bare anchor of a
// first open: every token of the XML, or the JSON document; prints "bare"
// and its time in ms.
//
// With a third argument, the number of opens, it opens the file that often
// and prints after each open one line "open", its number, its time in ms and
// the memory then in MB: the process's resident set, the heap the allocator
// holds (its arenas: in use and free), and its mmapped blocks; then the
// store of shared point curves: its blocks, the curves of its blocks lent out
// and kept free, and the curves made one by one beyond its blocks that are
// alive.
#include "process_memory.h"

#include "app/application.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"

#include <QFile>
#include <QJsonDocument>
#include <QString>
#include <QXmlStreamReader>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using vndsp::model::EqualizerPointModel;

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int format = std::atoi(argv[2]);
    if (argc == 4 && std::strcmp(argv[3], "bare") == 0) {
        const auto started = std::chrono::steady_clock::now();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return 1;
        bool parsed = false;
        if (format == 0) {
            QXmlStreamReader reader(&file);
            while (!reader.atEnd())
                reader.readNext();
            parsed = !reader.hasError();
        } else {
            parsed = QJsonDocument::fromJson(file.readAll()).isObject();
        }
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
        if (!parsed)
            return 1;
        std::printf("bare %.3f\n", took.count());
        return 0;
    }
    vn::app::setMemoryPolicy();
    vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
    if (argc == 4) {
        const int opens = std::atoi(argv[3]);
        for (int open = 1; open <= opens; ++open) {
            const auto started = std::chrono::steady_clock::now();
            if (model->load(path, format, false) != 0)
                return 1;
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
            const struct mallinfo2 heap = mallinfo2();
            const EqualizerPointModel::SharedCurveFigures curves = EqualizerPointModel::sharedCurveFigures();
            std::printf("open %d %.3f rss %.1f heap_in_use %.1f heap_free %.1f mmapped %.1f store_blocks %zu "
                        "store_lent %zu store_kept %zu beyond_blocks %zu\n",
                        open, took.count(), residentMb(), mb(heap.uordblks), mb(heap.fordblks),
                        mb(heap.hblkhd), curves.blocks, curves.lent, curves.kept, curves.beyondBlocks);
            std::fflush(stdout);
        }
        if (std::getenv("TONVALE_MALLOC_STATS"))
            malloc_stats();
        delete model;
        return 0;
    }
    const double fresh = residentMb();
    for (const char *name : {"first", "later"}) {
        const auto started = std::chrono::steady_clock::now();
        if (model->load(path, format, false) != 0)
            return 1;
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
        std::printf("%s %.3f\n", name, took.count());
        if (std::strcmp(name, "first") == 0)
            std::printf("fresh_rss %.1f\nfirst_rss %.1f\n", fresh, residentMb());
    }
    delete model;
    return 0;
}
