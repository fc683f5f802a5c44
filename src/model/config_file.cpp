// Opening and saving whole tunes as ".rax" files.

#include "model/config_file.h"

#include "model/config_file_p.h"
#include "model/dsp_model_p.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vndsp::model {

namespace {

// Why the last load on this thread refused its tune.
thread_local QString g_readFault;
// What the last load on this thread passed over.
thread_local QList<TunePassedOver> g_passedOver;

constexpr int FormatXml = 0;
constexpr int FormatJson = 1;

// Load results.
constexpr int LoadDone = 0;
constexpr int LoadNotATune = 1;
constexpr int LoadCannotOpen = 3;

// The largest tune is a few megabytes; anything far beyond is no tune, and
// reading it would only cost the loading thread its time and memory.
constexpr qint64 MaxTuneFileSize = qint64(64) << 20;

// The loaded tune's curves are computed on the generator thread; a load
// reports itself done only once they are all stored. The wait is bounded so
// that a generator that never becomes idle cannot hang the caller for good.
// Polled often: a sleep overshoots its slice, and each overshoot adds to the
// load, while a poll costs next to nothing.
constexpr auto GeneratorPollSlice = std::chrono::microseconds(100);
constexpr auto GeneratorWaitLimit = std::chrono::seconds(30);

// Our tunes nest a few levels deep; a document nested deeper than this is
// no tune, and only costs the parsers' time and stack.
constexpr int MaxTuneNesting = 64;

// Whether an XML document may be a tune, judged before the model is touched:
// a document type declaration is refused at its own token, before any of its
// entities could be expanded (one entity referenced thousands of times costs
// megabytes), and so is nesting beyond MaxTuneNesting. Other faults are left
// to the reader, which keeps what it read before them.
bool acceptableXmlTokens(const QByteArray &bytes)
{
    QXmlStreamReader reader(bytes);
    int depth = 0;
    while (!reader.atEnd() && !reader.hasError()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            return false;
        case QXmlStreamReader::StartElement:
            if (++depth > MaxTuneNesting)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

// Whether a processing instruction (its text between "<?" and "?>") is no
// XML declaration, or one that declares no encoding or UTF-8, so that the
// document's markup is plain ASCII bytes.
bool asciiMarkupDeclaration(std::string_view declaration)
{
    if (!declaration.starts_with("xml"))
        return true;
    const size_t key = declaration.find("encoding");
    if (key == std::string_view::npos)
        return true;
    const size_t open = declaration.find_first_of("\"'", key);
    if (open == std::string_view::npos)
        return false;
    const size_t close = declaration.find(declaration[open], open + 1);
    if (close == std::string_view::npos)
        return false;
    const std::string_view name = declaration.substr(open + 1, close - open - 1);
    return name.size() == 5 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' &&
           (name[2] | 0x20) == 'f' && name[3] == '-' && name[4] == '8';
}

// A scan of the raw bytes that follows the markup of a document in an
// ASCII-compatible encoding (tags with their quoted attributes, end tags,
// comments, CDATA sections, processing instructions) and counts its nesting.
// Up to the first fault of a document it counts exactly what the XML reader
// does; past it the reader stops while the scan goes on, so the scan never
// finds less nesting than the reader. It answers true only when the nesting
// stays within MaxTuneNesting and nothing it does not follow (a document type
// declaration, another encoding, a stray '<') occurs: then the tokens would
// be accepted as well, at a fraction of the cost of a second parse.
bool plainlyAcceptableXml(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return false;
    int depth = 0;
    size_t at = 0;
    const auto after = [&text](size_t from, std::string_view end) {
        const size_t found = text.find(end, from);
        return found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.size() < 2)
            return true;
        const auto next = static_cast<unsigned char>(rest[1]);
        if (next == '/') {
            --depth;
            at = after(at, ">");
        } else if (next == '?') {
            const size_t end = after(at, "?>");
            if (!asciiMarkupDeclaration(text.substr(at + 2, end - at - 2)))
                return false;
            at = end;
        } else if (rest.starts_with("<!--")) {
            at = after(at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = after(at + 9, "]]>");
        } else if (((next | 0x20) >= 'a' && (next | 0x20) <= 'z') || next == '_' || next == ':' ||
                   next >= 0x80) {
            char quote = 0;
            size_t end = at + 2;
            for (; end < text.size(); ++end) {
                const char c = text[end];
                if (quote)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
            }
            if (end == text.size())
                return true;
            if (text[end - 1] != '/' && ++depth > MaxTuneNesting)
                return false;
            at = end + 1;
        } else {
            return false;
        }
    }
    return true;
}

bool acceptableXml(const QByteArray &bytes)
{
    return plainlyAcceptableXml(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))) ||
           acceptableXmlTokens(bytes);
}

// The index of the first byte from at on that is a quote, or a bracket or
// brace ('[' and '{' differ only in bit 5, as do ']' and '}') when brackets,
// or a backslash when not; size when there is none. Sixteen bytes at a time
// where the CPU has SSE2 (every x86-64 one): most of a tune's bytes are
// spaces and digits.
size_t nextJsonMarkup(const char *data, size_t at, size_t size, bool brackets)
{
    const auto markup = [brackets](char c) {
        return c == '"' || (brackets ? (c | 0x20) == '{' || (c | 0x20) == '}' : c == '\\');
    };
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bit5 = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; at + 16 <= size; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
        __m128i found = _mm_cmpeq_epi8(bytes, quote);
        if (brackets) {
            const __m128i folded = _mm_or_si128(bytes, bit5);
            found = _mm_or_si128(found,
                                 _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
        } else {
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, backslash));
        }
        if (const int mask = _mm_movemask_epi8(found))
            return at + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (at < size && !markup(data[at]))
        ++at;
    return at;
}

// The same nesting limit for the JSON form, over arrays and objects alike,
// counted outside strings before the document is parsed. In a string a
// backslash escapes the byte after it.
bool acceptableJson(const QByteArray &bytes)
{
    const char *const data = bytes.constData();
    const auto size = static_cast<size_t>(bytes.size());
    int depth = 0;
    size_t at = 0;
    while ((at = nextJsonMarkup(data, at, size, true)) < size) {
        const char c = data[at++];
        if (c == '"') {
            while ((at = nextJsonMarkup(data, at, size, false)) < size && data[at] == '\\')
                at += 2;
            ++at;
        } else if ((c | 0x20) == '{') {
            if (++depth > MaxTuneNesting)
                return false;
        } else {
            --depth;
        }
    }
    return true;
}

// Opens path for reading when it is a regular file of at most
// MaxTuneFileSize bytes. The opening itself must not wait: a FIFO or a
// device would block the loading thread until something writes to it, so
// the file is opened without waiting and judged by what was opened.
// Returns LoadDone with file open, or the load result to give.
int openTuneFile(const QString &path, QFile &file)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return LoadCannotOpen;
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > MaxTuneFileSize) {
        ::close(fd);
        return LoadNotATune;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return LoadCannotOpen;
    }
    return LoadDone;
}

// The model as it stood before a tune was read into it. A tune refused once
// the model was reset for it gives the model back from here: its settings
// through the tune's own XML form, and beside them what that form does not
// carry (the file, the unsaved-edits flags, the selected speaker, the JSON
// object a save fills, the changes not yet sent to a connected device). A
// connected device already holds what it was last sent, so the model given
// back sends it nothing: the changes the reading marks are dropped again
// wherever none were waiting before, and the parts stay silent meanwhile.
class HeldModel
{
    using HeadunitControl =
        std::pair<signed char (HeadunitModel::*)() const, void (HeadunitModel::*)(signed char)>;
    static constexpr HeadunitControl HeadunitControls[] = {
        {&HeadunitModel::bass, &HeadunitModel::setBass},
        {&HeadunitModel::mid, &HeadunitModel::setMid},
        {&HeadunitModel::treble, &HeadunitModel::setTreble},
        {&HeadunitModel::fade, &HeadunitModel::setFade},
        {&HeadunitModel::balance, &HeadunitModel::setBalance},
        {&HeadunitModel::volume, &HeadunitModel::setVolume},
    };

public:
    HeldModel(DspModel *model, DspModelPrivate *p)
        : m_model(model)
        , m_p(p)
        , m_fileName(p->fileName)
        , m_name(p->name)
        , m_dspSerial(p->dspSerial)
        , m_profile(p->profile)
        , m_profileMax(p->profileMax)
        , m_speakerType(p->currentSpeakerType)
        , m_product(p->product)
        , m_version(p->version)
        , m_rearFill(model->modelOption(DspModel::OptionRearFill))
        , m_bassSub(model->modelOption(DspModel::OptionBassControlSub))
        , m_fileVersion(xmlFileVersion())
        , m_json(p->json)
        , m_jsonText(p->jsonText)
        , m_syncFlags(p->syncFlags)
        , m_modified(p->modified)
    {
        {
            std::lock_guard lock(*p);
            m_unmapped = p->unmappedChannels;
        }
        for (int profile = 0; profile < DspModel::ProfileCount; ++profile) {
            const auto index = static_cast<size_t>(profile);
            for (SpeakerModel *speaker : p->lockedValues(p->speakerMaps[index]))
                hold(speaker, speaker->toSync().toInt() != 0, [speaker] { speaker->syncReset(); });
            MasterModel *master = p->masters[index];
            hold(master, master->toSync() != 0, [master] { master->syncReset(); });
            TimeAlignModel *timeAlign = p->timeAligns[index];
            hold(timeAlign, timeAlign->toSync() != 0, [timeAlign] { timeAlign->syncReset(); });
            UpmixModel *upmix = p->upmixes[index];
            hold(upmix, upmix->toSync() != 0, [upmix] { upmix->syncReset(); });
        }
        HeadunitModel *headunit = &p->headunit;
        hold(headunit, headunit->toSync() != 0, [headunit] { headunit->syncReset(); });
        // The XML form carries no head unit controls.
        for (const auto &[get, set] : HeadunitControls)
            m_headunit.push_back((headunit->*get)());
        // Written last: the writer marks what it wrote as saved.
        QBuffer buffer(&m_tune);
        buffer.open(QIODevice::WriteOnly);
        QXmlStreamWriter writer(&buffer);
        m_written = writeXmlProject(writer) && !writer.hasError();
    }

    // The JSON object and text the model kept before the load replaced them.
    void keepJson(const QJsonObject &json, const QByteArray &text)
    {
        m_json = json;
        m_jsonText = text;
    }

    // Resets the model and reads it back; false when it could not be, and
    // the model is then left reset, its parts heard again.
    bool restore(bool notify)
    {
        if (!m_written)
            return false;
        silence();
        m_p->loading = true;
        m_model->reset(false, true, false, false, notify);
        m_model->setUpdatesEnabled(false);
        m_p->profileMax = m_profileMax;
        m_model->setProduct(m_product);
        m_model->setVersion(m_version);
        m_model->setModelOption(DspModel::OptionRearFill, m_rearFill);
        m_model->setModelOption(DspModel::OptionBassControlSub, m_bassSub);
        int result = LoadNotATune;
        QXmlStreamReader reader(m_tune);
        while (!reader.atEnd() && !reader.hasError()) {
            reader.readNext();
            if (reader.isStartElement() && reader.name() == QLatin1StringView("Project")) {
                m_model->setUpdatesEnabled(false);
                result = readXmlProject(reader, true);
                m_model->setUpdatesEnabled(false);
                break;
            }
        }
        m_p->loading = false;
        setXmlFileVersion(m_fileVersion);
        if (result != LoadDone || reader.hasError()) {
            hear();
            return false;
        }
        m_model->setProfile(m_profile);
        m_p->fileName = m_fileName;
        m_p->name = m_name;
        m_p->dspSerial = m_dspSerial;
        m_p->currentSpeakerType = m_speakerType;
        m_p->json = m_json;
        m_p->jsonText = m_jsonText;
        for (size_t i = 0; i < m_headunit.size(); ++i)
            (m_p->headunit.*HeadunitControls[i].second)(m_headunit[i]);
        return true;
    }

    // Once the curves of the model read back are stored: the flags and the
    // changes waiting for the device as before, and the parts heard again.
    void finish()
    {
        for (const Part &part : m_parts) {
            part.model->setModified(part.modified);
            if (!part.pending)
                part.syncReset();
        }
        hear();
        {
            std::lock_guard lock(*m_p);
            m_p->unmappedChannels = m_unmapped;
        }
        m_p->syncFlags = m_syncFlags;
        m_model->AbstractModel::setModified(m_modified);
    }

private:
    struct Part
    {
        AbstractModel *model;
        bool modified;
        bool updates;
        // Whether it had changes the device had not been sent yet.
        bool pending;
        std::function<void()> syncReset;
    };

    void hold(AbstractModel *part, bool pending, std::function<void()> syncReset)
    {
        m_parts.push_back({part, part->isModified(), part->updatesEnabled(), pending, std::move(syncReset)});
    }

    void silence()
    {
        for (const Part &part : m_parts)
            part.model->setUpdatesEnabled(false);
    }

    void hear()
    {
        for (const Part &part : m_parts)
            part.model->setUpdatesEnabled(part.updates);
        m_model->setUpdatesEnabled(true);
    }

    DspModel *m_model;
    DspModelPrivate *m_p;
    QString m_fileName;
    std::string m_name;
    std::string m_dspSerial;
    int m_profile;
    int m_profileMax;
    DspModel::SpeakerType m_speakerType;
    uint16_t m_product;
    int m_version;
    bool m_rearFill;
    bool m_bassSub;
    int m_fileVersion;
    QJsonObject m_json;
    QByteArray m_jsonText;
    uint32_t m_syncFlags;
    bool m_modified;
    std::set<int> m_unmapped;
    std::vector<signed char> m_headunit;
    std::vector<Part> m_parts;
    QByteArray m_tune;
    bool m_written = false;
};

} // namespace

EqualizerPointHandle addFilePoint(EqualizerPointListModel *list, double frequency, double magnitude,
                                  double qLeft, double qRight)
{
    // No curves yet: the list's request, queued once its points are read,
    // has them computed beside the reading.
    auto point = std::make_shared<EqualizerPointModel>(list, frequency, magnitude, qLeft, qRight,
                                                       EqualizerPointModel::Peaking);
    if (!list->addPoint(point, false))
        return {};
    return point;
}

void emptyFileList(EqualizerPointListModel *list)
{
    list->AbstractPointListModel::clear(true);
}

void requestFileListCurves(EqualizerPointListModel *list)
{
    list->requestUpdate(false, false, true);
}

void applyCrossoverLinks(const std::map<DspModel::SpeakerType, bool> &links, int profile)
{
    DspModel *model = DspModel::instance();
    for (const auto &[type, flag] : links) {
        const DspModel::SpeakerType partner = DspModel::pairType(type);
        if (partner <= type)
            continue;
        const auto other = links.find(partner);
        const bool linked = flag && other != links.end() && other->second;
        if (SpeakerModel *speaker = model->speaker(type, profile))
            model->setLink(0, linked, speaker, profile);
    }
}

void linkEqualizers(SpeakerModel *speaker, int profile)
{
    SpeakerModel *partner =
        DspModel::instance()->speaker(DspModel::pairType(speaker->speakerType()), profile);
    if (!partner)
        return;
    speaker->setEqLink(partner, false);
    partner->setUpdatesEnabled(false);
    partner->setEqLink(speaker, false);
    partner->setUpdatesEnabled(true);
}

int refuseTune(const QString &reason, int code)
{
    if (g_readFault.isEmpty())
        g_readFault = reason;
    return code;
}

void clearTuneReadFault()
{
    g_readFault.clear();
    g_passedOver.clear();
}

QString lastTuneReadFault()
{
    return g_readFault;
}

QList<TunePassedOver> lastTunePassedOver()
{
    return g_passedOver;
}

QString TunePassedOver::text() const
{
    QString shown = element;
    if (!value.isEmpty())
        shown += QStringLiteral(" \"%1\"").arg(value);
    if (!reason.isEmpty())
        shown += QStringLiteral(": ") + reason;
    return line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(shown) : shown;
}

QString passedOverText(const QList<TunePassedOver> &list, int limit)
{
    QStringList lines;
    const int shown = std::min<qsizetype>(std::max(limit, 0), list.size());
    for (int i = 0; i < shown; ++i)
        lines << list.at(i).text();
    if (list.size() > shown)
        lines << QStringLiteral("and %1 more").arg(list.size() - shown);
    return lines.join(QLatin1Char('\n'));
}

int DspModel::load(const QString &path, int format, bool ignoreProduct)
{
    clearTuneReadFault();
    if (format != FormatXml && format != FormatJson)
        return LoadCannotOpen;
    DspModelPrivate *p = d();
    // Until the result is final the connection writes nothing: what the read
    // changes on its way (the reset, a tune read in part) is no tune for the
    // device. An accepted tune is then sent whole; a refused one, given
    // back, is sent nothing.
    struct ReadingTune
    {
        std::atomic<bool> &flag;
        explicit ReadingTune(std::atomic<bool> &f)
            : flag(f)
        {
            flag = true;
        }
        ~ReadingTune() { flag = false; }
        void end() { flag = false; }
    } reading(p->readingTune);
    // The model before the read, given back when the tune is refused.
    std::optional<HeldModel> held;
    // What a read takes over from the file besides the tune itself, given
    // back when the tune is refused and the model cannot be.
    const uint16_t productBefore = product();
    const int versionBefore = version();
    const bool rearFillBefore = modelOption(OptionRearFill);
    const bool bassSubBefore = modelOption(OptionBassControlSub);
    QFile file;
    if (const int opened = openTuneFile(path, file); opened != LoadDone)
        return opened;

    int result = LoadDone;
    // Whether the tune was read whole. A tune that was not is refused after
    // the reset: the model is given back as it was (or, when it cannot be,
    // reset again) rather than left holding part of it, and the file is not
    // adopted, so no save can rewrite it with less than it held.
    bool complete = true;
    bool wasReset = false;
    // A file that grew past the limit since it was judged is no tune either.
    // Asked for its size and one byte more, Qt reads it into one buffer of
    // that size; what it grew by since is read after.
    const qint64 judgedSize = std::min(file.size(), MaxTuneFileSize);
    QByteArray bytes = file.read(judgedSize + 1);
    if (bytes.size() > judgedSize)
        bytes += file.read(MaxTuneFileSize + 1 - bytes.size());
    // Tunes are read in text mode, which only drops carriage returns, but
    // goes through the bytes at some cost: a file without any is read as it
    // is, one with them again in text mode.
    if (bytes.contains('\r')) {
        file.setTextModeEnabled(true);
        if (!file.seek(0))
            return LoadCannotOpen;
        bytes = file.read(MaxTuneFileSize + 1);
    }
    if (bytes.size() > MaxTuneFileSize)
        return LoadNotATune;
    if (format == FormatXml) {
        if (!acceptableXml(bytes))
            return LoadNotATune;
        QXmlStreamReader reader(bytes);
        bool sawProject = false;
        while (!reader.atEnd() && !reader.hasError()) {
            reader.readNext();
            if (!reader.isStartElement() || reader.name() != QLatin1StringView("Project"))
                continue;
            result = readXmlHeader(reader, ignoreProduct);
            if (result != LoadDone) {
                if (!sawProject)
                    return result;
                // A refused second "Project" inside a tune already being
                // read: the tune is refused, but the load completes.
                refuseTune(QStringLiteral("line %1: a second tune in the file cannot be read")
                               .arg(reader.lineNumber()),
                           result);
                complete = false;
                break;
            }
            sawProject = true;
            if (!held)
                held.emplace(this, p);
            wasReset = true;
            p->loading = true;
            this->reset(false, true, false, false, false);
            setUpdatesEnabled(false);
            result = readXmlProject(reader, ignoreProduct);
            setUpdatesEnabled(true);
            p->loading = false;
            if (result != LoadDone) {
                complete = false;
                break;
            }
        }
        // Anything without a "Project" element (other XML, binary data, an
        // empty file) is no tune: it changes nothing.
        if (!sawProject)
            return LoadNotATune;
        if (reader.hasError() && complete) {
            refuseTune(QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString()),
                       LoadNotATune);
            result = LoadNotATune;
            complete = false;
        }
    } else {
        // A tune as this program writes it is read straight from its text,
        // which a save parses only when it needs the kept object; anything
        // else goes through QJsonDocument, which the reading then follows.
        // The plain reading takes no deeper nesting than the limit, so only
        // what it leaves needs the nesting check.
        const QJsonObject jsonBefore = p->json;
        const QByteArray jsonTextBefore = p->jsonText;
        JsonTree tree;
        if (tree.readPlain(bytes, MaxTuneNesting)) {
            p->json = QJsonObject();
            p->jsonText = bytes;
        } else {
            if (!acceptableJson(bytes))
                return LoadNotATune;
            p->json = QJsonDocument::fromJson(bytes).object();
            p->jsonText.clear();
            tree.adopt(p->json);
        }
        result = readJsonHeader(tree.top(), ignoreProduct);
        if (result != LoadDone)
            return result;
        held.emplace(this, p);
        held->keepJson(jsonBefore, jsonTextBefore);
        wasReset = true;
        p->loading = true;
        this->reset(false, true, false, false, true);
        setUpdatesEnabled(false);
        result = readJsonProject(tree.top(), ignoreProduct);
        setUpdatesEnabled(true);
        p->loading = false;
        complete = result == LoadDone;
    }

    bool restored = false;
    if (!complete && wasReset) {
        if (lastTuneReadFault().isEmpty())
            refuseTune(QStringLiteral("the tune cannot be read whole"), result);
        restored = held && held->restore(format == FormatJson);
    }
    if (!complete && wasReset && !restored) {
        p->loading = true;
        this->reset(false, true, false, false, format == FormatJson);
        p->loading = false;
        p->json = QJsonObject();
        p->jsonText.clear();
        setProduct(productBefore);
        setVersion(versionBefore);
        setModelOption(OptionRearFill, rearFillBefore);
        setModelOption(OptionBassControlSub, bassSubBefore);
    }
    if (result != LoadDone && !restored)
        setProfile(0);
    if (complete)
        p->fileName = path;

    const auto deadline = std::chrono::steady_clock::now() + GeneratorWaitLimit;
    while (!isGeneratorIdle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(GeneratorPollSlice);
    reading.end();
    if (restored) {
        // The model given back is what the device was last sent (or has
        // still to be sent): it is sent nothing now.
        held->finish();
    } else {
        // Cleared for the whole tune only now: reading it ended with
        // derived values (time-alignment distances from the delays) that
        // mark the parts they set, and opening a tune is no edit of it. A
        // refused tune that could not be given back leaves a new, empty one.
        setModified(false);
        syncAll();
    }
    file.close();
    p->fileLosesParts = complete && !g_passedOver.isEmpty();
    emit loaded();
    if (complete)
        emit tuneAccepted();
    return result;
}

bool DspModel::save(int format)
{
    DspModelPrivate *p = d();
    if (p->fileName.isEmpty() || (format != FormatXml && format != FormatJson))
        return false;

    // Written to a temporary file beside the old one, which is replaced only
    // once the whole tune was written: a failed save leaves it untouched.
    QSaveFile file(p->fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;

    if (format == FormatXml) {
        QXmlStreamWriter writer(&file);
        if (!writeXmlProject(writer) || writer.hasError()) {
            file.cancelWriting();
            return false;
        }
    } else {
        if (!p->jsonText.isEmpty()) {
            p->json = QJsonDocument::fromJson(p->jsonText).object();
            p->jsonText.clear();
        }
        if (!writeJsonProject(p->json)) {
            file.cancelWriting();
            return false;
        }
        const QByteArray text = QJsonDocument(p->json).toJson(QJsonDocument::Indented);
        if (file.write(text) != text.size()) {
            file.cancelWriting();
            return false;
        }
    }
    if (!file.commit())
        return false;
    p->fileLosesParts = false;
    AbstractModel::setModified(false);
    return true;
}

bool DspModel::saveAs(const QString &path, bool keep, int format)
{
    DspModelPrivate *p = d();
    // A copy kept elsewhere (the backup before a flash) is no save of the
    // tune: its own file and its unsaved edits stay as they were, so that
    // closing still asks about them.
    const QString ownName = p->fileName;
    const bool wasModified = isModified();
    const bool losesParts = p->fileLosesParts;
    p->fileName = path;
    const bool written = save(format);
    // A tune takes the new name only once it is written there; a failed
    // write leaves it with its own file, so a later save does not go to
    // the path that could not be written.
    if (!keep || !written) {
        p->fileName = ownName;
        p->fileLosesParts = losesParts;
        if (wasModified)
            AbstractModel::setModified(true);
    }
    return written;
}

void applyFileDistances(int profile, double closest, double furthest, int fileUnits)
{
    TimeAlignModel *timeAlign = DspModel::instance()->timeAlign(profile);
    if (!timeAlign)
        return;
    const auto units = static_cast<TimeAlignModel::DistanceMeasurementSystem>(fileUnits);
    const TimeAlignModel::DistanceMeasurementSystem own = timeAlign->distanceMeasurementSystem();
    if (units != own) {
        closest = TimeAlignModel::convertDistance(closest, units, own);
        furthest = TimeAlignModel::convertDistance(furthest, units, own);
    }
    const bool updates = timeAlign->updatesEnabled();
    timeAlign->setUpdatesEnabled(false);
    timeAlign->setDistanceClosest(closest);
    timeAlign->setDistanceFurthest(furthest);
    timeAlign->updateDistancesFromDelays(false);
    timeAlign->setUpdatesEnabled(updates);
    timeAlign->setModified(false);
}

} // namespace vndsp::model
