/*
 * Turns JSON text into a flat vector of nodes in document order and gives read access to it. A
 * container's node comes before its contents and holds the index just past them, so a whole
 * subtree is skipped in one step. The nodes come either from readPlain, which parses simple text
 * itself, or from adopt, which copies an object Qt has parsed; both leave the same layout. The
 * value, object and array classes are views of a tree pointer and a node index, so they hold only
 * while the tree lives and is not filled again.
 */
#include "model/json_tree.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vndsp::model {

namespace {

// Repeated keys are looked for pair by pair; an object with more members
// than a tune's largest is left to QJsonDocument.
constexpr uint32_t MaxPlainMembers = 32;

// Qt's UTF-8 decoding drops a byte order mark at the start of the text it is
// given, and texts are decoded here in pieces (between escapes, or a whole
// string), so a text holding one is left to QJsonDocument, which keeps it.
constexpr uint32_t ByteOrderMark = 0xFEFF;

} // namespace

// Recursive descent over JSON's grammar that gives up, rather than guess, on
// whatever is not plain: escapes in keys, control characters and anything but
// well-formed UTF-8 in strings, escapes of NUL, noncharacters or lone
// surrogates, a byte order mark anywhere in a text, repeated keys, numbers
// beyond a double, a top that is not an object.
class PlainJsonReader
{
public:
    // String nodes store offsets from begin, so begin must be the start of the text the tree
    // keeps. Nodes and strings are appended to the caller's vectors, which a failed read leaves
    // partly filled.
    PlainJsonReader(const char *begin, const char *end, int maxDepth, std::vector<JsonTree::Node> &nodes,
                    std::vector<QString> &strings)
        : m_begin(begin)
        , m_at(begin)
        , m_end(end)
        , m_maxDepth(maxDepth)
        , m_nodes(nodes)
        , m_strings(strings)
    {}

    bool read()
    {
        skipSpace();
        // The brace is checked before value runs, so the top node at index 0 is an object whenever
        // the read succeeds.
        if (m_at == m_end || *m_at != '{' || !value(0))
            return false;
        skipSpace();
        // Only white space may follow the top object; anything else fails the read.
        return m_at == m_end;
    }

private:
    // Sixteen bytes at a time where the CPU has SSE2 (every x86-64 one): a
    // tune is indented, and most of its bytes are spaces.
    void skipSpace()
    {
#if defined(__SSE2__)
        // A full load needs sixteen bytes before the end; a shorter rest is left to the loop
        // below.
        while (m_end - m_at >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_at));
            const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                                               _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')),
                                                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
            // The mask has one bit per byte, the first byte lowest. Inverted and cut to 16 bits,
            // its lowest set bit is the first byte that is not a space: two spaces and then
            // fourteen other bytes give 0x0003, inverted 0xFFFC, and a step of 2. The test for
            // zero also matters because __builtin_ctz is undefined on 0.
            if (const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFFu) {
                m_at += __builtin_ctz(other);
                return;
            }
            m_at += 16;
        }
#endif
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    // What follows the word is not looked at here: in "truex" the x is left for the caller, which
    // accepts only space, a comma or the closing bracket and so fails.
    bool literal(const char *word, JsonTree::Type type)
    {
        const size_t length = std::strlen(word);
        if (static_cast<size_t>(m_end - m_at) < length || std::memcmp(m_at, word, length) != 0)
            return false;
        m_at += length;
        m_nodes.push_back({type, {}});
        return true;
    }

    // Keys are taken only without escapes: repeated keys are found by their
    // bytes.
    bool string(bool key)
    {
        // Callers have already seen the opening quote, so it is stepped over unchecked.
        const char *const start = ++m_at;
        const char *segment = start;
        QString decoded;
        bool escaped = false;
        for (;;) {
            // Runs over printable ASCII. Bytes of longer characters stop it whether char is signed
            // or not, and so do control characters and 0x7F, which utf8Character then refuses.
            while (m_at != m_end && *m_at >= 0x20 && *m_at <= 0x7E && *m_at != '"' && *m_at != '\\')
                ++m_at;
            if (m_at == m_end)
                return false;
            if (*m_at == '"')
                break;
            if (*m_at == '\\') {
                if (key)
                    return false;
                // The text before the escape is decoded first, then the escape is added and a new
                // segment starts behind it. For "ab\tc" that appends ab, a tab and, at the closing
                // quote, c.
                decoded += QString::fromUtf8(segment, m_at - segment);
                if (!escape(decoded))
                    return false;
                segment = m_at;
                escaped = true;
            } else if (!utf8Character()) {
                return false;
            }
        }
        // A string without escapes stays in the text as offset and length and is decoded when
        // asked for. One with escapes is stored decoded, its offset then being an index into the
        // strings and its length the Adopted mark. Keys are never of the second kind here, which
        // distinctKeys relies on.
        JsonTree::Node node{JsonTree::String, {}};
        if (escaped) {
            decoded += QString::fromUtf8(segment, m_at - segment);
            node.string = {static_cast<uint32_t>(m_strings.size()), JsonTree::Adopted};
            m_strings.push_back(std::move(decoded));
        } else {
            node.string = {static_cast<uint32_t>(start - m_begin), static_cast<uint32_t>(m_at - start)};
        }
        m_nodes.push_back(node);
        ++m_at;
        return true;
    }

    // One escape, from its backslash on, appended to text. A Unicode escape
    // is taken when it gives a character other than NUL, a noncharacter or
    // half a surrogate pair.
    bool escape(QString &text)
    {
        // Pairs of the letter after the backslash and the character it gives. The loop's bound
        // leaves out the closing NUL that sizeof counts.
        static constexpr char simple[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
        if (m_end - m_at < 2)
            return false;
        const char kind = m_at[1];
        m_at += 2;
        for (size_t k = 0; k + 1 < sizeof simple; k += 2) {
            if (simple[k] == kind) {
                text += QLatin1Char(simple[k + 1]);
                return true;
            }
        }
        uint32_t code = 0;
        if (kind != 'u' || !hexUnit(&code))
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u')
                return false;
            m_at += 2;
            if (!hexUnit(&low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            // Joins the two halves of a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        // The last test catches the two final code points of a plane, such as 0xFFFF or 0x1FFFE.
        if (code == 0 || code == ByteOrderMark || (code >= 0xFDD0 && code <= 0xFDEF) ||
            (code & 0xFFFE) == 0xFFFE)
            return false;
        const auto character = static_cast<char32_t>(code);
        text += QString::fromUcs4(&character, 1);
        return true;
    }

    bool hexUnit(uint32_t *unit)
    {
        if (m_end - m_at < 4)
            return false;
        // from_chars stops without an error at the first character that is no hex digit, so "12G4"
        // would pass as 0x12 if the end were not compared.
        const auto [end, error] = std::from_chars(m_at, m_at + 4, *unit, 16);
        if (error != std::errc() || end != m_at + 4)
            return false;
        m_at += 4;
        return true;
    }

    // One character of two to four bytes, in the shortest form, neither a
    // surrogate nor a noncharacter (those Qt takes are left to it).
    bool utf8Character()
    {
        const auto byte = [this](int k) { return static_cast<unsigned char>(m_at[k]); };
        const unsigned char lead = byte(0);
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 could only start overlong forms, and leads above F4 would go beyond U+10FFFF.
        // The narrowed second byte does the same for the edge cases: E0 and F0 must not encode
        // what fits in fewer bytes, ED must not reach the surrogates, and F4 must stop at
        // U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : low;
            high = lead == 0xED ? 0x9F : high;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : low;
            high = lead == 0xF4 ? 0x8F : high;
        } else {
            return false;
        }
        if (m_end - m_at < length || byte(1) < low || byte(1) > high)
            return false;
        // The mask keeps the lead's payload bits, 0x0F for three bytes. E2 82 AC thus starts as 2,
        // becomes 0x82 and ends as 0x20AC.
        uint32_t code = lead & (0x7Fu >> length);
        for (int k = 1; k < length; ++k) {
            if ((byte(k) & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (byte(k) & 0x3Fu);
        }
        if (code == ByteOrderMark || (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
            return false;
        m_at += length;
        return true;
    }

    bool digits()
    {
        // At least one digit is required, which is what refuses "1." and "1e".
        const char *const start = m_at;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        return m_at != start;
    }

    // Read to the nearest double, as QJsonDocument reads it; it keeps a
    // whole number as an integer, which turns -0 into 0.
    bool number()
    {
        const char *const start = m_at;
        if (*m_at == '-')
            ++m_at;
        if (m_at == m_end)
            return false;
        // A leading 0 ends the whole part. In "012" the 12 is left over, and the caller fails on
        // it.
        if (*m_at == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (m_at != m_end && *m_at == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at != m_end && (*m_at == '+' || *m_at == '-'))
                ++m_at;
            if (!digits())
                return false;
        }
        JsonTree::Node node{JsonTree::Number, {}};
        // The scan above decides the grammar, as from_chars by itself would take forms JSON does
        // not allow, so both must end at the same place. A number such as 1e999 is out of range
        // and fails the read.
        const auto [end, error] = std::from_chars(start, m_at, node.number);
        if (error != std::errc() || end != m_at || !std::isfinite(node.number))
            return false;
        // The comparison also holds for -0.0, whose sign the assignment drops.
        if (node.number == 0)
            node.number = 0;
        m_nodes.push_back(node);
        return true;
    }

    bool container(int depth, char close, JsonTree::Type type)
    {
        // Kept as an index, not a reference, because the contents are pushed to the same vector
        // and may move it.
        const auto index = static_cast<uint32_t>(m_nodes.size());
        m_nodes.push_back({type, {}});
        ++m_at;
        skipSpace();
        uint32_t count = 0;
        if (m_at != m_end && *m_at == close) {
            ++m_at;
        } else {
            for (;;) {
                if (type == JsonTree::Object) {
                    if (m_at == m_end || *m_at != '"' || !string(true))
                        return false;
                    skipSpace();
                    if (m_at == m_end || *m_at != ':')
                        return false;
                    ++m_at;
                    skipSpace();
                }
                if (!value(depth + 1))
                    return false;
                ++count;
                skipSpace();
                if (m_at == m_end)
                    return false;
                if (*m_at == close) {
                    ++m_at;
                    break;
                }
                if (*m_at != ',')
                    return false;
                // After a comma another member must follow, since neither value nor the key test
                // accepts a closing bracket; a trailing comma therefore fails.
                ++m_at;
                skipSpace();
            }
        }
        JsonTree::Node &node = m_nodes[index];
        // Filled in once the contents are known. {"a":[1,2]} gives the object at 0, its key at 1,
        // the array at 2 and the numbers at 3 and 4; both containers end at 5, with counts of 1
        // and 2. distinctKeys needs these fields, so it runs last.
        node.container = {static_cast<uint32_t>(m_nodes.size()), count};
        return type != JsonTree::Object || distinctKeys(index);
    }

    bool distinctKeys(uint32_t object) const
    {
        const uint32_t count = m_nodes[object].container.count;
        // Keeps the array below within its bounds and the work small: 32 members make at most 496
        // comparisons.
        if (count > MaxPlainMembers)
            return false;
        uint32_t keys[MaxPlainMembers];
        uint32_t at = object + 1;
        for (uint32_t k = 0; k < count; ++k) {
            keys[k] = at;
            const JsonTree::Node &value = m_nodes[at + 1];
            // The next key follows the value: at the container's end, or two nodes after this key
            // when the value is a single node.
            at = value.type >= JsonTree::Array ? value.container.end : at + 2;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const auto &a = m_nodes[keys[i]].string;
            for (uint32_t j = i + 1; j < count; ++j) {
                const auto &b = m_nodes[keys[j]].string;
                // The raw bytes can be compared because keys hold no escapes, so equal keys are
                // spelled alike.
                if (a.length == b.length &&
                    std::memcmp(m_begin + a.offset, m_begin + b.offset, a.length) == 0)
                    return false;
            }
        }
        return true;
    }

    bool value(int depth)
    {
        // The limit bounds the recursion and counts plain values too: with a maxDepth of 1 an
        // empty object passes, but {"a":1} fails because its number is at depth 1.
        if (m_at == m_end || depth >= m_maxDepth)
            return false;
        switch (*m_at) {
        case '{':
            return container(depth, '}', JsonTree::Object);
        case '[':
            return container(depth, ']', JsonTree::Array);
        case '"':
            return string(false);
        case 't':
            return literal("true", JsonTree::True);
        case 'f':
            return literal("false", JsonTree::False);
        case 'n':
            return literal("null", JsonTree::Null);
        default:
            return (*m_at == '-' || (*m_at >= '0' && *m_at <= '9')) && number();
        }
    }

    const char *const m_begin;
    const char *m_at;
    const char *const m_end;
    const int m_maxDepth;
    std::vector<JsonTree::Node> &m_nodes;
    std::vector<QString> &m_strings;
};

// On failure the text and nodes are dropped, so top gives an object without a tree until the tree
// is filled again.
bool JsonTree::readPlain(const QByteArray &text, int maxDepth)
{
    // String nodes refer to this text by offset, so the tree holds on to it; QByteArray shares its
    // data, so no bytes are copied here.
    m_text = text;
    m_strings.clear();
    m_nodes.clear();
    // A node takes about two bytes of text at the least ("0," in a list), so
    // the nodes of a large file are not moved as they grow; the pages a
    // tune's nodes do not reach are reserved but never touched.
    m_nodes.reserve(static_cast<size_t>(text.size()) / 2 + 16);
    const char *const data = m_text.constData();
    // Offsets, lengths and node indices are stored in 32 bits, so a text too long for them is not
    // read here.
    if (m_text.size() < qsizetype{UINT32_MAX} &&
        PlainJsonReader(data, data + m_text.size(), maxDepth, m_nodes, m_strings).read())
        return true;
    m_text.clear();
    m_nodes.clear();
    return false;
}

void JsonTree::adopt(const QJsonObject &top)
{
    m_text.clear();
    m_strings.clear();
    m_nodes.clear();
    // All strings, keys included, become adopted ones, since there is no text left to point into.
    adoptValue(QJsonValue(top));
}

void JsonTree::adoptValue(const QJsonValue &value)
{
    const auto adoptString = [this](const QString &string) {
        Node node{String, {}};
        node.string = {static_cast<uint32_t>(m_strings.size()), Adopted};
        m_strings.push_back(string);
        m_nodes.push_back(node);
    };
    switch (value.type()) {
    case QJsonValue::Bool:
        m_nodes.push_back({value.toBool() ? True : False, {}});
        return;
    case QJsonValue::Double: {
        Node node{Number, {}};
        node.number = value.toDouble();
        m_nodes.push_back(node);
        return;
    }
    case QJsonValue::String:
        adoptString(value.toString());
        return;
    case QJsonValue::Array:
    case QJsonValue::Object: {
        // An index again, because the recursive calls below may move the vector.
        const auto index = static_cast<uint32_t>(m_nodes.size());
        m_nodes.push_back({value.isArray() ? Array : Object, {}});
        uint32_t count = 0;
        if (value.isArray()) {
            const QJsonArray elements = value.toArray();
            for (const QJsonValue &element : elements) {
                adoptValue(element);
                ++count;
            }
        } else {
            // Qt keeps one value per key, the last one written.
            const QJsonObject object = value.toObject();
            for (auto member = object.begin(); member != object.end(); ++member) {
                // The key's node must come directly before its value's: lookups take the value at
                // the key's index plus one.
                adoptString(member.key());
                adoptValue(member.value());
                ++count;
            }
        }
        m_nodes[index].container = {static_cast<uint32_t>(m_nodes.size()), count};
        return;
    }
    // Null and undefined values both end up as Null.
    default:
        m_nodes.push_back({Null, {}});
        return;
    }
}

JsonTreeObject JsonTree::top() const
{
    return m_nodes.empty() ? JsonTreeObject() : JsonTreeObject(this, 0);
}

// The index of the next sibling, or the parent's end after the last one. The type test relies on
// Array and Object being ordered after the types without contents.
uint32_t JsonTree::after(uint32_t index) const
{
    const Node &node = m_nodes[index];
    return node.type >= Array ? node.container.end : index + 1;
}

bool JsonTree::sameKey(const Node &key, QLatin1StringView name) const
{
    if (key.string.length == Adopted)
        return m_strings[key.string.offset] == name;
    const char *const bytes = m_text.constData() + key.string.offset;
    // Bytes compare alike only where both sides are ASCII, in which UTF-8
    // and Latin-1 agree.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        return QString::fromUtf8(bytes, key.string.length) == name;
    // The name is ASCII here, so texts of different length cannot match, and the length test keeps
    // memcmp within both.
    return key.string.length == static_cast<uint32_t>(name.size()) &&
           std::memcmp(bytes, name.data(), key.string.length) == 0;
}

bool JsonTreeValue::isObject() const
{
    // A view without a tree stands for a missing value; it answers false to the type tests, and
    // the conversions then give their defaults.
    return m_tree && m_tree->m_nodes[m_index].type == JsonTree::Object;
}

bool JsonTreeValue::isArray() const
{
    return m_tree && m_tree->m_nodes[m_index].type == JsonTree::Array;
}

bool JsonTreeValue::isString() const
{
    return m_tree && m_tree->m_nodes[m_index].type == JsonTree::String;
}

bool JsonTreeValue::isDouble() const
{
    return m_tree && m_tree->m_nodes[m_index].type == JsonTree::Number;
}

bool JsonTreeValue::isBool() const
{
    return m_tree && (m_tree->m_nodes[m_index].type == JsonTree::True ||
                      m_tree->m_nodes[m_index].type == JsonTree::False);
}

double JsonTreeValue::toDouble() const
{
    return isDouble() ? m_tree->m_nodes[m_index].number : 0.0;
}

bool JsonTreeValue::toBool() const
{
    // A missing value, a null or a number gives false, just as a stored false does; isBool tells
    // them apart.
    return m_tree && m_tree->m_nodes[m_index].type == JsonTree::True;
}

QString JsonTreeValue::toString() const
{
    if (!isString())
        return {};
    const auto &string = m_tree->m_nodes[m_index].string;
    if (string.length == JsonTree::Adopted)
        return m_tree->m_strings[string.offset];
    // Decoded anew on each call, so callers that need the string repeatedly do better to keep it.
    return QString::fromUtf8(m_tree->m_text.constData() + string.offset, string.length);
}

JsonTreeObject JsonTreeValue::toObject() const
{
    return isObject() ? JsonTreeObject(m_tree, m_index) : JsonTreeObject();
}

JsonTreeArray JsonTreeValue::toArray() const
{
    return isArray() ? JsonTreeArray(m_tree, m_index) : JsonTreeArray();
}

JsonTreeValue JsonTreeObject::value(QLatin1StringView key) const
{
    // Lets lookups be chained: a missing object gives a missing value, whose toObject is again
    // empty.
    if (!m_tree)
        return {};
    const uint32_t end = m_tree->m_nodes[m_index].container.end;
    // Here at stands on a key and at + 1 on its value, so going past the value reaches the next
    // key, however deeply the value is nested. The search is linear in the number of members.
    for (uint32_t at = m_index + 1; at < end; at = m_tree->after(at + 1)) {
        if (m_tree->sameKey(m_tree->m_nodes[at], key))
            return {m_tree, at + 1};
    }
    return {};
}

JsonTreeArray::const_iterator &JsonTreeArray::const_iterator::operator++()
{
    m_index = m_tree->after(m_index);
    return *this;
}

qsizetype JsonTreeArray::size() const
{
    return m_tree ? m_tree->m_nodes[m_index].container.count : 0;
}

JsonTreeValue JsonTreeArray::at(qsizetype i) const
{
    if (i < 0 || i >= size())
        return {};
    // Elements differ in how many nodes they take, so the i-th is found by stepping over those
    // before it. A loop over the whole array is cheaper with the iterators.
    uint32_t at = m_index + 1;
    for (; i > 0; --i)
        at = m_tree->after(at);
    return {m_tree, at};
}

JsonTreeArray::const_iterator JsonTreeArray::begin() const
{
    // Without a tree begin and end both stand at 0, so a loop visits nothing.
    return {m_tree, m_tree ? m_index + 1 : 0};
}

JsonTreeArray::const_iterator JsonTreeArray::end() const
{
    // The same index that after gives for the last element; for an empty array it is the node
    // after the array, where begin stands too.
    return {m_tree, m_tree ? m_tree->m_nodes[m_index].container.end : 0};
}

} // namespace vndsp::model
