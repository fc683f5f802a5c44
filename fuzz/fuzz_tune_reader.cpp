// Tune files in both forms: the first byte chooses XML or JSON, the rest is
// the document. A document that loads is saved in the other form, and that
// file must load again: the writers never write what the readers refuse.
#include "model/dsp_model.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

QString g_dir;

void writeFile(const QString &path, const uint8_t *data, size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_dir = QDir::tempPath() + QStringLiteral("/fuzz_tune_reader-") + QString::number(getpid());
    QDir().mkpath(g_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int format = data[0] & 1;
    const QString input = g_dir + QStringLiteral("/in.rax");
    writeFile(input, data + 1, size - 1);

    // One model for every input: a load resets it first.
    vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
    if (model->load(input, format, true) == 0) {
        const int other = 1 - format;
        const QString saved = g_dir + QStringLiteral("/saved.rax");
        if (!model->saveAs(saved, false, other)) {
            std::fprintf(stderr, "a loaded tune could not be saved\n");
            std::abort();
        }
        const int reloaded = model->load(saved, other, true);
        if (reloaded != 0) {
            std::fprintf(stderr, "a saved tune loads back with %d\n", reloaded);
            std::abort();
        }
    }
    return 0;
}
