#include "busdiag/hex_fields.h"

namespace vndsp::masternode {

namespace {
bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// Counting digits rather than characters: a blank between bytes must not
// shift the pairs ("01 02" is two bytes, not "01 020").
QString hexDigits(const QString &text)
{
    QString digits;
    digits.reserve(text.size());
    for (QChar c : text) {
        if (isHexDigit(c))
            digits.append(c);
    }
    return digits;
}

// More bytes than the field holds are refused, not cut: what is sent is
// what the field shows.
HexBytes decoded(const QString &digits, int capacity)
{
    if (digits.size() / 2 > capacity)
        return {HexVerdict::Rejected, {}};
    return {HexVerdict::Accepted, QByteArray::fromHex(digits.toLatin1())};
}
} // namespace

HexNumber readHexNumber(const QString &text, int minimum, int maximum, bool ignoreBarePrefix)
{
    if (ignoreBarePrefix && text.compare(QLatin1String("0x"), Qt::CaseInsensitive) == 0)
        return {HexVerdict::Ignored};
    bool ok = false;
    const int value = text.toInt(&ok, 16);
    if (!ok || value < minimum || value > maximum)
        return {HexVerdict::Rejected};
    return {HexVerdict::Accepted, value};
}

HexBytes readMostData(const QString &text, int capacity)
{
    const qsizetype prefix = text.indexOf(QLatin1String("0x"), 0, Qt::CaseInsensitive);
    const QString rest = prefix < 0 ? text : text.mid(prefix + 2);
    QString digits = hexDigits(rest);
    if (digits.isEmpty())
        return {rest.isEmpty() ? HexVerdict::Accepted : HexVerdict::Rejected, {}};
    if (digits.size() % 2)
        digits.append(QLatin1Char('0'));
    return decoded(digits, capacity);
}

HexBytes readPairedData(const QString &text, int capacity)
{
    const QString digits = hexDigits(text);
    if (digits.size() % 2)
        return {HexVerdict::Rejected, {}};
    return decoded(digits, capacity);
}

} // namespace vndsp::masternode
