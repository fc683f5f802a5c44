#pragma once

// A read-only JSON document for the tune reader. A tune written by this
// program is plain JSON (UTF-8 strings, numbers, no repeated keys, escapes
// only in texts), which is read here straight into a flat array of nodes,
// several times faster than through QJsonDocument and without its tree of
// values.
// Anything else is taken from the document QJsonDocument made of the text, so
// whatever it accepts, refuses or reads a value as stays exactly as it is:
// the plain reading never accepts a text Qt would not, and reads each value
// as Qt does.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <vector>

namespace vndsp::model {

class JsonTree;
class JsonTreeObject;
class JsonTreeArray;

// Where a value stands: its tree and the index of its node there.
class JsonTreePlace
{
protected:
    JsonTreePlace() = default;
    JsonTreePlace(const JsonTree *tree, uint32_t index)
        : m_tree(tree)
        , m_index(index)
    {}

    const JsonTree *m_tree = nullptr;
    uint32_t m_index = 0;
};

// A value of the tree; undefined when the key or index it was asked for is
// not there. Conversions to another type than the value's give what
// QJsonValue's give: 0, false, an empty text, object or array.
class JsonTreeValue : JsonTreePlace
{
public:
    JsonTreeValue() = default;

    bool isUndefined() const { return !m_tree; }
    bool isObject() const;
    bool isArray() const;
    bool isString() const;
    bool isDouble() const;
    bool isBool() const;

    double toDouble() const;
    bool toBool() const;
    QString toString() const;
    JsonTreeObject toObject() const;
    JsonTreeArray toArray() const;

private:
    friend class JsonTree;
    friend class JsonTreeObject;
    friend class JsonTreeArray;
    JsonTreeValue(const JsonTree *tree, uint32_t index)
        : JsonTreePlace(tree, index)
    {}
};

class JsonTreeObject : JsonTreePlace
{
public:
    JsonTreeObject() = default;

    // The value of key, compared exactly, as text.
    JsonTreeValue value(QLatin1StringView key) const;

private:
    friend class JsonTree;
    friend class JsonTreeValue;
    JsonTreeObject(const JsonTree *tree, uint32_t index)
        : JsonTreePlace(tree, index)
    {}
};

class JsonTreeArray : JsonTreePlace
{
public:
    class const_iterator : JsonTreePlace
    {
    public:
        JsonTreeValue operator*() const { return {m_tree, m_index}; }
        const_iterator &operator++();
        bool operator!=(const const_iterator &other) const { return m_index != other.m_index; }

    private:
        friend class JsonTreeArray;
        const_iterator(const JsonTree *tree, uint32_t index)
            : JsonTreePlace(tree, index)
        {}
    };

    JsonTreeArray() = default;

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    // Undefined past the end.
    JsonTreeValue at(qsizetype i) const;
    const_iterator begin() const;
    const_iterator end() const;

private:
    friend class JsonTreeValue;
    JsonTreeArray(const JsonTree *tree, uint32_t index)
        : JsonTreePlace(tree, index)
    {}
};

class JsonTree
{
public:
    // Its values point into it: it is neither copied nor moved.
    JsonTree() = default;
    JsonTree(const JsonTree &) = delete;
    JsonTree &operator=(const JsonTree &) = delete;

    // Reads text when it is plain JSON with an object at the top, nested at
    // most maxDepth arrays and objects deep; false, and an empty tree, for
    // anything else.
    bool readPlain(const QByteArray &text, int maxDepth);
    // Takes the tree from an object QJsonDocument read.
    void adopt(const QJsonObject &top);
    JsonTreeObject top() const;

private:
    friend class JsonTreeValue;
    friend class JsonTreeObject;
    friend class JsonTreeArray;
    friend class PlainJsonReader;

    enum Type : uint8_t { Null, False, True, Number, String, Array, Object };
    // Strings are bytes of text, or one of strings when length is Adopted.
    // Containers hold the index of the node after them and their count of
    // elements or members; a member is its key's node and its value's.
    struct Node
    {
        Type type;
        union {
            double number;
            struct
            {
                uint32_t offset;
                uint32_t length;
            } string;
            struct
            {
                uint32_t end;
                uint32_t count;
            } container;
        };
    };
    static constexpr uint32_t Adopted = UINT32_MAX;

    uint32_t after(uint32_t index) const;
    bool sameKey(const Node &key, QLatin1StringView name) const;
    void adoptValue(const QJsonValue &value);

    QByteArray m_text;
    std::vector<QString> m_strings;
    std::vector<Node> m_nodes;
};

} // namespace vndsp::model
