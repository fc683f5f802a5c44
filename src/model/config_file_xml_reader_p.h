#pragma once

// What the XML reader's section readers share: the walk over elements,
// an element's attributes read as numbers and judged against their ranges,
// and the equalizer points read from them.

#include "model/config_file_p.h"

#include <QXmlStreamReader>

#include <climits>
#include <optional>
#include <vector>

namespace vndsp::model {

// An attribute is present when its value is not empty.
QStringView attr(const QXmlStreamAttributes &attributes, QLatin1StringView name);

QStringView attr(const QXmlStreamReader &reader, QLatin1StringView name);

std::optional<int> toInt(QStringView text);

std::optional<uint64_t> toUInt64(QStringView text);

// Infinities and NaN are no decimal numbers here: they would poison every
// curve and device value computed from them.
std::optional<double> toDouble(QStringView text);

bool running(const QXmlStreamReader &reader);
bool isStart(const QXmlStreamReader &reader, QLatin1StringView name);
bool isEnd(const QXmlStreamReader &reader, QLatin1StringView name);
// Takes tokens until one with the name (normally the element's own end);
// 2 when the document ends or fails first.
int takeUntil(QXmlStreamReader &reader, QLatin1StringView name);

// The legacy gain step: what gains in the file being read carry above what
// the model expects, in dB (0 where they agree).
double gainStep();

// Passes the element the reader stands on over, with its children.
void passOverElement(QXmlStreamReader &reader, const QString &element, QStringView value,
                     const QString &reason);
QString outOfRange(const ValueRange &range);

// The attributes of one element. A missing one gives nullopt; one present
// that does not parse, or lies outside its range, gives nullopt too and is
// passed over, named "element attribute".
class Attributes
{
public:
    explicit Attributes(const QXmlStreamReader &reader)
        : m_line(reader.lineNumber())
        , m_element(reader.name())
        , m_attributes(reader.attributes())
    {}

    QStringView text(QLatin1StringView name) const { return attr(m_attributes, name); }
    bool has(QLatin1StringView name) const { return !text(name).isEmpty(); }

    std::optional<int> integer(QLatin1StringView name, int low = INT_MIN, int high = INT_MAX)
    {
        const std::optional<int> value = take(name, toInt, "not a whole number");
        if (value && (*value < low || *value > high)) {
            reject(name, QStringLiteral("outside %1 to %2").arg(low).arg(high));
            return std::nullopt;
        }
        return value;
    }
    std::optional<uint64_t> mask(QLatin1StringView name) { return take(name, toUInt64, "not a bit mask"); }
    // The number less offset (the legacy gain step), within range.
    std::optional<double> number(QLatin1StringView name, const ValueRange &range, double offset = 0.0)
    {
        const std::optional<double> value = take(name, toDouble, "not a number");
        if (value && !range.holds(*value - offset)) {
            reject(name, outOfRange(range));
            return std::nullopt;
        }
        return value ? std::optional(*value - offset) : std::nullopt;
    }
    // A flag is an integer; any value but 0 is true.
    std::optional<bool> flag(QLatin1StringView name)
    {
        const std::optional<int> value = integer(name);
        return value ? std::optional(*value != 0) : std::nullopt;
    }

    qint64 line() const { return m_line; }
    QString element() const { return m_element.toString(); }
    void reject(QLatin1StringView name, const QString &reason) const
    {
        passOver(m_line, QStringLiteral("%1 %2").arg(m_element, name), text(name).toString(), reason);
    }

private:
    template <typename Convert>
    auto take(QLatin1StringView name, Convert convert, const char *reason) -> decltype(convert({}))
    {
        const QStringView value = text(name);
        if (value.isEmpty())
            return std::nullopt;
        auto parsed = convert(value);
        if (!parsed)
            reject(name, QString::fromLatin1(reason));
        return parsed;
    }

    qint64 m_line;
    QStringView m_element;
    const QXmlStreamAttributes m_attributes;
};

// A speaker key as the file gives it; NoSpeaker, passed over, for a key that
// names none.
DspModel::SpeakerType knownSpeaker(const Attributes &attributes, QLatin1StringView name);

// An equalizer point as read, before its list takes it.
struct FilePoint
{
    qint64 line;
    double frequency;
    double magnitude;
    double qLeft;
    double qRight;
};

// The values of a "point"; nullopt, with the point passed over, when one is
// missing, does not parse or lies outside its range.
std::optional<FilePoint> parseXmlPoint(const QXmlStreamReader &reader);
// Adds one point read; a point beyond the list's size is passed over.
bool addXmlPoint(EqualizerPointListModel *list, const FilePoint &read, EqualizerPointHandle *point);
// Collects the points of an "eq" element, up to its end.
std::vector<FilePoint> collectXmlPoints(QXmlStreamReader &reader, const QString &item, const QString &end);
// Fills a list with the points read; 0 when at least one was taken.
int fillXmlList(EqualizerPointListModel *list, const std::vector<FilePoint> &points);

} // namespace vndsp::model
