/*
 * Turns typed hex text into a verdict plus a number or bytes. Numbers go through Qt's integer
 * conversion and a range check. Message data is split at blanks, each group is checked and its
 * digits gathered, and bytes are built only once the whole text has passed.
 */
#include "busdiag/hex_fields.h"

namespace vndsp::masternode {

namespace {
bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

bool isBarePrefix(QStringView text)
{
    return text.compare(QLatin1String("0x"), Qt::CaseInsensitive) == 0;
}

bool hasPrefix(QStringView text)
{
    // The length test must come first, since first(2) needs at least two characters.
    return text.size() >= 2 && isBarePrefix(text.first(2));
}
} // namespace

HexNumber readHexNumber(const QString &text, int minimum, int maximum, bool ignoreBarePrefix)
{
    if (ignoreBarePrefix && isBarePrefix(text))
        return {HexVerdict::Ignored};
    bool ok = false;
    // Blank text or a number too big for int clears ok, so both end as rejected.
    const int value = text.toInt(&ok, 16);
    if (!ok || value < minimum || value > maximum)
        return {HexVerdict::Rejected};
    return {HexVerdict::Accepted, value};
}

HexBytes readHexData(const QString &text, int capacity, bool emptyBarePrefix)
{
    const QStringView trimmed = QStringView(text).trimmed();
    if (isBarePrefix(trimmed))
        return {emptyBarePrefix ? HexVerdict::Accepted : HexVerdict::Ignored, {}};
    QByteArray digits;
    digits.reserve(text.size());
    const auto groups = trimmed.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool barePrefixLast = false;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        QStringView group = groups[i];
        if (isBarePrefix(group)) {
            // Only the group being typed ("0A 0x") may be a prefix alone.
            if (i + 1 < groups.size())
                return {HexVerdict::Rejected, {}};
            barePrefixLast = true;
            continue;
        }
        if (hasPrefix(group))
            group = group.sliced(2);
        // Checked per group, so "0A B C" is rejected instead of B and C joining into one byte.
        if (group.size() % 2)
            return {HexVerdict::Rejected, {}};
        for (QChar c : group) {
            if (!isHexDigit(c))
                return {HexVerdict::Rejected, {}};
            digits.append(char(c.unicode()));
        }
    }
    // More bytes than the field holds are refused, not cut.
    if (digits.size() / 2 > capacity)
        return {HexVerdict::Rejected, {}};
    // Tested after capacity: with room for one byte, "0A 0B 0x" is rejected, while "0A 0x" is
    // ignored.
    if (barePrefixLast)
        return {HexVerdict::Ignored, {}};
    return {HexVerdict::Accepted, QByteArray::fromHex(digits)};
}

} // namespace vndsp::masternode
