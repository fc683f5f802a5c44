/*
 * Turns the attribute text of an XML tune file into checked values and equalizer points, and moves
 * the stream reader from element to element. The numbers pass through one conversion that tries
 * std::from_chars first and Qt second, and a failure comes back as an empty optional. Points are
 * first gathered as plain FilePoint records, so that reading the stream stays apart from changing
 * a list. Filling a list then empties it, adds the records one by one and asks for its curves once
 * at the end. Where a status number is returned, 0 means success and 2 that nothing was found or
 * added.
 */
#include "model/config_file_xml_reader_p.h"

#include "base/debug_trace.h"
#include "model/point_list_model.h"

#include <charconv>
#include <cmath>

namespace vndsp::model {

namespace {

// A number's text as ASCII in a buffer on the stack, for std::from_chars:
// false when it holds anything a plain decimal number does not (non-ASCII
// characters, spaces, a plus sign) or is too long for the buffer. Those
// texts take Qt's conversion, which accepts some of them; from_chars and Qt
// convert every text both accept fully to the same, nearest value.
template <size_t Size> bool plainAscii(QStringView text, char (&ascii)[Size])
{
    // A text of exactly Size characters still fits, since from_chars takes an end pointer and
    // needs no terminating zero.
    if (text.size() > qsizetype(Size))
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c <= u' ' || c >= 0x7F || c == u'+')
            return false;
        ascii[i] = static_cast<char>(c);
    }
    return true;
}

// The whole text as a T by std::from_chars, or Qt's answer.
template <typename T, typename QtConversion>
std::optional<T> toNumber(QStringView text, QtConversion qtConversion)
{
    char ascii[64];
    if (plainAscii(text, ascii)) {
        const char *end = ascii + text.size();
        T value{};
        const auto [stop, error] = std::from_chars(ascii, end, value);
        // Both tests are needed: "12abc" converts without an error but stops at the "a", and must
        // not pass as 12. An empty or overflowing text fails the first test and goes on to Qt's
        // conversion.
        if (error == std::errc() && stop == end)
            return value;
    }
    bool ok = false;
    const T value = qtConversion(text, &ok);
    return ok ? std::optional(value) : std::nullopt;
}

} // namespace

QStringView attr(const QXmlStreamAttributes &attributes, QLatin1StringView name)
{
    // An absent attribute and an empty one both give an empty view here.
    return attributes.value(name);
}

QStringView attr(const QXmlStreamReader &reader, QLatin1StringView name)
{
    return attr(reader.attributes(), name);
}

std::optional<int> toInt(QStringView text)
{
    // Base ten is fixed: "010" is 10, and a "0x" prefix is refused.
    return toNumber<int>(text, [](QStringView t, bool *ok) { return t.toInt(ok, 10); });
}

std::optional<uint64_t> toUInt64(QStringView text)
{
    return toNumber<uint64_t>(text, [](QStringView t, bool *ok) { return uint64_t(t.toULongLong(ok, 10)); });
}

std::optional<double> toDouble(QStringView text)
{
    const std::optional<double> value =
        toNumber<double>(text, [](QStringView t, bool *ok) { return t.toDouble(ok); });
    // Texts such as "inf" and "nan" convert successfully, so they are dropped here before they can
    // reach a range check or a calculation.
    return value && std::isfinite(*value) ? value : std::nullopt;
}

bool running(const QXmlStreamReader &reader)
{
    // Loops that wait for a tag test this before each read, as a truncated or malformed document
    // may never deliver that tag.
    return !reader.atEnd() && !reader.hasError();
}

bool isStart(const QXmlStreamReader &reader, QLatin1StringView name)
{
    return reader.isStartElement() && reader.name() == name;
}

bool isEnd(const QXmlStreamReader &reader, QLatin1StringView name)
{
    return reader.isEndElement() && reader.name() == name;
}

// Stops at a start or an end tag of the name, whichever comes first. It reads before it compares,
// so the element the reader stands on does not count. An empty element yields both tags and so
// stops two calls in turn.
int takeUntil(QXmlStreamReader &reader, QLatin1StringView name)
{
    while (running(reader)) {
        reader.readNext();
        if ((reader.isStartElement() || reader.isEndElement()) && reader.name() == name)
            return 0;
    }
    return 2;
}

void passOverElement(QXmlStreamReader &reader, const QString &element, QStringView value,
                     const QString &reason)
{
    // Reported before the skip, because lineNumber() moves with the reader and would then give the
    // element's end.
    passOver(reader.lineNumber(), element, value.toString(), reason);
    reader.skipCurrentElement();
}

QString outOfRange(const ValueRange &range)
{
    return QStringLiteral("outside %1").arg(range.text());
}

DspModel::SpeakerType knownSpeaker(const Attributes &attributes, QLatin1StringView name)
{
    const QStringView key = attributes.text(name);
    const DspModel::SpeakerType type = DspModel::speakerTypeFromName(key.toString().toStdString());
    if (type == DspModel::NoSpeaker)
        attributes.reject(name, QStringLiteral("no such speaker"));
    // NoSpeaker is returned after the rejection too, so the caller has to test for it.
    return type;
}

std::optional<FilePoint> parseXmlPoint(const QXmlStreamReader &reader)
{
    Attributes attributes(reader);
    // The type has to be present, but its value is not looked at.
    const bool typePresent = attributes.has(QLatin1StringView("type"));
    const auto frequency = attributes.number(QLatin1StringView("freq"), PointFrequencyRangeHz);
    const auto magnitude = attributes.number(QLatin1StringView("mag"), HalfRange, gainStep());
    const auto qLeft = attributes.number(QLatin1StringView("qleft"), QualityRange);
    const auto qRight = attributes.number(QLatin1StringView("qright"), QualityRange);
    // All four numbers have been read by now, so a bad frequency does not keep the others from
    // being examined.
    if (typePresent && frequency && magnitude && qLeft && qRight)
        return FilePoint{attributes.line(), *frequency, *magnitude, *qLeft, *qRight};
    debugTrace(nullptr, "Failed to parse EQ point!");
    // Tests presence, not validity. With freq="abc" and the rest present the point is dropped, but
    // not reported as lacking a value.
    const bool complete = typePresent && attributes.has(QLatin1StringView("freq")) &&
                          attributes.has(QLatin1StringView("mag")) &&
                          attributes.has(QLatin1StringView("qleft")) &&
                          attributes.has(QLatin1StringView("qright"));
    if (!complete)
        passOver(attributes.line(), QStringLiteral("point"), QString(), QStringLiteral("lacks a value"));
    return std::nullopt;
}

bool addXmlPoint(EqualizerPointListModel *list, const FilePoint &read, EqualizerPointHandle *point)
{
    EqualizerPointHandle added = addFilePoint(list, read.frequency, read.magnitude, read.qLeft, read.qRight);
    if (added.expired()) {
        debugTrace(nullptr, "Failed to parse EQ point!");
        passOver(read.line, QStringLiteral("point"), QString::number(read.frequency),
                 refusedPointReason(list));
        return false;
    }
    // In the same order as the values in the braces below; the two must be changed together.
    static constexpr QLatin1StringView keys[] = {QLatin1StringView("freq"), QLatin1StringView("mag"),
                                                 QLatin1StringView("qleft"), QLatin1StringView("qright")};
    listHeldPointValues(read.line, QStringLiteral("point"), keys,
                        {read.frequency, read.magnitude, read.qLeft, read.qRight}, added);
    // The caller may pass null when it does not need the handle. After a refusal its handle is
    // left as it was.
    if (point)
        *point = added;
    return true;
}

std::vector<FilePoint> collectXmlPoints(QXmlStreamReader &reader, const QString &item, const QString &end)
{
    std::vector<FilePoint> points;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == item) {
            // Parsing looks at the current start tag without moving the reader, and a point that
            // fails is left out while the loop goes on.
            if (const std::optional<FilePoint> point = parseXmlPoint(reader))
                points.push_back(*point);
        } else if (reader.isEndElement() && reader.name() == end) {
            // The reader stays on the end tag. If the document ends or breaks first, the points
            // read so far are still returned.
            break;
        }
    }
    return points;
}

int fillXmlList(EqualizerPointListModel *list, const std::vector<FilePoint> &points)
{
    emptyFileList(list);
    // One accepted point is enough for 0: a bad, a good and a bad point give 0, while an empty
    // vector gives 2 and leaves the list emptied.
    int result = 2;
    for (const FilePoint &point : points) {
        if (addXmlPoint(list, point, nullptr))
            result = 0;
    }
    requestFileListCurves(list);
    // Comes last, so that filling the list from a file does not leave it marked as edited.
    list->setModified(false);
    return result;
}

} // namespace vndsp::model
