#include "tune_file_fixture.h"

#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "model/volume_point_model.h"
#include "platform/debug_output.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <future>
#include <ostream>
#include <string>
#include <vector>

using namespace vndsp::model;
using tunetest::Form;
using tunetest::tuneData;

namespace {

// Collects the diagnostic lines written while it lives.
class TraceCapture
{
public:
    TraceCapture()
    {
        m_previous =
            vn::platform::setDebugOutputSink([this](std::string_view text) { lines.emplace_back(text); });
    }
    ~TraceCapture() { vn::platform::setDebugOutputSink(m_previous); }

    int count(const std::string &message) const
    {
        int n = 0;
        for (const std::string &line : lines)
            n += line.find("[" + message + "]") != std::string::npos;
        return n;
    }

    std::vector<std::string> lines;

private:
    vn::platform::DebugOutputSink m_previous;
};

bool allPeaking(const DspModel *model)
{
    for (int p = 0; p < model->profileMax(); ++p) {
        std::vector<const EqualizerPointListModel *> lists{model->master(p)->equalizer()};
        for (const SpeakerModel *s : model->speakers(p))
            lists.push_back(s->equalizer());
        for (const EqualizerPointListModel *list : lists) {
            for (const SharedPoint &shared : list->points()) {
                if (qobject_cast<const EqualizerPointModel *>(shared.get())->pointType() !=
                    EqualizerPointModel::Peaking)
                    return false;
            }
        }
    }
    return true;
}

QJsonObject readJsonFile(const QString &path)
{
    return QJsonDocument::fromJson(tunetest::readBytes(path)).object();
}

// Every key and array element of a document, by its path.
QStringList keyPaths(const QJsonValue &value, const QString &at = {})
{
    QStringList paths;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            paths << at + "/" + it.key() << keyPaths(it.value(), at + "/" + it.key());
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i)
            paths << at + "[" + QString::number(i) + "]"
                  << keyPaths(array.at(i), at + "[" + QString::number(i) + "]");
    }
    return paths;
}

// The smallest JSON tune read whole: every section the form must carry, one
// profile with its master, named "Small".
QJsonObject smallestJsonTune()
{
    return QJsonObject{
        {"project", QJsonObject{{"version", 215}, {"name", "Small"}}},
        {"outputs", QJsonObject{{"map", QJsonArray{}}}},
        {"inputs", QJsonObject{{"map", QJsonArray{}}, {"gain", QJsonArray{}}}},
        {"profile", QJsonArray{QJsonObject{{"id", 0}, {"master", QJsonObject{{"gain", "0"}}}}}},
        {"headunit",
         QJsonObject{{"bass", 0}, {"mid", 0}, {"treble", 0}, {"fade", 0}, {"balance", 0}, {"volume", 0}}},
    };
}

class TuneRoundTrip : public TuneFileTest, public ::testing::WithParamInterface<Form>
{
};

} // namespace

TEST_P(TuneRoundTrip, SavedTuneLoadsBackAsItWas)
{
    const Form form = GetParam();
    const int format = static_cast<int>(form);
    tunetest::buildTune(model);
    const std::string expected = tunetest::describe(model, form);
    const auto curves = [](const DspModel *m) {
        const EqualizerPointListModel *speakerList = m->speaker(DspModel::FrontLeftWoofer, 1)->equalizer();
        return std::vector<EqualizerBins>{speakerList->datapoints(), speakerList->bins(),
                                          m->master(2)->equalizer()->datapoints()};
    };
    const std::vector<EqualizerBins> expectedCurves = curves(model);
    const QString file = path("tune.rax");
    ASSERT_TRUE(model->saveAs(file, true, format));
    EXPECT_EQ(model->fileName(), file);

    freshModel();
    QSignalSpy loaded(model, &DspModel::loaded);
    ASSERT_EQ(model->load(file, format, false), 0);
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(model->fileName(), file);
    EXPECT_EQ(model->syncFlags(), DspModel::GlobalSyncAllBits);
    EXPECT_EQ(tunetest::describe(model, form), expected);
    EXPECT_TRUE(allPeaking(model));
    // The curves of the loaded lists are computed once the load returns.
    EXPECT_TRUE(curves(model) == expectedCurves);

    if (form == Form::Xml) {
        // The head unit is no part of the XML form.
        EXPECT_EQ(model->headunit()->bass(), 0);
        EXPECT_EQ(model->headunit()->volume(), 0);
        EXPECT_EQ(model->master(0)->volumePoints()->count(), 1u);
        EXPECT_EQ(model->enabledSpeakers() & DspModel::speakerBit(DspModel::CenterTweeter),
                  DspModel::speakerBit(DspModel::CenterTweeter));
    } else {
        EXPECT_EQ(model->dspSerial(), "SN-42");
        EXPECT_EQ(model->master(0)->volumePoints()->count(), 0u);
        EXPECT_EQ(model->speaker(DspModel::FrontLeftTweeter, 0)->limitDbfs(), 0.0);
        // Written, read, but not enabled: the JSON form has no enables.
        EXPECT_FALSE(model->enabledSpeakers() & DspModel::speakerBit(DspModel::CenterTweeter));
        EXPECT_EQ(model->speaker(DspModel::CenterTweeter, 1)->gainDb(), -9.0);
    }
}

// Line ends written as CR LF read as LF; a carriage return on its own is
// left to the form's reader, for which it is white space between the parts
// of a document (a line end written on an old system).
TEST_P(TuneRoundTrip, CarriageReturnsReadAsTheFormSays)
{
    const int format = static_cast<int>(GetParam());
    tunetest::buildTune(model);
    const std::string expected = tunetest::describe(model, GetParam());
    const QString file = path("tune.rax");
    ASSERT_TRUE(model->saveAs(file, true, format));
    const QByteArray written = tunetest::readBytes(file);
    for (const char *lineEnd : {"\r\n", "\r"}) {
        SCOPED_TRACE(QByteArray(lineEnd).toHex().toStdString());
        tunetest::writeBytes(file, QByteArray(written).replace("\n", lineEnd));
        freshModel();
        ASSERT_EQ(model->load(file, format, false), 0) << lastTuneReadFault().toStdString();
        EXPECT_EQ(model->profileName(1), "Night");
        EXPECT_EQ(tunetest::describe(model, GetParam()), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(BothForms, TuneRoundTrip, ::testing::Values(Form::Xml, Form::Json),
                         [](const auto &info) { return info.param == Form::Xml ? "Xml" : "Json"; });

TEST_F(TuneFileTest, WrittenBytesDoNotDependOnTheLocale)
{
    tunetest::buildTune(model);
    for (Form form : {Form::Xml, Form::Json}) {
        const int format = static_cast<int>(form);
        ASSERT_TRUE(model->saveAs(path("c.rax"), false, format));

        // This machine may lack a German C library locale; Qt's default
        // locale is German either way.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const char *german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
        const bool saved = model->saveAs(path("de.rax"), false, format);
        std::setlocale(LC_NUMERIC, "C");
        QLocale::setDefault(QLocale::c());
        ASSERT_TRUE(saved);

        const QByteArray c = tunetest::readBytes(path("c.rax"));
        EXPECT_EQ(c, tunetest::readBytes(path("de.rax"))) << (german ? "with" : "without") << " de_DE";
        EXPECT_TRUE(c.contains("-2.25")) << c.left(200).toStdString();
        EXPECT_FALSE(c.contains("-2,25"));
    }
}

TEST_F(TuneFileTest, XmlDocumentShape)
{
    model->setProduct(0x1a2);
    model->setProfileMax(1);
    ASSERT_TRUE(model->saveAs(path("one.rax"), true, 0));
    const QByteArray text = tunetest::readBytes(path("one.rax"));
    EXPECT_TRUE(
        text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Project version=\"0\" product=\"1a2\""))
        << text.left(120).toStdString();
    // One profile under "inputs" and one at the top.
    EXPECT_EQ(text.count("<profile id=\"0\""), 2);
    EXPECT_FALSE(text.contains("<profile id=\"1\""));
    EXPECT_TRUE(text.contains("\n            <eq count=\"0\"/>\n"));

    model->setProduct(0);
    ASSERT_TRUE(model->save(0));
    EXPECT_TRUE(tunetest::readBytes(path("one.rax")).contains("product=\"0\""));

    // A control character (a device may report one in its name) cannot be
    // carried by XML; it is left out rather than failing every save.
    model->setName("Van\x01 1");
    ASSERT_TRUE(model->save(0));
    freshModel();
    ASSERT_EQ(model->load(path("one.rax"), 0, false), 0);
    EXPECT_EQ(model->name(), "Van 1");
}

TEST_F(TuneFileTest, SaveNeedsAFileNameAndSaveAsKeepsItOnlyWhenAsked)
{
    EXPECT_FALSE(model->save(0));
    EXPECT_FALSE(model->save(1));

    // A copy not kept (the backup before a flash) is no save of the tune:
    // without a file of its own it still has none, and its edits are still
    // unsaved, so closing asks about them.
    model->setName("Edited");
    ASSERT_TRUE(model->isModified());
    EXPECT_TRUE(model->saveAs(path("backup.rax"), false, 0));
    EXPECT_TRUE(QFile::exists(path("backup.rax")));
    EXPECT_TRUE(model->fileName().isEmpty());
    EXPECT_TRUE(model->isModified());
    EXPECT_FALSE(model->save(0));

    // With a file of its own, the backup leaves that file the tune's, and
    // an unedited tune stays unedited.
    ASSERT_TRUE(model->saveAs(path("mine.rax"), true, 0));
    EXPECT_FALSE(model->isModified());
    EXPECT_TRUE(model->saveAs(path("backup2.rax"), false, 1));
    EXPECT_EQ(model->fileName(), path("mine.rax"));
    EXPECT_FALSE(model->isModified());
    model->setName("Edited again");
    const QByteArray mine = tunetest::readBytes(path("mine.rax"));
    EXPECT_TRUE(model->saveAs(path("backup3.rax"), false, 0));
    EXPECT_EQ(model->fileName(), path("mine.rax"));
    EXPECT_TRUE(model->isModified());
    EXPECT_EQ(tunetest::readBytes(path("mine.rax")), mine);
    EXPECT_TRUE(tunetest::readBytes(path("backup3.rax")).contains("Edited again"));
    ASSERT_TRUE(model->save(0));
    EXPECT_FALSE(model->isModified());
    EXPECT_TRUE(tunetest::readBytes(path("mine.rax")).contains("Edited again"));

    // A failed backup changes nothing either, nor does a failed save under a
    // new name: the tune keeps its own file and its unsaved edits.
    model->setName("Edited once more");
    EXPECT_FALSE(model->saveAs(path("no/such/folder/b.rax"), false, 0));
    EXPECT_EQ(model->fileName(), path("mine.rax"));
    EXPECT_TRUE(model->isModified());
    EXPECT_FALSE(model->saveAs(path("no/such/folder/x.rax"), true, 0));
    EXPECT_EQ(model->fileName(), path("mine.rax"));
    EXPECT_TRUE(model->isModified());
}

TEST_F(TuneFileTest, FailedSaveLeavesTheOldFileAsItWas)
{
    tunetest::buildTune(model);
    const QString file = path("tune.rax");
    for (Form form : {Form::Xml, Form::Json}) {
        ASSERT_TRUE(model->saveAs(file, true, static_cast<int>(form)));
        const QByteArray before = tunetest::readBytes(file);
        ASSERT_GT(before.size(), 8192);
        model->setName(form == Form::Xml ? "Changed after the XML save" : "Changed after the JSON save");

        // The disk fills up after 4 KiB: every later write fails.
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto *previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool saved = model->save(static_cast<int>(form));
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previousHandler);

        EXPECT_FALSE(saved);
        EXPECT_EQ(tunetest::readBytes(file), before);
        EXPECT_TRUE(model->isModified());
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"tune.rax"});
    }
}

namespace {

struct RefusedCase
{
    const char *name;
    const char *file; // in the tune data folder; null for a missing file
    int format;
    bool ignoreProduct;
    int code;
    // Makes the file instead, when given.
    QByteArray (*make)() = nullptr;
};

// Hostile documents, made here rather than kept as data. A tune element with
// one 4000-character entity referenced 10,000 times (about 80 MB once
// expanded).
QByteArray repeatedEntity()
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE Project [<!ENTITY a \"" + QByteArray(4000, 'x') +
           "\">]>\n<Project version=\"215\" name=\"" + QByteArray("&a;").repeated(10000) + "\"/>\n";
}

// Ten entities, each referencing the previous one ten times.
QByteArray nestedEntities()
{
    QByteArray doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE Project [<!ENTITY e0 \"laugh\">";
    for (int k = 1; k < 10; ++k)
        doc += "<!ENTITY e" + QByteArray::number(k) + " \"" +
               ("&e" + QByteArray::number(k - 1) + ";").repeated(10) + "\">";
    return doc + "]>\n<Project version=\"215\" name=\"&e9;\"/>\n";
}

// A tune whose elements nest depth deep, "Project" included.
QByteArray nestedTune(int depth)
{
    return "<Project version=\"215\" name=\"Deep\">" + QByteArray("<x>").repeated(depth - 1) +
           QByteArray("</x>").repeated(depth - 1) + "</Project>\n";
}

QByteArray deep65()
{
    return nestedTune(65);
}

// The same depth, each element with an attribute that holds a tag's end.
QByteArray deep65QuotedEnds()
{
    return "<Project version=\"215\" name=\"/>\">" + QByteArray("<x a='/>' b=\">\">").repeated(64) +
           QByteArray("</x>").repeated(64) + "</Project>\n";
}

// The same depth in UTF-16, whose markup is no longer single bytes.
QByteArray deep65Utf16()
{
    const QString text = QChar(0xfeff) + QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") +
                         QString::fromLatin1(deep65());
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

QByteArray jsonArrays65()
{
    return R"({"project": {"version": 215}, "deep": )" + QByteArray("[").repeated(65) +
           QByteArray("]").repeated(65) + "}";
}

// The same depth behind a string that ends in an escaped backslash, so that
// its closing quote closes it, and a string that holds an escaped quote.
QByteArray jsonArrays65AfterEscapes()
{
    return R"({"project": {"version": 215, "name": "a\\", "b": "c\"]]]"}, "deep": )" +
           QByteArray("[").repeated(65) + QByteArray("]").repeated(65) + "}";
}

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedFile : public TuneFileTest, public ::testing::WithParamInterface<RefusedCase>
{
};

} // namespace

TEST_P(RefusedFile, ChangesNothing)
{
    const RefusedCase &c = GetParam();
    // A connected device's product: it decides which tunes are refused.
    model->setDeviceOutputs(16);
    model->setProduct(0x34);
    model->mapSpeaker(DspModel::FrontLeftTweeter, 9, false);
    model->setProfile(3);
    ASSERT_TRUE(model->saveAs(path("mine.rax"), true, 0));
    model->setName("Unsaved edit");
    const std::string before = tunetest::describe(model, Form::Xml);

    QSignalSpy loaded(model, &DspModel::loaded);
    QSignalSpy updated(model, &DspModel::modelUpdated);
    QSignalSpy profile(model, &DspModel::profileChanged);
    QString file = c.file ? tuneData(c.file) : path("missing.rax");
    if (c.make) {
        file = path("hostile.rax");
        tunetest::writeBytes(file, c.make());
    }
    EXPECT_EQ(model->load(file, c.format, c.ignoreProduct), c.code);

    EXPECT_EQ(tunetest::describe(model, Form::Xml), before);
    EXPECT_EQ(model->fileName(), path("mine.rax"));
    EXPECT_TRUE(model->isModified());
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(profile.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFile,
    ::testing::Values(
        RefusedCase{"OtherXml", "not_a_tune.xml", 0, false, 1},
        RefusedCase{"Binary", "binary.rax", 0, false, 1}, RefusedCase{"Empty", "empty.rax", 0, false, 1},
        RefusedCase{"Missing", nullptr, 0, false, 3}, RefusedCase{"NewerVersion", "v216.rax", 0, true, 4},
        RefusedCase{"OtherProduct", "other_product.rax", 0, false, 5},
        RefusedCase{"XmlAsJson", "v207.rax", 1, false, 1},
        RefusedCase{"EmptyAsJson", "empty.rax", 1, false, 1},
        RefusedCase{"MissingJson", nullptr, 1, false, 3},
        RefusedCase{"RepeatedEntity", nullptr, 0, false, 1, repeatedEntity},
        RefusedCase{"NestedEntities", nullptr, 0, false, 1, nestedEntities},
        RefusedCase{"Nested65", nullptr, 0, false, 1, deep65},
        RefusedCase{"Nested65QuotedEnds", nullptr, 0, false, 1, deep65QuotedEnds},
        RefusedCase{"Nested65Utf16", nullptr, 0, false, 1, deep65Utf16},
        RefusedCase{"JsonArrays65", nullptr, 1, false, 1, jsonArrays65},
        RefusedCase{"JsonArrays65AfterEscapes", nullptr, 1, false, 1, jsonArrays65AfterEscapes}),
    [](const auto &info) { return std::string(info.param.name); });

// What no tune can be is refused before it is read: a FIFO (whose opening
// would wait for a writer for good) and a file one byte beyond the size
// limit (a sparse one, so it costs no disk).
TEST_F(TuneFileTest, AFifoOrAHugeFileIsNoTuneAtOnce)
{
    const QString fifo = path("fifo.rax");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString huge = path("huge.rax");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(MaxTuneFileSize + 1));
    }
    model->setProduct(0x34);
    model->mapSpeaker(DspModel::FrontLeftTweeter, 9, false);
    ASSERT_TRUE(model->saveAs(path("mine.rax"), true, 0));
    model->setName("Unsaved edit");
    const std::string before = tunetest::describe(model, Form::Xml);
    QSignalSpy loaded(model, &DspModel::loaded);

    for (const QString &file : {fifo, huge}) {
        for (const int format : {0, 1}) {
            SCOPED_TRACE(file.toStdString() + " format " + std::to_string(format));
            auto load = std::async(std::launch::async, [&] { return model->load(file, format, false); });
            if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                // Let the blocked opening go before failing.
                const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                ADD_FAILURE() << "the load waits";
                load.wait();
                ::close(writer);
                continue;
            }
            EXPECT_EQ(load.get(), 1);
        }
    }
    EXPECT_EQ(tunetest::describe(model, Form::Xml), before);
    EXPECT_EQ(model->fileName(), path("mine.rax"));
    EXPECT_TRUE(model->isModified());
    EXPECT_EQ(loaded.count(), 0);
}

// The nesting limit refuses only what lies beyond it: elements, not tags
// inside comments, character data or processing instructions, nor tag ends
// in text.
TEST_F(TuneFileTest, TuneNested64DeepStillLoads)
{
    const QByteArray tags = QByteArray("<x>").repeated(70);
    const QByteArray deep64 = nestedTune(64);
    const QByteArray inside = "<Project version=\"215\" name=\"Deep\"><!--" + tags + "--><a><![CDATA[" +
                              tags + "]]></a><?pi " + tags + "?><b>/> a/></b></Project>\n";
    const QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + deep64;
    for (const QByteArray &bytes : {deep64, inside, latin1}) {
        SCOPED_TRACE(bytes.left(80).toStdString());
        const QString file = path("deep.rax");
        tunetest::writeBytes(file, bytes);
        ASSERT_EQ(model->load(file, 0, false), 0);
        EXPECT_EQ(model->name(), "Deep");
        model->setName("Other");
    }
}

// A tune is read piece by piece: characters of several bytes and values that
// lie across the pieces read as written, in each encoding a tune comes in.
TEST_F(TuneFileTest, ValuesAcrossReadPiecesReadAsWritten)
{
    const struct
    {
        QStringEncoder::Encoding encoding;
        const char *declared;
        QString name;
    } cases[] = {
        {QStringEncoder::Utf8, "UTF-8", QStringLiteral("a\u00e9\u20ac\U0001F600").repeated(2500)},
        {QStringEncoder::Latin1, "ISO-8859-1", QStringLiteral("a\u00e9\u00ff").repeated(6000)},
        {QStringEncoder::Utf16LE, "UTF-16", QStringLiteral("a\u00e9\u20ac\U0001F600").repeated(2500)},
    };
    struct Point
    {
        double frequency, magnitude, qLeft, qRight;
    };
    std::vector<Point> points;
    QString eq;
    for (int k = 0; k < 64; ++k) {
        points.push_back({20.5 + 300 * k, -12.25 + 0.5 * k, 0.5 + 0.125 * k, 8.0 - 0.0625 * k});
        const Point &p = points.back();
        eq += QStringLiteral("<point type=\"peaking\" freq=\"%1\" mag=\"%2\" qleft=\"%3\" qright=\"%4\"/>\n")
                  .arg(p.frequency)
                  .arg(p.magnitude)
                  .arg(p.qLeft)
                  .arg(p.qRight);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declared);
        freshModel();
        const QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\n"
                                            "<Project version=\"212\" name=\"%2\">\n<profile id=\"0\">"
                                            "<master gain=\"0\"><eq count=\"64\">\n%3</eq></master>"
                                            "</profile>\n</Project>\n")
                                 .arg(QLatin1StringView(c.declared), c.name, eq);
        QStringEncoder encoder(c.encoding, c.encoding == QStringEncoder::Utf16LE
                                               ? QStringConverter::Flag::WriteBom
                                               : QStringConverter::Flag::Default);
        const QByteArray bytes = encoder.encode(text);
        ASSERT_FALSE(encoder.hasError());
        const QString file = path("pieces.rax");
        tunetest::writeBytes(file, bytes);
        ASSERT_EQ(model->load(file, 0, false), 0) << lastTuneReadFault().toStdString();
        EXPECT_EQ(model->name(), c.name.toStdString());
        const std::vector<SharedPoint> read = model->master(0)->equalizer()->points();
        ASSERT_EQ(read.size(), points.size());
        for (size_t k = 0; k < points.size(); ++k) {
            const auto *point = static_cast<const EqualizerPointModel *>(read[k].get());
            EXPECT_EQ(point->frequency(), points[k].frequency) << k;
            EXPECT_EQ(point->magnitude(), points[k].magnitude) << k;
            EXPECT_EQ(point->qLeft(), points[k].qLeft) << k;
            EXPECT_EQ(point->qRight(), points[k].qRight) << k;
        }
    }
}

// Brackets and braces inside JSON strings, escaped quotes and backslashes
// among them, are no nesting: the tune loads with the name as written.
TEST_F(TuneFileTest, JsonStringsHoldAnyBrackets)
{
    const QByteArray brackets = QByteArray("[{").repeated(40);
    const QByteArray name = brackets + "\\\\\\\"" + brackets + "\\\\";
    QJsonObject top = smallestJsonTune();
    top["deep"] = QJsonArray{QJsonArray{QJsonArray{}}};
    QByteArray text = QJsonDocument(top).toJson();
    text.replace("\"Small\"", "\"" + name + "\"");
    const QString file = path("strings.rax");
    tunetest::writeBytes(file, text);
    ASSERT_EQ(model->load(file, 1, false), 0) << lastTuneReadFault().toStdString();
    EXPECT_EQ(model->name(), (brackets + "\\\"" + brackets + "\\").toStdString());
}

// A tune as this program writes it is read straight from its text; the same
// tune with one key spelled with an escape goes through QJsonDocument. Both
// give the same model, and a save after either the same document.
TEST_F(TuneFileTest, JsonTuneReadsTheSameWhicheverWayItIsParsed)
{
    tunetest::buildTune(model);
    const QString plain = path("plain.json");
    ASSERT_TRUE(model->saveAs(plain, false, 1));
    QByteArray text = tunetest::readBytes(plain);
    ASSERT_TRUE(text.contains("\"version\""));
    text.replace("\"version\"", "\"vers\\u0069on\"");
    const QString escaped = path("escaped.json");
    tunetest::writeBytes(escaped, text);

    std::string described[2];
    QByteArray saved[2];
    for (int k = 0; k < 2; ++k) {
        freshModel();
        ASSERT_EQ(model->load(k == 0 ? plain : escaped, 1, false), 0);
        described[k] = tunetest::describe(model, Form::Json);
        ASSERT_TRUE(model->saveAs(path("saved.json"), false, 1));
        saved[k] = tunetest::readBytes(path("saved.json"));
    }
    EXPECT_EQ(described[1], described[0]);
    EXPECT_EQ(saved[1], saved[0]);
}

// A list of points none of which parses: every point is traced and every
// value counted, while only the first ones are listed with their texts.
TEST_F(TuneFileTest, JsonPointsThatDoNotParseAreAllCountedAndTraced)
{
    tunetest::buildTune(model);
    ASSERT_TRUE(model->saveAs(path("points.json"), false, 1));
    QJsonObject top = readJsonFile(path("points.json"));
    QJsonArray profiles = top["profile"].toArray();
    QJsonObject profile = profiles[0].toObject();
    QJsonArray speakers = profile["speaker"].toArray();
    ASSERT_FALSE(speakers.isEmpty());
    QJsonObject speaker = speakers[0].toObject();
    constexpr int Points = 1000;
    speaker["eq"] = QJsonArray::fromVariantList(QVariantList(Points, QVariantMap()));
    speakers[0] = speaker;
    profile["speaker"] = speakers;
    profiles[0] = profile;
    top["profile"] = profiles;
    tunetest::writeBytes(path("empty.json"), QJsonDocument(top).toJson());

    freshModel();
    TraceCapture trace;
    ASSERT_EQ(model->load(path("empty.json"), 1, false), 0);
    EXPECT_EQ(trace.count("Failed to parse EQ point!"), Points);
    EXPECT_EQ(lastTunePassedOverCount(), 4 * Points);
    const QList<TunePassedOver> listed = lastTunePassedOver();
    ASSERT_EQ(listed.size(), PassedOverShown);
    EXPECT_TRUE(listed.front().element.startsWith("profile 0 speaker "))
        << listed.front().element.toStdString();
    EXPECT_TRUE(listed.front().element.endsWith(" eq point frequency"))
        << listed.front().element.toStdString();
    EXPECT_EQ(listed.front().reason, "missing");
    ASSERT_TRUE(settle());
}

// The object a save fills is that of the last JSON tune read, whichever way it
// was read, also when an XML tune was read since.
// What a JSON tune held beyond the model is written back by a JSON save of
// that tune only: a tune opened from XML after it, or a reset model, saves
// as JSON the keys and elements a model that never read the JSON tune saves
// (what the model itself kept of it, such as its options, aside).
TEST_F(TuneFileTest, JsonSaveFillsTheLastJsonTuneRead)
{
    ASSERT_EQ(model->load(tuneData("v209.rax"), 0, false), 0);
    ASSERT_TRUE(model->saveAs(path("only_xml.json"), false, 1));
    const QJsonObject onlyXml = readJsonFile(path("only_xml.json"));
    freshModel();
    ASSERT_TRUE(model->saveAs(path("only_reset.json"), false, 1));
    const QJsonObject onlyReset = readJsonFile(path("only_reset.json"));

    const QString file = path("merge.json");
    ASSERT_TRUE(QFile::copy(tuneData("merge.json"), file));
    ASSERT_EQ(model->load(file, 1, false), 0);
    ASSERT_EQ(model->load(tuneData("v209.rax"), 0, false), 0);
    ASSERT_TRUE(model->saveAs(path("after_xml.json"), false, 1));
    EXPECT_FALSE(readJsonFile(path("after_xml.json")).contains("custom"));
    EXPECT_EQ(keyPaths(readJsonFile(path("after_xml.json"))), keyPaths(onlyXml));

    ASSERT_EQ(model->load(file, 1, false), 0);
    model->reset(false, true, true, true, true);
    ASSERT_TRUE(model->saveAs(path("after_reset.json"), false, 1));
    EXPECT_EQ(keyPaths(readJsonFile(path("after_reset.json"))), keyPaths(onlyReset));

    ASSERT_EQ(model->load(file, 1, false), 0);
    ASSERT_TRUE(model->saveAs(path("again.json"), false, 1));
    EXPECT_EQ(readJsonFile(path("again.json"))["custom"].toObject()["keep"].toArray().size(), 3);

    // A JSON document read through QJsonDocument takes its place.
    QByteArray other = QJsonDocument(smallestJsonTune()).toJson();
    other.replace("\"project\"", "\"caf\\u00e9\": true, \"project\"");
    tunetest::writeBytes(path("other.json"), other);
    ASSERT_EQ(model->load(path("other.json"), 1, false), 0) << lastTuneReadFault().toStdString();
    ASSERT_TRUE(model->saveAs(path("after_other.json"), false, 1));
    const QJsonObject top = readJsonFile(path("after_other.json"));
    EXPECT_FALSE(top.contains("custom"));
    EXPECT_TRUE(top[QString::fromUtf8("caf\u00e9")].toBool());
}

// Opening a tune is no edit, whatever it holds (time alignment included);
// the first edit is one.
TEST_F(TuneFileTest, OpeningIsNotModifying)
{
    std::vector<QString> files;
    for (const QString &name : QDir(tuneData("")).entryList({"*.rax"}, QDir::Files))
        files.push_back(tuneData(name.toUtf8().constData()));
    tunetest::buildTune(model);
    ASSERT_TRUE(model->saveAs(path("built.rax"), false, 0));
    files.push_back(path("built.rax"));

    int opened = 0;
    for (const QString &file : files) {
        for (const Form form : {Form::Xml, Form::Json}) {
            freshModel();
            QString source = file;
            if (form == Form::Json) {
                // The same tune in the JSON form.
                if (model->load(file, 0, false) != 0)
                    continue;
                source = path("converted.json");
                ASSERT_TRUE(model->saveAs(source, false, 1));
                freshModel();
            }
            SCOPED_TRACE(testing::Message() << file.toStdString() << " as " << testing::PrintToString(form));
            if (model->load(source, static_cast<int>(form), false) != 0)
                continue;
            ++opened;
            EXPECT_FALSE(model->isModified());
            model->speaker(DspModel::FrontLeftWoofer, 0)->setGainDb(-4.5);
            EXPECT_TRUE(model->isModified());
        }
    }
    EXPECT_GE(opened, 12);
}

TEST_F(TuneFileTest, TruncatedTuneIsRefusedAndLeavesTheModelAsItWas)
{
    model->setName("Before");
    QSignalSpy loaded(model, &DspModel::loaded);
    EXPECT_EQ(model->load(tuneData("truncated.rax"), 0, false), 1);

    EXPECT_TRUE(lastTuneReadFault().startsWith("line ")) << lastTuneReadFault().toStdString();
    EXPECT_TRUE(model->fileName().isEmpty());
    EXPECT_EQ(model->profile(), 0);
    // Refused before the model was touched: nothing was loaded.
    EXPECT_EQ(loaded.count(), 0);
    // The edit before the open is still unsaved, and still waits for the
    // device: nothing more is marked for it.
    EXPECT_TRUE(model->isModified());
    EXPECT_EQ(model->syncFlags(), DspModel::GlobalSyncName);
    // Nothing of the part read stays.
    EXPECT_EQ(model->name(), "Before");
    EXPECT_EQ(model->speakerChannel(DspModel::FrontRightTweeter), -1);
    EXPECT_EQ(model->speaker(DspModel::FrontLeftTweeter, 0)->gainDb(), 0.0);
}

TEST_F(TuneFileTest, ProductCheck)
{
    // Refused while a device of another product is connected, unless told
    // otherwise.
    model->setDeviceOutputs(16);
    model->setProduct(0x34);
    EXPECT_EQ(model->load(tuneData("other_product.rax"), 0, true), 0);
    EXPECT_EQ(model->product(), 0x34);
    EXPECT_EQ(model->speakerChannel(DspModel::LeftSubWoofer), 4);

    // A model without a product takes the file's.
    freshModel();
    EXPECT_EQ(model->load(tuneData("other_product.rax"), 0, false), 0);
    EXPECT_EQ(model->product(), 0x12);
}

// Without a device, each tune decides its own version and product: the tune
// opened before leaves nothing of its own in the next one, in either form,
// and a tune of another product is no refusal.
TEST_F(TuneFileTest, WithoutADeviceEachTuneDecidesItsOwnVersionAndProduct)
{
    // Version 210, product 1a2, four presets that differ in upmix and time
    // alignment.
    tunetest::buildTune(model);
    ASSERT_TRUE(model->saveAs(path("v210.rax"), false, 0));
    ASSERT_TRUE(model->saveAs(path("v210.json"), false, 1));
    freshModel();
    model->setVersion(215);
    model->setProduct(0x439);
    model->setName("Product 439");
    ASSERT_TRUE(model->saveAs(path("p439.rax"), false, 0));

    for (const Form form : {Form::Xml, Form::Json}) {
        SCOPED_TRACE(form == Form::Xml ? "XML" : "JSON");
        const QString second = path(form == Form::Xml ? "v210.rax" : "v210.json");
        freshModel();
        ASSERT_EQ(model->load(second, int(form), false), 0);
        const std::string alone = tunetest::describe(model, form);
        for (const QString &first : {tuneData("v207.rax"), path("p439.rax")}) {
            SCOPED_TRACE(first.toStdString());
            freshModel();
            ASSERT_EQ(model->load(first, 0, false), 0);
            ASSERT_EQ(model->load(second, int(form), false), 0);
            EXPECT_EQ(model->version(), 210);
            EXPECT_EQ(model->product(), 0x1a2);
            ASSERT_TRUE(model->saveAs(path("again"), false, int(form)));
            freshModel();
            ASSERT_EQ(model->load(path("again"), int(form), false), 0);
            EXPECT_EQ(tunetest::describe(model, form), alone);
        }
    }
}

TEST_F(TuneFileTest, Version207GainsAreLoweredOnlyForNewerModels)
{
    struct Row
    {
        int modelVersion;
        double step;
        int versionAfter;
    };
    for (const Row &row : {Row{210, 3.0, 210}, Row{0, 0.0, 207}}) {
        freshModel();
        // A connected device's version decides; without a device, the file's.
        if (row.modelVersion != 0)
            model->setDeviceOutputs(16);
        model->setVersion(row.modelVersion);
        ASSERT_EQ(model->load(tuneData("v207.rax"), 0, false), 0);
        EXPECT_EQ(model->version(), row.versionAfter);
        EXPECT_DOUBLE_EQ(model->master(0)->gainDb(), -2.0 - row.step);
        EXPECT_DOUBLE_EQ(model->speaker(DspModel::FrontLeftTweeter, 0)->gainDb(), 1.5 - row.step);
        const auto masterPoint = model->master(0)->equalizer()->at(0).lock();
        const auto speakerPoint = model->speaker(DspModel::FrontLeftTweeter, 0)->equalizer()->at(0).lock();
        ASSERT_TRUE(masterPoint && speakerPoint);
        EXPECT_DOUBLE_EQ(qobject_cast<EqualizerPointModel *>(masterPoint.get())->magnitude(), 4.0 - row.step);
        EXPECT_DOUBLE_EQ(qobject_cast<EqualizerPointModel *>(speakerPoint.get())->magnitude(),
                         -2.5 - row.step);
    }
}

TEST_F(TuneFileTest, UpmixAndTimeAlignmentPlacementFollowsTheVersion)
{
    // Up to 208 both sit under "Project" and go to the profile it names; from
    // 209 on only those inside a "profile" count.
    ASSERT_EQ(model->load(tuneData("v208.rax"), 0, false), 0);
    EXPECT_EQ(model->profile(), 2);
    EXPECT_TRUE(model->upmix(2)->enabled());
    EXPECT_EQ(model->upmix(2)->algorithm(), UpmixModel::ADP);
    EXPECT_EQ(model->upmix(2)->adpGamma(), 0.125);
    EXPECT_EQ(model->timeAlign(2)->distanceFurthest(), 200.0);
    EXPECT_FALSE(model->upmix(1)->enabled());
    EXPECT_EQ(model->timeAlign(1)->distanceFurthest(), 0.0);

    freshModel();
    ASSERT_EQ(model->load(tuneData("v209.rax"), 0, false), 0);
    EXPECT_EQ(model->upmix(1)->algorithm(), UpmixModel::LMS);
    EXPECT_EQ(model->upmix(1)->lmsRate(), 0.75);
    EXPECT_EQ(model->timeAlign(1)->distanceClosest(), 30.0);
    EXPECT_FALSE(model->upmix(2)->enabled());
    EXPECT_EQ(model->timeAlign(2)->distanceFurthest(), 0.0);
}

TEST_F(TuneFileTest, AFileWithoutVersionIsReadWithThePreviousReadsVersion)
{
    ASSERT_EQ(model->load(tuneData("v209.rax"), 0, false), 0);
    ASSERT_EQ(model->load(tuneData("no_version.rax"), 0, false), 0);
    EXPECT_EQ(xmlFileVersion(), 209);
    EXPECT_EQ(model->upmix(1)->algorithm(), UpmixModel::PSD_R_L);

    // Read first after start-up: version 0, so the "upmix" inside the
    // profile is in the wrong place.
    freshModel();
    ASSERT_EQ(model->load(tuneData("no_version.rax"), 0, false), 0);
    EXPECT_EQ(model->upmix(1)->algorithm(), UpmixModel::Summing);
}

TEST_F(TuneFileTest, Version100InputGains)
{
    ASSERT_EQ(model->load(tuneData("v100_gains.rax"), 0, false), 0);
    EXPECT_EQ(model->version(), 100);
    // "chimegain" goes to input 0, taken as input 1, and "navgain" to input 1
    // after it.
    EXPECT_EQ(model->inputGain(1, 0), -9.0);
    EXPECT_EQ(model->inputGain(2, 0), 2.0);
    EXPECT_EQ(model->inputGain(3, 0), -3.0);
    // Later "gain" elements only fill inputs still at 0 dB.
    EXPECT_EQ(model->inputGain(5, 0), -12.0);
}

TEST_F(TuneFileTest, LegacySpeakerKeys)
{
    ASSERT_EQ(model->load(tuneData("legacy_keys.rax"), 0, false), 0);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftMidrange), 3);
    EXPECT_EQ(model->speakerChannel(DspModel::CenterMidrange), 5);
    EXPECT_EQ(model->speaker(DspModel::FrontLeftMidrange, 0)->gainDb(), -4.0);
    EXPECT_TRUE(model->speaker(DspModel::FrontLeftMidrange, 0)->mute());
    EXPECT_EQ(model->speaker(DspModel::CenterMidrange, 0)->gainDb(), -1.0);
    EXPECT_EQ(model->dspSerial(), "AMP-7");
}

// Points a list cannot take are passed over, each one listed and traced,
// and the first ones up to the list's size are kept.
TEST_F(TuneFileTest, ListWithMorePointsThanItTakes)
{
    TraceCapture trace;
    ASSERT_EQ(model->load(tuneData("many_points.rax"), 0, false), 0);
    const int count = static_cast<int>(model->master(0)->equalizer()->count());
    EXPECT_EQ(count, 64);
    EXPECT_EQ(model->fileName(), tuneData("many_points.rax"));
    EXPECT_TRUE(model->fileLosesPartsOnSave());
    int beyond = 0;
    for (const TunePassedOver &entry : lastTunePassedOver())
        beyond += entry.reason == "beyond the 64 points the list takes" && entry.line > 0;
    EXPECT_GE(beyond, 1);
    EXPECT_EQ(trace.count("Failed to parse EQ point!"), beyond);
    ASSERT_TRUE(settle());
}

TEST_F(TuneFileTest, ReaderToleratesAndIgnores)
{
    model->setModelOption(DspModel::OptionMetricUnits, true);
    TraceCapture trace;
    ASSERT_EQ(model->load(tuneData("tolerant.rax"), 0, false), 0);
    EXPECT_EQ(model->profile(), 1);

    // "count" is never read; a map without its channel maps nothing.
    EXPECT_EQ(model->mappedSpeakers().size(), 6u);
    EXPECT_EQ(model->speakerChannel(DspModel::RearLeftTweeter), -1);
    // Only "value" 1 enables.
    const auto enabled = model->enabledSpeakers();
    EXPECT_TRUE(enabled & DspModel::speakerBit(DspModel::CenterTweeter));
    EXPECT_FALSE(enabled & DspModel::speakerBit(DspModel::RearRightTweeter));

    // An input gain without its input sets nothing.
    EXPECT_EQ(model->inputMask(0), 5u);
    EXPECT_EQ(model->inputMask(7), ~uint64_t{0});
    EXPECT_EQ(model->inputGain(1, 0), 0.0);
    EXPECT_EQ(model->inputGain(2, 0), -4.5);

    EXPECT_EQ(model->master(1)->gainDb(), 0.0);
    EXPECT_EQ(model->master(1)->equalizer()->count(), 0u);

    // Flags are true for any non-zero value; the test tone becomes 1.
    SpeakerModel *flt = model->speaker(DspModel::FrontLeftTweeter, 1);
    EXPECT_EQ(flt->gainDb(), 0.0);
    EXPECT_TRUE(flt->invertPhase());
    EXPECT_TRUE(flt->mute());
    EXPECT_EQ(flt->testTone(), 1);
    EXPECT_EQ(flt->filterType(), SpeakerModel::BandPass);
    EXPECT_EQ(flt->filterDesign(), SpeakerModel::Chebyshev);
    EXPECT_EQ(flt->loP(), 4000);
    EXPECT_EQ(flt->loPSlope(), 12);
    EXPECT_EQ(flt->hiP(), 900);

    // Crossover links need both members; the partner takes the crossover.
    SpeakerModel *frt = model->speaker(DspModel::FrontRightTweeter, 1);
    EXPECT_EQ(flt->xOverLink(), frt);
    EXPECT_EQ(frt->xOverLink(), flt);
    EXPECT_EQ(frt->loP(), 4000);
    EXPECT_EQ(model->speaker(DspModel::FrontLeftMidrange, 1)->xOverLink(), nullptr);
    EXPECT_EQ(model->speaker(DspModel::FrontRightMidrange, 1)->xOverLink(), nullptr);

    // One member's EQ link would be enough, but a linked pair holds one list:
    // two sides that hold different points are not linked, each keeps its
    // own points, and the open lists the link.
    SpeakerModel *flw = model->speaker(DspModel::FrontLeftWoofer, 1);
    SpeakerModel *frw = model->speaker(DspModel::FrontRightWoofer, 1);
    EXPECT_EQ(flw->eqLink(), nullptr);
    EXPECT_EQ(frw->eqLink(), nullptr);
    ASSERT_EQ(flw->equalizer()->count(), 1u);
    EXPECT_EQ(frw->equalizer()->count(), 2u);
    const auto point = flw->equalizer()->at(0).lock();
    EXPECT_TRUE(qobject_cast<EqualizerPointModel *>(point.get())->pairedPoint().expired());
    const QList<TunePassedOver> listed = lastTunePassedOver();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const TunePassedOver &entry) {
        return entry.element.contains(QStringLiteral("EQ link")) &&
               entry.reason.contains(QStringLiteral("different points"));
    }));
    // The element this program does not know did not disturb the speakers
    // after it.
    EXPECT_EQ(frw->gainDb(), -6.0);
    EXPECT_EQ(trace.count("Failed to parse EQ point!"), 0);

    // Inches come over into the metric model as centimetres.
    EXPECT_NEAR(model->timeAlign(1)->distanceClosest(), 25.399986, 1e-6);
    EXPECT_NEAR(model->timeAlign(1)->distanceFurthest(), 253.99986, 1e-5);
    EXPECT_EQ(model->timeAlign(1)->distanceMeasurementSystem(), TimeAlignModel::Metric);

    EXPECT_TRUE(model->modelOption(DspModel::OptionRearFill));
    EXPECT_EQ(model->loudnessLevel(), DspModel::Loudness0);
    EXPECT_FALSE(model->modelOption(DspModel::OptionBassControlSub));
}

TEST_F(TuneFileTest, CapabilityOptionsGateWhatIsRead)
{
    tunetest::buildTune(model);
    ASSERT_TRUE(model->saveAs(path("tune.rax"), true, 0));

    freshModel();
    for (auto o : {DspModel::OptionMasterEq, DspModel::OptionUpmix, DspModel::OptionLimiter,
                   DspModel::OptionCrossover, DspModel::OptionVolumeCurve})
        model->setModelOption(o, false);
    ASSERT_EQ(model->load(path("tune.rax"), 0, false), 0);
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        EXPECT_EQ(model->master(p)->equalizer()->count(), 0u);
        EXPECT_EQ(model->master(p)->volumePoints()->count(), 0u);
        EXPECT_EQ(model->upmix(p)->algorithm(), UpmixModel::Summing);
        SpeakerModel *flt = model->speaker(DspModel::FrontLeftTweeter, p);
        EXPECT_EQ(flt->limitDbfs(), 0.0);
        EXPECT_EQ(flt->xOverLink(), nullptr);
        EXPECT_EQ(flt->hiPSlope(), 24);
        // Ungated parts still come in.
        EXPECT_EQ(flt->equalizer()->count(), 1u);
        EXPECT_EQ(model->master(p)->gainDb(), -1.5 * p);
    }
}

TEST_F(TuneFileTest, JsonKeepsWhatItDoesNotWrite)
{
    const QString file = path("merge.json");
    ASSERT_TRUE(QFile::copy(tuneData("merge.json"), file));
    ASSERT_EQ(model->load(file, 1, false), 0);

    // The version as text is read too; the serial falls back to "ampserial".
    EXPECT_EQ(model->version(), 207);
    EXPECT_EQ(model->dspSerial(), "AMP-1");
    EXPECT_EQ(model->profile(), 1);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), 2);
    EXPECT_EQ(model->speakerChannel(DspModel::LeftSubWoofer), 0);
    EXPECT_EQ(model->inputMask(0), ~uint64_t{0});
    EXPECT_EQ(model->inputMask(1), 12u);
    EXPECT_EQ(model->inputMask(2), 0u);
    EXPECT_EQ(model->inputGain(1, 0), -1.5);
    EXPECT_EQ(model->inputGain(3, 2), -3.0);
    EXPECT_EQ(model->loudnessLevel(), DspModel::Loudness0);
    EXPECT_TRUE(model->modelOption(DspModel::OptionRearFill));
    EXPECT_FALSE(model->modelOption(DspModel::OptionBassControlSub));
    EXPECT_EQ(model->headunit()->bass(), 4);
    EXPECT_EQ(model->headunit()->volume(), 127);
    // "units" false is metric, converted into the model's inches.
    EXPECT_NEAR(model->timeAlign(0)->distanceFurthest(), 100.000054, 1e-6);
    EXPECT_EQ(model->master(0)->gainDb(), -1.5);
    SpeakerModel *flt = model->speaker(DspModel::FrontLeftTweeter, 0);
    EXPECT_EQ(flt->gainDb(), -2.5);
    EXPECT_EQ(flt->filterDesign(), SpeakerModel::Bessel);
    EXPECT_EQ(flt->hiP(), 2500);
    // Both members of the pair ask for the crossover link, the one without
    // points too.
    EXPECT_EQ(flt->xOverLink(), model->speaker(DspModel::FrontRightTweeter, 0));

    ASSERT_TRUE(model->save(1));
    const QJsonObject top = readJsonFile(file);
    EXPECT_EQ(top["custom"].toObject()["keep"].toArray().size(), 3);
    const QJsonObject project = top["project"].toObject();
    EXPECT_EQ(project["extra"].toString(), "keep me");
    EXPECT_EQ(project["ampserial"].toString(), "AMP-1");
    EXPECT_TRUE(project["version"].isDouble());
    EXPECT_EQ(project["version"].toInt(), 207);
    EXPECT_FALSE(top["outputs"].toObject().contains("note"));
    EXPECT_EQ(top["inputs"].toObject()["comment"].toString(), "kept on save");
    EXPECT_EQ(top["inputs"].toObject()["map"].toArray().at(0).toString(), "18446744073709551615");
    EXPECT_TRUE(top["options"].toObject()["extra"].toBool());
    EXPECT_EQ(top["headunit"].toObject()["sub"].toInt(), 9);

    const QJsonArray profiles = top["profile"].toArray();
    ASSERT_EQ(profiles.size(), 4);
    const QJsonObject p0 = profiles.at(0).toObject();
    EXPECT_EQ(p0["tag"].toString(), "profile extra");
    EXPECT_EQ(p0["master"].toObject()["extra"].toInt(), 5);
    EXPECT_EQ(p0["upmix"].toObject()["extra"].toString(), "u");
    EXPECT_EQ(p0["timealign"].toObject()["extra"].toString(), "t");
    // Elements 0 and 1 are rewritten for the two mapped speakers; the ones
    // after them stay, with their keys filled from the model.
    const QJsonArray speakers = p0["speaker"].toArray();
    ASSERT_EQ(speakers.size(), 4);
    const QJsonObject s0 = speakers.at(0).toObject();
    EXPECT_EQ(s0["id"].toString(), "FrontLeftTweeter");
    EXPECT_EQ(s0["note"].toString(), "speaker extra");
    EXPECT_EQ(s0["filter"].toObject()["extra"].toInt(), 1);
    EXPECT_EQ(s0["filter"].toObject()["param"].toArray().size(), 2);
    EXPECT_EQ(speakers.at(1).toObject()["id"].toString(), "LeftSubWoofer");
    EXPECT_EQ(speakers.at(2).toObject()["id"].toString(), "FrontRightTweeter");
    EXPECT_TRUE(speakers.at(3).toObject()["stays"].toBool());
}

namespace {

struct JsonCase
{
    const char *name;
    const char *document;
    uint16_t product;
    bool ignoreProduct;
    int code;
};

void PrintTo(const JsonCase &c, std::ostream *os)
{
    *os << c.name;
}

class JsonHeader : public TuneFileTest, public ::testing::WithParamInterface<JsonCase>
{
};

} // namespace

TEST_P(JsonHeader, Result)
{
    const JsonCase &c = GetParam();
    // A connected device's product decides which documents are refused.
    if (c.product != 0)
        model->setDeviceOutputs(16);
    model->setProduct(c.product);
    tunetest::writeBytes(path("doc.json"), c.document);
    QSignalSpy loaded(model, &DspModel::loaded);
    EXPECT_EQ(model->load(path("doc.json"), 1, c.ignoreProduct), c.code);
    // Only a document that passes is read, and then it opens.
    const bool passed = c.code == 0;
    EXPECT_EQ(loaded.count(), passed ? 1 : 0);
    EXPECT_EQ(model->fileName().isEmpty(), !passed);
    // A refused document leaves the current profile; an opened one makes
    // its own current.
    EXPECT_EQ(model->profile(), passed ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, JsonHeader,
    ::testing::Values(JsonCase{"NoProject", R"({"tune": {}})", 0, false, 1},
                      JsonCase{"NotJson", "<Project/>", 0, false, 1},
                      JsonCase{"NewerVersion", R"({"project": {"version": 216}})", 0, false, 4},
                      JsonCase{"NewerVersionText", R"({"project": {"version": "216"}})", 0, false, 4},
                      JsonCase{"OtherProduct", R"({"project": {"product": "1a2"}})", 0x34, false, 5},
                      // Opened, with the sections it lacks listed.
                      JsonCase{"OtherProductIgnored", R"({"project": {"product": "1a2", "profile": 2}})",
                               0x34, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TuneFileTest, JsonTakesTheProductAndReadsTheHeadUnitOnlyForMasterNodes)
{
    QJsonObject top = smallestJsonTune();
    QJsonObject project = top["project"].toObject();
    project["product"] = "1a2";
    top["project"] = project;
    top["headunit"] =
        QJsonObject{{"bass", 5}, {"mid", 0}, {"treble", 0}, {"fade", 0}, {"balance", 0}, {"volume", 0}};
    QJsonArray masks;
    for (int k = 1; k <= 64; ++k)
        masks.append(QString::number(k));
    masks.append("99");
    top["inputs"] = QJsonObject{{"map", masks}, {"gain", QJsonArray{}}};
    tunetest::writeBytes(path("doc.json"), QJsonDocument(top).toJson());
    model->setModelOption(DspModel::OptionMasterNode, false);
    ASSERT_EQ(model->load(path("doc.json"), 1, false), 0) << lastTuneReadFault().toStdString();
    EXPECT_EQ(model->product(), 0x1a2);
    EXPECT_EQ(model->headunit()->bass(), 0);
    // The 65th entry names no output; output 0 keeps its own.
    EXPECT_EQ(model->inputMask(0), 1u);
    EXPECT_EQ(model->inputMask(63), 64u);

    model->setModelOption(DspModel::OptionMasterNode, true);
    ASSERT_EQ(model->load(path("doc.json"), 1, false), 0) << lastTuneReadFault().toStdString();
    EXPECT_EQ(model->headunit()->bass(), 5);
}

// Qualities a tune file gives below the point's least are no qualities the
// point could keep: the point is passed over and listed, not raised.
TEST_F(TuneFileTest, FileQualitiesBelowTheMinimumPassTheirPointOver)
{
    const QString file = path("q.rax");
    tunetest::writeBytes(file, R"(<Project version="215" name="Q">
    <profile id="0">
        <speaker id="FrontLeftWoofer">
            <eq count="1">
                <point type="peaking" freq="100.00" mag="3.00" qleft="0" qright="-1"/>
            </eq>
        </speaker>
    </profile>
</Project>
)");
    ASSERT_EQ(model->load(file, 0, false), 0);
    EXPECT_EQ(model->speaker(DspModel::FrontLeftWoofer, 0)->equalizer()->count(), 0u);
    const QString listed = passedOverText(lastTunePassedOver(), 10);
    EXPECT_TRUE(listed.contains(QStringLiteral("point qleft \"0\": outside 0.05 to 65504")))
        << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("point qright \"-1\""))) << listed.toStdString();
}

// Numbers in attributes read as Qt's own conversion reads them: a plain
// decimal text to its nearest double, surrounding spaces and a plus sign
// accepted, anything else (other notations, separators, non-finite values,
// other digits) refused, which drops the point. Every value goes through the
// point's frequency and, as an integer, through a channel of the mapping.
TEST_F(TuneFileTest, AttributeNumbersReadAsQtConvertsThem)
{
    const QString texts[] = {
        "1000",
        " 1000 ",
        "+1000",
        "-0.25",
        "1e3",
        "1E+3",
        ".5",
        "5.",
        "0.1",
        "1234.5678901234567",
        "2.2250738585072014e-308",
        "4.9e-324",
        "1e-400",
        "00012",
        "0x3E8",
        "1,000",
        "1000abc",
        "inf",
        "NaN",
        "1e999",
        "\u0661\u0660",
        "1\u00A0000",
        "",
        "-",
        "3",
        "-7",
        "2147483648",
        "99999999999999999999999999999999999999999999999999999999999999999999",
    };
    // A number that does not read, or one the device cannot hold (a point
    // above 0 Hz and up to 24 kHz, a channel of 0 to 63), is passed over and
    // listed; the tune opens. An empty attribute counts as missing.
    const auto load = [this](const QString &body) {
        freshModel();
        const QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n"
                                           "<Project version=\"212\" name=\"Numbers\">\n"
                                           " <inputs/>\n%1</Project>\n")
                                .arg(body);
        tunetest::writeBytes(path("numbers.rax"), xml.toUtf8());
        return model->load(path("numbers.rax"), 0, false);
    };
    const auto listed = [](const char *what) {
        for (const TunePassedOver &entry : lastTunePassedOver()) {
            if (entry.element == QLatin1String(what))
                return true;
        }
        return false;
    };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toStdString());
        bool ok = false;
        const double frequency = QStringView(text).toDouble(&ok);
        const bool pointReads = ok && std::isfinite(frequency) && frequency > 0 && frequency <= 24000;
        EXPECT_EQ(
            load(QStringLiteral(" <outputs><map speaker=\"FrontLeftTweeter\" channel=\"1\"/></outputs>\n"
                                " <profile id=\"0\"><master/><speaker id=\"FrontLeftTweeter\"><eq>\n"
                                "  <point type=\"0\" freq=\"%1\" mag=\"0\" qleft=\"1\" qright=\"1\"/>\n"
                                " </eq></speaker></profile>\n")
                     .arg(text.toHtmlEscaped())),
            0);
        const std::vector<SharedPoint> points =
            model->speaker(DspModel::FrontLeftTweeter, 0)->equalizer()->points();
        // A frequency the point cannot hold is held to its bound, and listed.
        const bool held = pointReads && EqualizerPointModel::boundedFrequency(frequency) != frequency;
        if (pointReads) {
            ASSERT_EQ(points.size(), 1u);
            EXPECT_EQ(static_cast<EqualizerPointModel *>(points.front().get())->frequency(),
                      EqualizerPointModel::boundedFrequency(frequency));
        } else {
            EXPECT_TRUE(points.empty());
        }
        EXPECT_EQ(listed("point freq"), (!pointReads && !text.isEmpty()) || held);

        const int channel = QStringView(text).toInt(&ok, 10);
        const bool mapped = ok && channel >= 0 && channel < DspModel::ChannelCount;
        EXPECT_EQ(
            load(QStringLiteral(" <outputs><map speaker=\"FrontLeftTweeter\" channel=\"%1\"/></outputs>\n")
                     .arg(text.toHtmlEscaped())),
            0);
        EXPECT_EQ(listed("map channel"), !mapped && !text.isEmpty());
        EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), mapped ? channel : -1);
    }
}

// What this program saves it opens whole: a speaker without a crossover
// holding every point a device-biquad product takes (the XML form writes its
// "eq" before the "filter" that frees the room for them), and a crossover
// design without a name of its own, which the XML form writes as empty text.
TEST_F(TuneFileTest, OwnTunesAtTheListLimitOrWithAnUnnamedDesignOpenWhole)
{
    const auto listing = [] { return passedOverText(lastTunePassedOver()).toStdString(); };
    const QString file = path("own.rax");
    for (const tunetest::Form form : {tunetest::Form::Xml, tunetest::Form::Json}) {
        SCOPED_TRACE(form == tunetest::Form::Xml ? "XML" : "JSON");
        const auto deviceBiquadModel = [this] {
            freshModel();
            model->setVersion(210);
            model->setModelOption(DspModel::OptionBiquadEq, true);
        };
        deviceBiquadModel();
        ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftWoofer, 2, false));
        SpeakerModel *woofer = model->speaker(DspModel::FrontLeftWoofer, 0);
        woofer->setFilterType(SpeakerModel::NoFilter);
        const unsigned room = woofer->equalizer()->maxPoints();
        ASSERT_EQ(room, 17u);
        for (unsigned k = 0; k < room; ++k)
            woofer->addEqualizerPoint(100.0 + 200 * k, 1.5, 1, 1, EqualizerPointModel::Peaking);
        ASSERT_EQ(woofer->equalizer()->count(), room);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(model->saveAs(file, false, static_cast<int>(form)));

        deviceBiquadModel();
        ASSERT_EQ(model->load(file, static_cast<int>(form), false), 0);
        EXPECT_TRUE(lastTunePassedOver().isEmpty()) << listing();
        woofer = model->speaker(DspModel::FrontLeftWoofer, 0);
        EXPECT_EQ(woofer->filterType(), SpeakerModel::NoFilter);
        EXPECT_EQ(woofer->equalizer()->count(), room);
        ASSERT_TRUE(settle());
    }

    freshModel();
    model->setVersion(210);
    ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftTweeter, 0, false));
    SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter, 0);
    tweeter->setFilter(SpeakerModel::HighPass, static_cast<SpeakerModel::FilterDesign>(5), -1, 2500, -1, 30);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(model->saveAs(file, false, 0));
    ASSERT_TRUE(tunetest::readBytes(file).contains(R"(<filter type="HighPass" model="">)"));
    freshModel();
    model->setVersion(210);
    ASSERT_EQ(model->load(file, 0, false), 0);
    EXPECT_TRUE(lastTunePassedOver().isEmpty()) << listing();
    tweeter = model->speaker(DspModel::FrontLeftTweeter, 0);
    EXPECT_EQ(tweeter->filterType(), SpeakerModel::HighPass);
    EXPECT_EQ(tweeter->hiP(), 2500);
    EXPECT_EQ(tweeter->hiPSlope(), 30);
    ASSERT_TRUE(settle());
}

// An open refuses an XML document exactly when Qt's XML reader finds a fault
// in it, however the document is written: a tune as this program writes it
// is judged from its bytes, anything else by the reader's own full pass.
TEST_F(TuneFileTest, WellFormedAsTheXmlReaderJudgesIt)
{
    const char *const bodies[] = {
        R"(<outputs><map speaker="FrontLeftTweeter" channel="1"/></outputs>)",
        R"(<outputs note='single &amp; &lt;quoted&gt; &quot;&apos;'/>)",
        "<outputs note=\"\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xb5\"/>",
        R"(<outputs><!-- a comment --></outputs>)",
        R"(<outputs>text between</outputs>)",
        R"(<outputs note="&#65;&#x42;"/>)",
        R"(<outputs><![CDATA[ <raw> ]]></outputs>)",
        R"(<a:outputs/>)",
        R"(<outputs xmlns:a="urn:x" a:note="1"/>)",
        R"(<outputs note="1" note="2"/>)",
        R"(<outputs note="1"other="2"/>)",
        R"(<outputs note=1/>)",
        R"(<outputs note="a<b"/>)",
        R"(<outputs note="&nbsp;"/>)",
        R"(<outputs note="&#0;"/>)",
        "<outputs note=\"\xc3\"/>",
        "<outputs note=\"\xed\xa0\x80\"/>",
        "<outputs note=\"\xef\xbf\xbf\"/>",
        "<outputs note=\"\x01\"/>",
        R"(<outputs></output>)",
        R"(<outputs>)",
        R"(<outputs/><inputs>)",
        R"(<1outputs/>)",
        R"(<outputs / >)",
        R"(<outputs	note = "x" />)",
        "<outputs\rnote=\"x\"\r/>",
        "<out\rputs note=\"x\"/>",
        "<outputs note=\"a\rb\"/>\r\n",
    };
    const char *const prologs[] = {
        "",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
        "<?xml version='1.0' encoding='utf-8' standalone='yes'?>",
        "<?xml version=\"1.1\"?>",
        "<?xml encoding=\"UTF-8\"?>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
        "\xef\xbb\xbf<?xml version=\"1.0\"?>",
        "<!-- first -->",
        "  <?xml version=\"1.0\"?>",
    };
    const char *const epilogs[] = {"", "\n  ", "<!-- last -->", "<Project/>", "trailing"};
    int checked = 0;
    for (const char *prolog : prologs) {
        for (const char *body : bodies) {
            for (const char *epilog : epilogs) {
                const QByteArray document = QByteArray(prolog) + "<Project version=\"212\" name=\"W\">\n" +
                                            body + "\n</Project>" + epilog;
                QXmlStreamReader reader(document);
                while (!reader.atEnd())
                    reader.readNext();
                const bool fault = reader.hasError();
                tunetest::writeBytes(path("w.rax"), document);
                SCOPED_TRACE(document.toStdString());
                EXPECT_EQ(model->load(path("w.rax"), 0, false), fault ? 1 : 0)
                    << lastTuneReadFault().toStdString();
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 9 * 28 * 5);
}

// A carriage return is white space to XML: one between a tag's name and its
// first attribute leaves the element whole, one inside a name splits it.
TEST_F(TuneFileTest, ACarriageReturnInATagIsWhiteSpace)
{
    const struct
    {
        const char *what;
        const char *element;
        int result;
        double gain51;
    } cases[] = {
        {"before the first attribute", "<gain\rinput=\"51\" value=\"-3\"/>", 0, -3.0},
        {"as a CR LF line end inside the tag", "<gain\r\ninput=\"51\" value=\"-3\"/>", 0, -3.0},
        {"inside the name", "<ga\rin input=\"51\" value=\"-3\"/>", 1, 1.5},
        {"inside another name", "<m\rap output=\"0\" input=\"1\"/>", 1, 1.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        freshModel();
        model->setModelOption(DspModel::OptionInputGains, true);
        model->setInputGain(51, 1.5, 0);
        const QByteArray document =
            QByteArray("<?xml version=\"1.0\"?>\n<Project version=\"212\" name=\"G\">\n"
                       "<inputs><profile id=\"0\"/>") +
            c.element + "</inputs>\n</Project>\n";
        tunetest::writeBytes(path("g.rax"), document);
        EXPECT_EQ(model->load(path("g.rax"), 0, false), c.result) << lastTuneReadFault().toStdString();
        EXPECT_EQ(model->inputGain(51, 0), c.gain51);
    }
}
