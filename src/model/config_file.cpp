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
#include "platform/memory_pages.h"
#include "platform/termination_signals.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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
// What the last load on this thread passed over: the entries the window
// shows, and how many there were. A file may hold millions of values that do
// not parse; storing each would cost the open its time and memory.
thread_local QList<TunePassedOver> g_passedOver;
thread_local qint64 g_passedOverCount = 0;

constexpr int FormatXml = 0;
constexpr int FormatJson = 1;

// Load results.
constexpr int LoadDone = 0;
constexpr int LoadNotATune = 1;
constexpr int LoadCannotOpen = 3;

// A tune written beside its file and put in its place whole. Where the file
// system has unnamed temporary files the text goes to one, which gets a name
// only at the commit; elsewhere (FAT sticks, many shares) it goes to a file
// "<tune>.XXXXXX" created for it. Either name is held for the termination
// signal's clean-up before the file can carry it, and let go once the rename
// has put the tune in place: a save cut at any moment leaves the tune, old
// or new, and nothing beside it.
class TuneSaveFile
{
public:
    explicit TuneSaveFile(const QString &tune)
        : m_tune(QFile::encodeName(finalPath(tune)))
    {}
    ~TuneSaveFile() { cancel(); }
    TuneSaveFile(const TuneSaveFile &) = delete;
    TuneSaveFile &operator=(const TuneSaveFile &) = delete;

    bool open()
    {
        const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(m_tune)).absolutePath());
        // The tune keeps its permissions; a new one gets the umask's.
        struct stat status
        {
        };
        if (::stat(m_tune.constData(), &status) == 0)
            m_mode = status.st_mode & 07777;
        // The unnamed file is named at the commit through its descriptor's
        // entry in /proc.
        if (::access("/proc/self/fd", X_OK) == 0)
            m_fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            // No unnamed files here: a named one, held before it exists.
            for (int attempt = 0; attempt < 64 && m_fd < 0; ++attempt) {
                if (!holdName())
                    return false;
                m_fd = ::open(m_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (m_fd < 0) {
                    const int error = errno;
                    letNameGo();
                    if (error != EEXIST)
                        return false;
                }
            }
            if (m_fd < 0)
                return false;
        }
        if (m_mode && ::fchmod(m_fd, m_mode) != 0) {
            cancel();
            return false;
        }
        if (!m_file.open(m_fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
            cancel();
            return false;
        }
        return true;
    }

    QIODevice *device() { return &m_file; }

    bool commit()
    {
        if (m_fd < 0 || !m_file.flush() || m_file.error() != QFileDevice::NoError) {
            cancel();
            return false;
        }
        m_file.close();
        if (::fsync(m_fd) != 0) {
            cancel();
            return false;
        }
        if (m_name.isEmpty()) {
            // The unnamed file takes a name of the same shape, held first.
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
            bool linked = false;
            for (int attempt = 0; attempt < 64 && !linked; ++attempt) {
                if (!holdName())
                    break;
                linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, m_name.constData(), AT_SYMLINK_FOLLOW) == 0;
                if (!linked) {
                    const int error = errno;
                    letNameGo();
                    if (error != EEXIST)
                        break;
                }
            }
            if (!linked) {
                cancel();
                return false;
            }
        }
        ::close(std::exchange(m_fd, -1));
        if (::rename(m_name.constData(), m_tune.constData()) != 0) {
            cancel();
            return false;
        }
        vn::platform::releaseFileAtTermination(std::exchange(m_held, 0));
        m_name.clear();
        return true;
    }

    // Removes what was written; the tune stays as it was.
    void cancel()
    {
        m_file.close();
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
        if (!m_name.isEmpty())
            ::unlink(m_name.constData());
        letNameGo();
    }

private:
    // A tune reached through a symbolic link is replaced where the link
    // points, and the link stays.
    static QString finalPath(const QString &tune)
    {
        const QFileInfo info(tune);
        if (!info.isSymLink())
            return info.absoluteFilePath();
        const QString target = info.canonicalFilePath();
        return target.isEmpty() ? info.symLinkTarget() : target;
    }

    // A fresh "<tune>.XXXXXX", held for the signal's clean-up.
    bool holdName()
    {
        static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        m_name = m_tune + '.';
        for (int i = 0; i < 6; ++i)
            m_name += Letters[QRandomGenerator::global()->bounded(int(sizeof Letters - 1))];
        m_held = vn::platform::holdFileAtTermination(m_name.constData());
        // Without room the save still runs, uncovered, as before.
        return true;
    }
    void letNameGo()
    {
        vn::platform::releaseFileAtTermination(std::exchange(m_held, 0));
        m_name.clear();
    }

    QByteArray m_tune;
    QByteArray m_name;
    QFile m_file;
    int m_fd = -1;
    int m_held = 0;
    mode_t m_mode = 0;
};

// The loaded tune's curves are computed on the generator thread; a load
// reports itself done only once they are all stored. The wait is bounded so
// that a generator that never becomes idle cannot hang the caller for good.
constexpr auto GeneratorWaitLimit = std::chrono::seconds(30);

// Our tunes nest a few levels deep; a document nested deeper than this is
// no tune, and only costs the parsers' time and stack.
constexpr int MaxTuneNesting = 64;

// A tune as this program writes it, checked straight from its bytes: an XML
// declaration of version 1.0 in UTF-8 at most, then elements with ASCII names,
// attributes quoted and distinct, values in valid UTF-8 with only the five
// predefined entity references, whitespace between the tags, one "Project"
// root nesting at most MaxTuneNesting deep and no "Project" inside it. Every
// such document is well-formed XML, and the XML reader reads it without a
// fault; a document this scan cannot vouch for (comments, text, other
// encodings, namespaces, a fault) is left to the reader's own full pass.
class PlainXmlScan
{
public:
    explicit PlainXmlScan(std::string_view text)
        : m_text(text)
    {}

    bool vouches()
    {
        skipSpace();
        if (m_text.substr(m_at).starts_with("<?xml") && !declaration())
            return false;
        skipSpace();
        std::vector<std::string_view> open;
        bool rootDone = false;
        while (m_at < m_text.size()) {
            if (m_text[m_at] != '<') {
                if (!space(m_text[m_at]))
                    return false;
                ++m_at;
                continue;
            }
            if (rootDone)
                return false;
            ++m_at;
            if (m_at < m_text.size() && m_text[m_at] == '/') {
                ++m_at;
                const std::string_view name = this->name();
                skipSpace();
                if (open.empty() || name != open.back() || !take('>'))
                    return false;
                open.pop_back();
                rootDone = open.empty();
                continue;
            }
            const std::string_view name = this->name();
            if (name.empty() || (name == "Project") != open.empty() || open.size() >= size_t(MaxTuneNesting))
                return false;
            bool empty = false;
            if (!attributes(&empty))
                return false;
            if (empty)
                rootDone = open.empty();
            else
                open.push_back(name);
        }
        return rootDone;
    }

private:
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

    void skipSpace()
    {
        while (m_at < m_text.size() && space(m_text[m_at]))
            ++m_at;
    }

    bool take(char c)
    {
        if (m_at >= m_text.size() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }

    std::string_view name()
    {
        const size_t start = m_at;
        if (m_at < m_text.size() && nameStart(m_text[m_at])) {
            while (++m_at < m_text.size() && nameChar(m_text[m_at])) {
            }
        }
        return m_text.substr(start, m_at - start);
    }

    // A quoted value; its text between the quotes.
    std::optional<std::string_view> quoted()
    {
        if (m_at >= m_text.size() || (m_text[m_at] != '"' && m_text[m_at] != '\''))
            return std::nullopt;
        const char quote = m_text[m_at++];
        const size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] != quote) {
            const auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '<' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
                return std::nullopt;
            if (c == '&') {
                const std::string_view rest = m_text.substr(m_at);
                size_t length = 0;
                for (const std::string_view entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
                    if (rest.starts_with(entity))
                        length = entity.size();
                }
                if (length == 0)
                    return std::nullopt;
                m_at += length;
            } else if (c >= 0x80) {
                if (!utf8())
                    return std::nullopt;
            } else {
                ++m_at;
            }
        }
        if (m_at >= m_text.size())
            return std::nullopt;
        return m_text.substr(start, m_at++ - start);
    }

    // One UTF-8 sequence of a character XML allows.
    bool utf8()
    {
        const auto byte = [this](size_t i) {
            return m_at + i < m_text.size() ? static_cast<unsigned char>(m_text[m_at + i]) : 0;
        };
        const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
        const unsigned char c0 = byte(0);
        const unsigned char c1 = byte(1);
        size_t length = 0;
        if (c0 >= 0xC2 && c0 <= 0xDF)
            length = cont(c1) ? 2 : 0;
        else if (c0 >= 0xE0 && c0 <= 0xEF) {
            const bool second = c0 == 0xE0   ? c1 >= 0xA0 && c1 <= 0xBF
                                : c0 == 0xED ? c1 >= 0x80 && c1 <= 0x9F
                                             : cont(c1);
            // U+FFFE and U+FFFF are no characters.
            const bool noncharacter = c0 == 0xEF && c1 == 0xBF && byte(2) >= 0xBE;
            length = second && cont(byte(2)) && !noncharacter ? 3 : 0;
        } else if (c0 >= 0xF0 && c0 <= 0xF4) {
            const bool second = c0 == 0xF0   ? c1 >= 0x90 && c1 <= 0xBF
                                : c0 == 0xF4 ? c1 >= 0x80 && c1 <= 0x8F
                                             : cont(c1);
            length = second && cont(byte(2)) && cont(byte(3)) ? 4 : 0;
        }
        m_at += length;
        return length != 0;
    }

    // The attributes of a start tag, up to its end; empty tells "/>".
    bool attributes(bool *empty)
    {
        std::vector<std::string_view> &names = m_names;
        names.clear();
        for (;;) {
            const size_t before = m_at;
            skipSpace();
            if (take('>'))
                return true;
            if (take('/')) {
                *empty = true;
                return take('>');
            }
            if (m_at == before)
                return false;
            const std::string_view attribute = name();
            if (attribute.empty() || attribute.starts_with("xmlns"))
                return false;
            for (const std::string_view seen : names) {
                if (seen == attribute)
                    return false;
            }
            names.push_back(attribute);
            skipSpace();
            if (!take('='))
                return false;
            skipSpace();
            if (!quoted())
                return false;
        }
    }

    // <?xml version="1.0" [encoding="UTF-8"] [standalone="yes"|"no"]?>
    bool declaration()
    {
        m_at += 5;
        const auto pseudo = [this](std::string_view key, std::initializer_list<std::string_view> values,
                                   bool needed) {
            const size_t before = m_at;
            skipSpace();
            if (m_at == before || !m_text.substr(m_at).starts_with(key)) {
                m_at = before;
                return !needed;
            }
            m_at += key.size();
            skipSpace();
            if (!take('='))
                return false;
            skipSpace();
            const std::optional<std::string_view> value = quoted();
            if (!value)
                return false;
            for (const std::string_view allowed : values) {
                if (value->size() == allowed.size() &&
                    std::equal(value->begin(), value->end(), allowed.begin(),
                               [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
                    return true;
            }
            return false;
        };
        if (!pseudo("version", {"1.0"}, true) || !pseudo("encoding", {"utf-8"}, false) ||
            !pseudo("standalone", {"yes", "no"}, false))
            return false;
        skipSpace();
        return take('?') && take('>');
    }

    std::string_view m_text;
    size_t m_at = 0;
    // The attribute names of the tag being scanned, kept for the next tags.
    std::vector<std::string_view> m_names;
};

// Whether an XML document is a tune this program may read, judged whole
// before the model is touched: well-formed to its end, its root a "Project"
// of a version and product the model takes, no tune inside it. A document
// type declaration is refused at its own token, before any of its entities
// could be expanded (one entity referenced thousands of times costs
// megabytes), and so is nesting beyond MaxTuneNesting.
// Returns LoadDone or the load result, with the fault noted.
int checkXmlTune(const QByteArray &bytes, bool ignoreProduct)
{
    // The header of the root is all that is left to judge of a document the
    // plain scan vouches for.
    if (PlainXmlScan({bytes.constData(), static_cast<size_t>(bytes.size())}).vouches()) {
        // Through a device, so that the reader decodes no more than the
        // start of the document (see DspModel::load).
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QXmlStreamReader reader(&buffer);
        while (!reader.atEnd() && reader.readNext() != QXmlStreamReader::StartElement) {
        }
        if (reader.isStartElement())
            return readXmlHeader(reader, ignoreProduct);
    }
    QXmlStreamReader reader(bytes);
    int depth = 0;
    bool sawRoot = false;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            return refuseTune(QStringLiteral("line %1: the file declares a document type, which no tune does")
                                  .arg(reader.lineNumber()),
                              LoadNotATune);
        case QXmlStreamReader::StartElement:
            if (++depth > MaxTuneNesting)
                return refuseTune(
                    QStringLiteral("line %1: the file nests deeper than any tune").arg(reader.lineNumber()),
                    LoadNotATune);
            if (reader.name() != QLatin1StringView("Project"))
                break;
            if (sawRoot)
                return refuseTune(
                    QStringLiteral("line %1: a second tune inside the tune").arg(reader.lineNumber()),
                    LoadNotATune);
            if (depth != 1)
                break;
            sawRoot = true;
            if (const int header = readXmlHeader(reader, ignoreProduct); header != LoadDone)
                return header;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::Invalid:
            return refuseTune(
                QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString()),
                LoadNotATune);
        default:
            break;
        }
        if (depth == 1 && !sawRoot)
            return refuseTune(QStringLiteral("the file holds no tune"), LoadNotATune);
    }
    if (reader.hasError())
        return refuseTune(QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString()),
                          LoadNotATune);
    if (!sawRoot)
        return refuseTune(QStringLiteral("the file holds no tune"), LoadNotATune);
    return LoadDone;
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

// Makes the pages of a fresh buffer present in one call. Faulted in one by
// one as the file is copied into them, they cost a first open more than the
// copy does.
void prefault(QByteArray &buffer)
{
    vn::platform::makePagesPresent(buffer.data(), static_cast<size_t>(buffer.size()));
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
        return refuseTune(S_ISREG(status.st_mode) ? QStringLiteral("the file is larger than any tune")
                                                  : QStringLiteral("the path names no file"),
                          LoadNotATune);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return LoadCannotOpen;
    }
    return LoadDone;
}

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

void listHeldPointValues(qint64 line, const QString &element, const QLatin1StringView (&keys)[4],
                         const double (&read)[4], const EqualizerPointHandle &point)
{
    const std::shared_ptr<EqualizerPointModel> held = point.lock();
    if (!held)
        return;
    const double values[4] = {held->frequency(), held->magnitude(), held->qLeft(), held->qRight()};
    for (int k = 0; k < 4; ++k) {
        if (values[k] == read[k] || std::isnan(read[k]))
            continue;
        if (!passOverListed()) {
            passOver(0, QString(), QString(), QString());
            continue;
        }
        passOver(line, QStringLiteral("%1 %2").arg(element, keys[k]), QString::number(read[k], 'g', 17),
                 QStringLiteral("held to %1").arg(values[k], 0, 'g', 17));
    }
}

QString refusedPointReason(const EqualizerPointListModel *list)
{
    if (list->count() < list->maxPoints())
        return QStringLiteral("beyond the %1 sections the channel has for points").arg(list->sectionBudget());
    return QStringLiteral("beyond the %1 points the list takes").arg(list->maxPoints());
}

QString refusedCrossoverReason(const SpeakerModel *speaker)
{
    const int left = EqualizerPointListModel::deviceSections(DspModel::instance()->version()) -
                     speaker->equalizer()->sectionPoints();
    return QStringLiteral("beyond the %1 sections the channel has beside its points").arg(std::max(left, 0));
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
        SpeakerModel *speaker = model->speaker(type, profile);
        if (!speaker)
            continue;
        model->setLink(0, linked, speaker, profile);
        // A partner that could not take the shared crossover beside its
        // points is left unlinked.
        if (linked && !speaker->xOverLink()) {
            if (const SpeakerModel *other = model->speaker(partner, profile))
                passOver(0,
                         QStringLiteral("speaker %1 xoverlink").arg(QString::fromStdString(speaker->key())),
                         QStringLiteral("1"), refusedCrossoverReason(other));
        }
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

void joinEqualizerLinks(int profile)
{
    for (SpeakerModel *speaker : DspModel::instance()->speakers(profile)) {
        if (speaker->eqLink() && !speaker->joinEqualizerLink())
            passOver(0,
                     QStringLiteral("%1 (preset %2) EQ link")
                         .arg(QString::fromStdString(speaker->name(false)))
                         .arg(profile + 1),
                     QStringLiteral("1"), QStringLiteral("the two sides hold different points: not linked"));
    }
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
    g_passedOverCount = 0;
}

// The first characters of a value, never half of a surrogate pair, and the
// marker the views use for a cut text with the count of the rest.
QString shownValue(const QString &value)
{
    if (value.size() <= PassedOverValueShown)
        return value;
    const qsizetype kept =
        value[PassedOverValueShown - 1].isHighSurrogate() ? PassedOverValueShown - 1 : PassedOverValueShown;
    return value.left(kept) +
           QCoreApplication::translate("ScriptText", "\u2026 [%1 more characters not shown]")
               .arg(value.size() - kept);
}

void passOver(qint64 line, const QString &element, const QString &value, const QString &reason)
{
    if (++g_passedOverCount <= PassedOverShown)
        g_passedOver.append({line, element, shownValue(value), reason});
}

bool passOverListed()
{
    return g_passedOverCount < PassedOverShown;
}

bool passedOverAnything()
{
    return g_passedOverCount > 0;
}

QString ValueRange::text() const
{
    return aboveLow ? QStringLiteral("above %1 up to %2").arg(low).arg(high)
                    : QStringLiteral("%1 to %2").arg(low).arg(high);
}

ValueRange gainRange()
{
    constexpr double ZeroCode = 0xED00;
    constexpr double OldZeroCode = 0xE700;
    constexpr int OldZeroBelowVersion = 208;
    constexpr double TopCode = 0xFFFF;
    constexpr double CodesPerDb = 512.0;
    constexpr double WrittenRounding = 0.005;
    const double zero = DspModel::instance()->version() < OldZeroBelowVersion ? OldZeroCode : ZeroCode;
    return {-zero / CodesPerDb - WrittenRounding, (TopCode - zero) / CodesPerDb + WrittenRounding};
}

bool outputOfDevice(int channel)
{
    return channel >= 0 && channel < DspModel::instance()->outputCount();
}

QString noSuchOutput()
{
    const int outputs = DspModel::instance()->outputCount();
    return outputs > 0 ? QStringLiteral("no such output on this device (0 to %1)").arg(outputs - 1)
                       : QStringLiteral("this device has no outputs");
}

ValueRange distanceRange(int units)
{
    return {0.0, TimeAlignModel::maxDistanceOf(units == TimeAlignModel::Imperial ? TimeAlignModel::Imperial
                                                                                 : TimeAlignModel::Metric)};
}

QString lastTuneReadFault()
{
    return g_readFault;
}

QList<TunePassedOver> lastTunePassedOver()
{
    return g_passedOver;
}

qint64 lastTunePassedOverCount()
{
    return g_passedOverCount;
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

QString passedOverText(const QList<TunePassedOver> &list, int limit, qint64 total)
{
    QStringList lines;
    const int shown = std::min<qsizetype>(std::max(limit, 0), list.size());
    for (int i = 0; i < shown; ++i)
        lines << list.at(i).text();
    total = std::max<qint64>(total, list.size());
    if (total > shown)
        lines << QStringLiteral("and %1 more").arg(total - shown);
    return lines.join(QLatin1Char('\n'));
}

int DspModel::load(const QString &path, int format, bool ignoreProduct)
{
    clearTuneReadFault();
    if (format != FormatXml && format != FormatJson)
        return LoadCannotOpen;
    DspModelPrivate *p = d();
    QFile file;
    if (const int opened = openTuneFile(path, file); opened != LoadDone)
        return opened;

    // A file that grew past the limit since it was judged is no tune either.
    // Its size and one byte more are read into one buffer of that size;
    // what it grew by since is read after.
    const qint64 judgedSize = std::min(file.size(), MaxTuneFileSize);
    QByteArray bytes(judgedSize + 1, Qt::Uninitialized);
    prefault(bytes);
    bytes.resize(std::max<qint64>(file.read(bytes.data(), bytes.size()), 0));
    if (bytes.size() > judgedSize)
        bytes += file.read(MaxTuneFileSize + 1 - bytes.size());
    // Line ends written elsewhere (CR LF) read as LF. A carriage return on
    // its own stays for the form's reader to judge: XML takes it as white
    // space, and dropping it could join two names into one.
    if (bytes.contains('\r'))
        bytes.replace("\r\n", "\n");
    file.close();
    if (bytes.size() > MaxTuneFileSize)
        return refuseTune(QStringLiteral("the file is larger than any tune"), LoadNotATune);

    // Decided whole before anything is touched: a refused file leaves the
    // model, and so the device, as they were. What is read after cannot
    // refuse the tune any more; what it cannot take it passes over and lists.
    JsonTree tree;
    QJsonObject json;
    const bool plainJson = format == FormatJson && tree.readPlain(bytes, MaxTuneNesting);
    if (format == FormatXml) {
        if (const int checked = checkXmlTune(bytes, ignoreProduct); checked != LoadDone)
            return checked;
    } else {
        // A tune as this program writes it is read straight from its text,
        // which a save parses only when it needs the kept object; anything
        // else goes through QJsonDocument, which the reading then follows.
        // The plain reading takes no deeper nesting than the limit, so only
        // what it leaves needs the nesting check.
        if (!plainJson) {
            if (!acceptableJson(bytes))
                return refuseTune(QStringLiteral("the file nests deeper than any tune"), LoadNotATune);
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
            if (!document.isObject())
                return refuseTune(
                    error.error != QJsonParseError::NoError
                        ? QStringLiteral("at byte %1: %2").arg(error.offset).arg(error.errorString())
                        : QStringLiteral("the file holds no tune"),
                    LoadNotATune);
            json = document.object();
            tree.adopt(json);
        }
        if (const int header = readJsonHeader(tree.top(), ignoreProduct); header != LoadDone) {
            if (header == LoadNotATune)
                refuseTune(QStringLiteral("the file holds no tune"), header);
            return header;
        }
    }

    // The connection sends nothing of the read on its way (the reset, the
    // values one by one): the tune goes to the device whole once it is read.
    // With a device connected, the device decides the version and product;
    // without one, the file does, not the tune opened before it.
    const bool device = hasDevice();
    // A file whose version cannot be read is still read as the version the
    // model held, as with a device.
    if (!device && format == FormatXml && version() != 0)
        setXmlFileVersion(version());
    p->readingTune = true;
    p->loading = true;
    this->reset(false, true, false, !device, format == FormatJson);
    if (!device)
        p->product = 0;
    setUpdatesEnabled(false);
    if (format == FormatXml) {
        // Read through a device, piece by piece: given the bytes themselves,
        // the reader first decodes the whole document into one string, twice
        // the file's size in fresh memory that a first open faults in page by
        // page and throws away.
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QXmlStreamReader reader(&buffer);
        while (!reader.atEnd() && !reader.hasError()) {
            if (reader.readNext() == QXmlStreamReader::StartElement) {
                readXmlProject(reader, ignoreProduct);
                break;
            }
        }
    } else {
        if (plainJson) {
            p->json = QJsonObject();
            p->jsonText = bytes;
        } else {
            p->json = json;
            p->jsonText.clear();
        }
        readJsonProject(tree.top(), ignoreProduct);
    }
    setUpdatesEnabled(true);
    p->loading = false;
    p->fileName = path;

    waitGeneratorIdle(std::chrono::steady_clock::now() + GeneratorWaitLimit);
    // Cleared for the whole tune only now: reading it ended with derived
    // values (time-alignment distances from the delays) that mark the parts
    // they set, and opening a tune is no edit of it.
    setModified(false);
    syncAll();
    p->readingTune = false;
    p->fileLosesParts = passedOverAnything();
    emit loaded();
    emit tuneAccepted();
    return LoadDone;
}

bool DspModel::save(int format)
{
    DspModelPrivate *p = d();
    if (p->fileName.isEmpty() || (format != FormatXml && format != FormatJson))
        return false;

    // Written to a temporary file beside the old one, which is replaced only
    // once the whole tune was written: a failed save leaves it untouched.
    TuneSaveFile file(p->fileName);
    if (!file.open())
        return false;

    if (format == FormatXml) {
        QXmlStreamWriter writer(file.device());
        if (!writeXmlProject(writer) || writer.hasError()) {
            file.cancel();
            return false;
        }
    } else {
        if (!p->jsonText.isEmpty()) {
            p->json = QJsonDocument::fromJson(p->jsonText).object();
            p->jsonText.clear();
        }
        if (!writeJsonProject(p->json)) {
            file.cancel();
            return false;
        }
        const QByteArray text = QJsonDocument(p->json).toJson(QJsonDocument::Indented);
        if (file.device()->write(text) != text.size()) {
            file.cancel();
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
