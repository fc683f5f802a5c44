// Opens one tune in a fresh process, for bench_tune_file: prints "first" and
// the time of the process's first open, then "later" and the time of a
// second open of the same file, both in ms (steady clock). Arguments: the
// path and the format (0 XML, 1 JSON). Exits with 1 when an open fails.
#include "model/dsp_model.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int format = std::atoi(argv[2]);
    for (const char *name : {"first", "later"}) {
        const auto started = std::chrono::steady_clock::now();
        if (model->load(path, format, false) != 0)
            return 1;
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
        std::printf("%s %.3f\n", name, took.count());
    }
    delete model;
    return 0;
}
