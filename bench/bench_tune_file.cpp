// Saving and opening the largest tune the model holds: 4 profiles of 31
// mapped speakers and a master, each equalizer full (64 points), in both file
// forms; and opening the largest JSON tune the reader accepts whose
// equalizers hold nothing but empty point objects, as many as the size limit
// lets in. Opening includes the wait for the curve generator. BM_Load... open
// the file again and again in this process; BM_FirstOpen... start a fresh
// process for each run and time its first open (first_ms, the manual time)
// apart from a second open there (later_ms). A bare
// QXmlStreamReader pass and a bare QJsonDocument::fromJson over the same
// files, and Python's xml.etree and json parsing them, are timed in the same
// run as references.

#include "largest_tune.h"
#include "load_average.h"
#include "python_reference.h"

#include "model/config_file.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/volume_point_model.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

using namespace vndsp::model;

namespace {

struct Files
{
    QTemporaryDir dir;
    QString xml;
    QString json;
    // The empty-points tunes: one read straight from its text, one that
    // repeats a key and so goes through QJsonDocument.
    QString emptyPoints;
    QString emptyPointsViaDocument;
    qint64 emptyPointCount = 0;
    bool ready = false;
};

struct Files;
bool writeEmptyPoints(Files &f);

// Builds the tune once and writes it in both forms.
Files &files()
{
    static Files f;
    if (f.ready)
        return f;
    DspModel *model = DspModel::instance();
    buildLargestTune(model);
    f.xml = f.dir.filePath("largest.rax");
    f.json = f.dir.filePath("largest.json");
    f.ready = model->saveAs(f.xml, true, 0) && model->saveAs(f.json, true, 1);
    f.emptyPoints = f.dir.filePath("empty_points.json");
    f.emptyPointsViaDocument = f.dir.filePath("empty_points_document.json");
    f.ready = f.ready && writeEmptyPoints(f);
    return f;
}

// The largest tune's JSON with every equalizer list replaced by empty point
// objects, compact, as many in all as keep the file within the size limit.
bool writeEmptyPoints(Files &f)
{
    QFile source(f.json);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    QJsonObject top = QJsonDocument::fromJson(source.readAll()).object();
    QJsonArray profiles = top.value("profile").toArray();
    const auto emptied = [&](qsizetype perList) {
        const QJsonArray points = QJsonArray::fromVariantList(QVariantList(perList, QVariantMap()));
        QJsonArray result;
        for (const QJsonValue &value : profiles) {
            QJsonObject profile = value.toObject();
            QJsonObject master = profile.value("master").toObject();
            master.insert("eq", points);
            profile.insert("master", master);
            QJsonArray speakers;
            for (const QJsonValue &s : profile.value("speaker").toArray()) {
                QJsonObject speaker = s.toObject();
                speaker.insert("eq", points);
                speakers.append(speaker);
            }
            profile.insert("speaker", speakers);
            result.append(profile);
        }
        QJsonObject out = top;
        out.insert("profile", result);
        return QJsonDocument(out).toJson(QJsonDocument::Compact);
    };
    qsizetype lists = 0;
    for (const QJsonValue &value : profiles)
        lists += 1 + value.toObject().value("speaker").toArray().size();
    // Each empty point is "{}," in compact form; the repeated key adds a few bytes.
    const qsizetype base = emptied(0).size() + 64;
    const qsizetype perList = (MaxTuneFileSize - base) / (3 * lists);
    QByteArray text = emptied(perList);
    f.emptyPointCount = perList * lists;
    QByteArray repeated = text;
    repeated.replace("\"project\":{", "\"project\":{\"name\":\"first\",");
    QFile plain(f.emptyPoints);
    QFile viaDocument(f.emptyPointsViaDocument);
    return text.size() <= MaxTuneFileSize && repeated.size() <= MaxTuneFileSize &&
           plain.open(QIODevice::WriteOnly) && plain.write(text) == text.size() &&
           viaDocument.open(QIODevice::WriteOnly) && viaDocument.write(repeated) == repeated.size();
}

void save(benchmark::State &state, const QString &path, int format)
{
    DspModel *model = DspModel::instance();
    for (auto _ : state) {
        if (!model->saveAs(path, true, format)) {
            state.SkipWithError("save failed");
            return;
        }
    }
    state.counters["file_kB"] = QFileInfo(path).size() / 1000.0;
}

void load(benchmark::State &state, const QString &path, int format)
{
    DspModel *model = DspModel::instance();
    for (auto _ : state) {
        if (model->load(path, format, false) != 0) {
            state.SkipWithError("load failed");
            return;
        }
    }
    state.counters["points"] =
        static_cast<double>(model->speaker(DspModel::FrontLeftTweeter, 3)->equalizer()->count());
}

void BM_SaveXml(benchmark::State &state)
{
    save(state, files().xml, 0);
}
BENCHMARK(BM_SaveXml)->Unit(benchmark::kMillisecond);

void BM_SaveJson(benchmark::State &state)
{
    save(state, files().json, 1);
}
BENCHMARK(BM_SaveJson)->Unit(benchmark::kMillisecond);

void BM_LoadXml(benchmark::State &state)
{
    load(state, files().xml, 0);
}
BENCHMARK(BM_LoadXml)->Unit(benchmark::kMillisecond);

void BM_LoadJson(benchmark::State &state)
{
    load(state, files().json, 1);
}
BENCHMARK(BM_LoadJson)->Unit(benchmark::kMillisecond);

// The empty-points tune is accepted and its points all passed over.
void BM_LoadJsonEmptyPoints(benchmark::State &state)
{
    const Files &f = files();
    if (!f.ready) {
        state.SkipWithError("the tunes were not written");
        return;
    }
    const QString &path = state.range(0) == 0 ? f.emptyPoints : f.emptyPointsViaDocument;
    DspModel *model = DspModel::instance();
    for (auto _ : state) {
        if (model->load(path, 1, false) != 0) {
            state.SkipWithError("load failed");
            return;
        }
    }
    state.counters["file_kB"] = QFileInfo(path).size() / 1000.0;
    state.counters["empty_points"] = static_cast<double>(f.emptyPointCount);
    state.counters["points_kept"] =
        static_cast<double>(model->speaker(DspModel::FrontLeftTweeter, 3)->equalizer()->count());
}
BENCHMARK(BM_LoadJsonEmptyPoints)->ArgName("via_document")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first and a later open in a fresh process (tv_tune_open_probe).
// The probe's "name value" lines; false when it failed.
bool runProbe(const std::string &command, std::map<std::string, double> &values)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char line[128];
    while (std::fgets(line, sizeof line, pipe)) {
        char what[16];
        double value = 0;
        if (std::sscanf(line, "%15s %lf", what, &value) == 2)
            values[what] = value;
    }
    return pclose(pipe) == 0;
}

// Each repetition runs the bare first parse of the file in one fresh process
// and the first open in another, and reports both and their ratio, and the
// resident set's rise over the first open.
void firstOpen(benchmark::State &state, const QString &path, int format)
{
    const std::string command =
        std::string(TONVALE_TUNE_OPEN_PROBE) + " '" + path.toStdString() + "' " + std::to_string(format);
    for (auto _ : state) {
        std::map<std::string, double> bare;
        std::map<std::string, double> open;
        if (!runProbe(command + " bare", bare) || !bare.count("bare")) {
            state.SkipWithError("the probe did not parse the tune");
            return;
        }
        if (!runProbe(command, open) || !open.count("first") || !open.count("later")) {
            state.SkipWithError("the probe did not open the tune");
            return;
        }
        state.counters["first_ms"] = open["first"];
        state.counters["later_ms"] = open["later"];
        state.counters["bare_first_parse_ms"] = bare["bare"];
        state.counters["first_per_bare"] = open["first"] / bare["bare"];
        state.counters["rss_rise_mb"] = open["first_rss"] - open["fresh_rss"];
        state.SetIterationTime(open["first"] / 1e3);
    }
    state.SetLabel(loadAverage());
}

void BM_FirstOpenXml(benchmark::State &state)
{
    firstOpen(state, files().xml, 0);
}
BENCHMARK(BM_FirstOpenXml)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirstOpenJson(benchmark::State &state)
{
    firstOpen(state, files().json, 1);
}
BENCHMARK(BM_FirstOpenJson)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirstOpenJsonEmptyPoints(benchmark::State &state)
{
    firstOpen(state, files().emptyPoints, 1);
}
BENCHMARK(BM_FirstOpenJsonEmptyPoints)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Memory over 50 opens of the file in a fresh process (tv_tune_open_probe):
// the resident set after the first open, its largest rise from one open to
// the next and the open it came at, its peak, and its figure and the heap the
// allocator holds (in use and free) after the last open, in MB.
void repeatedOpens(benchmark::State &state, const QString &path, int format)
{
    constexpr int opens = 50;
    const std::string command = std::string(TONVALE_TUNE_OPEN_PROBE) + " '" + path.toStdString() + "' " +
                                std::to_string(format) + " " + std::to_string(opens);
    for (auto _ : state) {
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot start the probe");
            return;
        }
        char line[256];
        int seen = 0;
        double first = 0, last = 0, peak = 0, step = 0, stepAt = 0, inUse = 0, free = 0, totalMs = 0;
        while (std::fgets(line, sizeof line, pipe)) {
            int open = 0;
            double ms = 0, rss = 0, heapInUse = 0, heapFree = 0, mmapped = 0;
            if (std::sscanf(line, "open %d %lf rss %lf heap_in_use %lf heap_free %lf mmapped %lf", &open, &ms,
                            &rss, &heapInUse, &heapFree, &mmapped) != 6)
                continue;
            ++seen;
            totalMs += ms;
            if (open == 1)
                first = rss;
            else if (rss - last > step) {
                step = rss - last;
                stepAt = open;
            }
            last = rss;
            peak = std::max(peak, rss);
            inUse = heapInUse;
            free = heapFree;
        }
        if (pclose(pipe) != 0 || seen != opens) {
            state.SkipWithError("the probe did not open the tune every time");
            return;
        }
        state.counters["rss_first_mb"] = first;
        state.counters["largest_rise_mb"] = step;
        state.counters["largest_rise_at"] = stepAt;
        state.counters["rss_peak_mb"] = peak;
        state.counters["rss_last_mb"] = last;
        state.counters["heap_in_use_mb"] = inUse;
        state.counters["heap_free_mb"] = free;
        state.SetIterationTime(totalMs / 1e3);
    }
}

void BM_RepeatedOpensMemoryXml(benchmark::State &state)
{
    repeatedOpens(state, files().xml, 0);
}
BENCHMARK(BM_RepeatedOpensMemoryXml)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Opens the file and hands it to one bare parse, as load does, and nothing
// else; a parse that fails ends the benchmark with its message.
void bareParse(benchmark::State &state, const QString &path, const char *(*parse)(QFile &))
{
    for (auto _ : state) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            state.SkipWithError("cannot open the tune");
            return;
        }
        if (const char *error = parse(file)) {
            state.SkipWithError(error);
            return;
        }
    }
}

// Every token of the file.
void BM_BareXmlPass(benchmark::State &state)
{
    bareParse(state, files().xml, [](QFile &file) -> const char * {
        QXmlStreamReader reader(&file);
        int64_t tokens = 0;
        while (!reader.atEnd()) {
            reader.readNext();
            ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
        return reader.hasError() ? "the tune is no XML" : nullptr;
    });
}
BENCHMARK(BM_BareXmlPass)->Unit(benchmark::kMillisecond);

void BM_BareJsonParse(benchmark::State &state)
{
    bareParse(state, files().json, [](QFile &file) -> const char * {
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        benchmark::DoNotOptimize(document);
        return document.isObject() ? nullptr : "the tune is no JSON object";
    });
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

// Python parsing the same two files, best and mean of 20 runs, in ms.
void BM_PythonParseReference(benchmark::State &state)
{
    const Files &f = files();
    const std::string code = "import json, sys, time, xml.etree.ElementTree as ET\n"
                             "def timed(f):\n"
                             "    t = []\n"
                             "    for _ in range(20):\n"
                             "        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)\n"
                             "    return min(t) * 1e3, sum(t) / len(t) * 1e3\n"
                             "print('etree %.3f %.3f' % timed(lambda: ET.parse(sys.argv[1])))\n"
                             "print('json %.3f %.3f' % timed(lambda: json.load(open(sys.argv[2]))))\n";
    const std::string command =
        "/usr/bin/python3 -c \"" + code + "\" '" + f.xml.toStdString() + "' '" + f.json.toStdString() + "'";
    runPythonReference(state, command, 2, "the Python timing did not run", [&state](const char *line) {
        char what[16];
        double best = 0;
        double mean = 0;
        if (std::sscanf(line, "%15s %lf %lf", what, &best, &mean) != 3)
            return false;
        state.counters[std::string(what) + "_best_ms"] = best;
        state.counters[std::string(what) + "_mean_ms"] = mean;
        return true;
    });
}
BENCHMARK(BM_PythonParseReference)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
