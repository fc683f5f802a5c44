#include "model/json_tree.h"

#include <QJsonArray>
#include <QJsonValue>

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

} // namespace

// Recursive descent over JSON's grammar that gives up, rather than guess, on
// whatever is not plain: escapes, bytes outside printable ASCII in strings,
// repeated keys, numbers beyond a double, a top that is not an object.
class PlainJsonReader
{
public:
    PlainJsonReader(const char *begin, const char *end, int maxDepth, std::vector<JsonTree::Node> &nodes)
        : begin_(begin)
        , at_(begin)
        , end_(end)
        , maxDepth_(maxDepth)
        , nodes_(nodes)
    {}

    bool read()
    {
        skipSpace();
        if (at_ == end_ || *at_ != '{' || !value(0))
            return false;
        skipSpace();
        return at_ == end_;
    }

private:
    // Sixteen bytes at a time where the CPU has SSE2 (every x86-64 one): a
    // tune is indented, and most of its bytes are spaces.
    void skipSpace()
    {
#if defined(__SSE2__)
        while (end_ - at_ >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at_));
            const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                                               _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')),
                                                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
            if (const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFFu) {
                at_ += __builtin_ctz(other);
                return;
            }
            at_ += 16;
        }
#endif
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
            ++at_;
    }

    bool literal(const char *word, JsonTree::Type type)
    {
        const size_t length = std::strlen(word);
        if (static_cast<size_t>(end_ - at_) < length || std::memcmp(at_, word, length) != 0)
            return false;
        at_ += length;
        nodes_.push_back({type, {}});
        return true;
    }

    bool string()
    {
        const char *const start = ++at_;
        while (at_ != end_ && *at_ >= 0x20 && *at_ <= 0x7E && *at_ != '"' && *at_ != '\\')
            ++at_;
        if (at_ == end_ || *at_ != '"')
            return false;
        JsonTree::Node node{JsonTree::String, {}};
        node.string = {static_cast<uint32_t>(start - begin_), static_cast<uint32_t>(at_ - start)};
        nodes_.push_back(node);
        ++at_;
        return true;
    }

    bool digits()
    {
        const char *const start = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
            ++at_;
        return at_ != start;
    }

    // Read to the nearest double, as QJsonDocument reads it; it keeps a
    // whole number as an integer, which turns -0 into 0.
    bool number()
    {
        const char *const start = at_;
        if (*at_ == '-')
            ++at_;
        if (at_ == end_)
            return false;
        if (*at_ == '0')
            ++at_;
        else if (!digits())
            return false;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (!digits())
                return false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-'))
                ++at_;
            if (!digits())
                return false;
        }
        JsonTree::Node node{JsonTree::Number, {}};
        const auto [end, error] = std::from_chars(start, at_, node.number);
        if (error != std::errc() || end != at_ || !std::isfinite(node.number))
            return false;
        if (node.number == 0)
            node.number = 0;
        nodes_.push_back(node);
        return true;
    }

    bool container(int depth, char close, JsonTree::Type type)
    {
        const auto index = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({type, {}});
        ++at_;
        skipSpace();
        uint32_t count = 0;
        if (at_ != end_ && *at_ == close) {
            ++at_;
        } else {
            for (;;) {
                if (type == JsonTree::Object) {
                    if (at_ == end_ || *at_ != '"' || !string())
                        return false;
                    skipSpace();
                    if (at_ == end_ || *at_ != ':')
                        return false;
                    ++at_;
                    skipSpace();
                }
                if (!value(depth + 1))
                    return false;
                ++count;
                skipSpace();
                if (at_ == end_)
                    return false;
                if (*at_ == close) {
                    ++at_;
                    break;
                }
                if (*at_ != ',')
                    return false;
                ++at_;
                skipSpace();
            }
        }
        JsonTree::Node &node = nodes_[index];
        node.container = {static_cast<uint32_t>(nodes_.size()), count};
        return type != JsonTree::Object || distinctKeys(index);
    }

    bool distinctKeys(uint32_t object) const
    {
        const uint32_t count = nodes_[object].container.count;
        if (count > MaxPlainMembers)
            return false;
        uint32_t keys[MaxPlainMembers];
        uint32_t at = object + 1;
        for (uint32_t k = 0; k < count; ++k) {
            keys[k] = at;
            const JsonTree::Node &value = nodes_[at + 1];
            at = value.type >= JsonTree::Array ? value.container.end : at + 2;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const auto &a = nodes_[keys[i]].string;
            for (uint32_t j = i + 1; j < count; ++j) {
                const auto &b = nodes_[keys[j]].string;
                if (a.length == b.length && std::memcmp(begin_ + a.offset, begin_ + b.offset, a.length) == 0)
                    return false;
            }
        }
        return true;
    }

    bool value(int depth)
    {
        if (at_ == end_ || depth >= maxDepth_)
            return false;
        switch (*at_) {
        case '{':
            return container(depth, '}', JsonTree::Object);
        case '[':
            return container(depth, ']', JsonTree::Array);
        case '"':
            return string();
        case 't':
            return literal("true", JsonTree::True);
        case 'f':
            return literal("false", JsonTree::False);
        case 'n':
            return literal("null", JsonTree::Null);
        default:
            return (*at_ == '-' || (*at_ >= '0' && *at_ <= '9')) && number();
        }
    }

    const char *const begin_;
    const char *at_;
    const char *const end_;
    const int maxDepth_;
    std::vector<JsonTree::Node> &nodes_;
};

bool JsonTree::readPlain(const QByteArray &text, int maxDepth)
{
    text_ = text;
    strings_.clear();
    nodes_.clear();
    // About one node per eight bytes in a tune as this program writes it.
    nodes_.reserve(static_cast<size_t>(text.size()) / 8 + 16);
    const char *const data = text_.constData();
    if (text_.size() < qsizetype{UINT32_MAX} &&
        PlainJsonReader(data, data + text_.size(), maxDepth, nodes_).read())
        return true;
    text_.clear();
    nodes_.clear();
    return false;
}

void JsonTree::adopt(const QJsonObject &top)
{
    text_.clear();
    strings_.clear();
    nodes_.clear();
    adoptValue(QJsonValue(top));
}

// Each key once, with the value QJsonObject::value gives for it, so a lookup
// here finds what it would find there.
void JsonTree::adoptValue(const QJsonValue &value)
{
    const auto adoptString = [this](const QString &string) {
        Node node{String, {}};
        node.string = {static_cast<uint32_t>(strings_.size()), Adopted};
        strings_.push_back(string);
        nodes_.push_back(node);
    };
    switch (value.type()) {
    case QJsonValue::Bool:
        nodes_.push_back({value.toBool() ? True : False, {}});
        return;
    case QJsonValue::Double: {
        Node node{Number, {}};
        node.number = value.toDouble();
        nodes_.push_back(node);
        return;
    }
    case QJsonValue::String:
        adoptString(value.toString());
        return;
    case QJsonValue::Array:
    case QJsonValue::Object: {
        const auto index = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({value.isArray() ? Array : Object, {}});
        uint32_t count = 0;
        if (value.isArray()) {
            const QJsonArray elements = value.toArray();
            for (const QJsonValue &element : elements) {
                adoptValue(element);
                ++count;
            }
        } else {
            const QJsonObject object = value.toObject();
            QStringList keys = object.keys();
            keys.removeDuplicates();
            for (const QString &key : std::as_const(keys)) {
                adoptString(key);
                adoptValue(object.value(key));
                ++count;
            }
        }
        nodes_[index].container = {static_cast<uint32_t>(nodes_.size()), count};
        return;
    }
    default:
        nodes_.push_back({Null, {}});
        return;
    }
}

JsonTreeObject JsonTree::top() const
{
    return nodes_.empty() ? JsonTreeObject() : JsonTreeObject(this, 0);
}

uint32_t JsonTree::after(uint32_t index) const
{
    const Node &node = nodes_[index];
    return node.type >= Array ? node.container.end : index + 1;
}

bool JsonTree::sameKey(const Node &key, QLatin1StringView name) const
{
    if (key.string.length == Adopted)
        return strings_[key.string.offset] == name;
    return key.string.length == static_cast<uint32_t>(name.size()) &&
           std::memcmp(text_.constData() + key.string.offset, name.data(), key.string.length) == 0;
}

bool JsonTreeValue::isObject() const
{
    return tree_ && tree_->nodes_[index_].type == JsonTree::Object;
}

bool JsonTreeValue::isArray() const
{
    return tree_ && tree_->nodes_[index_].type == JsonTree::Array;
}

bool JsonTreeValue::isString() const
{
    return tree_ && tree_->nodes_[index_].type == JsonTree::String;
}

bool JsonTreeValue::isDouble() const
{
    return tree_ && tree_->nodes_[index_].type == JsonTree::Number;
}

bool JsonTreeValue::isBool() const
{
    return tree_ &&
           (tree_->nodes_[index_].type == JsonTree::True || tree_->nodes_[index_].type == JsonTree::False);
}

double JsonTreeValue::toDouble() const
{
    return isDouble() ? tree_->nodes_[index_].number : 0.0;
}

bool JsonTreeValue::toBool() const
{
    return tree_ && tree_->nodes_[index_].type == JsonTree::True;
}

QString JsonTreeValue::toString() const
{
    if (!isString())
        return {};
    const auto &string = tree_->nodes_[index_].string;
    if (string.length == JsonTree::Adopted)
        return tree_->strings_[string.offset];
    return QString::fromLatin1(tree_->text_.constData() + string.offset, string.length);
}

JsonTreeObject JsonTreeValue::toObject() const
{
    return isObject() ? JsonTreeObject(tree_, index_) : JsonTreeObject();
}

JsonTreeArray JsonTreeValue::toArray() const
{
    return isArray() ? JsonTreeArray(tree_, index_) : JsonTreeArray();
}

JsonTreeValue JsonTreeObject::value(QLatin1StringView key) const
{
    if (!tree_)
        return {};
    const uint32_t end = tree_->nodes_[index_].container.end;
    for (uint32_t at = index_ + 1; at < end; at = tree_->after(at + 1)) {
        if (tree_->sameKey(tree_->nodes_[at], key))
            return {tree_, at + 1};
    }
    return {};
}

JsonTreeArray::const_iterator &JsonTreeArray::const_iterator::operator++()
{
    index_ = tree_->after(index_);
    return *this;
}

qsizetype JsonTreeArray::size() const
{
    return tree_ ? tree_->nodes_[index_].container.count : 0;
}

JsonTreeValue JsonTreeArray::at(qsizetype i) const
{
    if (i < 0 || i >= size())
        return {};
    uint32_t at = index_ + 1;
    for (; i > 0; --i)
        at = tree_->after(at);
    return {tree_, at};
}

JsonTreeArray::const_iterator JsonTreeArray::begin() const
{
    return {tree_, tree_ ? index_ + 1 : 0};
}

JsonTreeArray::const_iterator JsonTreeArray::end() const
{
    return {tree_, tree_ ? tree_->nodes_[index_].container.end : 0};
}

} // namespace vndsp::model
