// The A2B import as the bus test form runs it on the GUI thread: reading the
// largest network the device takes (1 master, 8 slaves of 16 peripherals and
// 164 network peripherals) and writing its image file, which should stay
// under 16 ms; and reading a description of the largest size accepted
// (8 MiB, the compact export padded with a comment), the worst a user's file
// can cost before it is refused.

#include "a2b/a2b_parser.h"
#include "export_generator.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QString written(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return file.fileName();
}

void largestNetwork(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = written(dir, QStringLiteral("largest.xml"), a2btest::generatedExport(8, 16, 164));
    const QString image = dir.filePath(QStringLiteral("largest.qmf"));
    A2BParser parser;
    for (auto _ : state) {
        if (parser.parseFile(path) != 1 || parser.writeImageFile(image, 0x00012340, 0x4006) != 1) {
            state.SkipWithError("import failed");
            break;
        }
    }
}
BENCHMARK(largestNetwork)->Unit(benchmark::kMillisecond);

void largestFile(benchmark::State &state)
{
    QTemporaryDir dir;
    QByteArray document = a2btest::compactExport() + "<!--";
    document += QByteArray(A2BParser::maxFileSize - document.size() - 3, 'x') + "-->";
    const QString path = written(dir, QStringLiteral("full.xml"), document);
    A2BParser parser;
    for (auto _ : state) {
        if (parser.parseFile(path) != 1) {
            state.SkipWithError("import failed");
            break;
        }
    }
}
BENCHMARK(largestFile)->Unit(benchmark::kMillisecond);

} // namespace
