// The tune reader's JSON tree against QJsonDocument: whatever the plain
// reading takes, Qt takes too and reads to the same values; the tree taken
// from Qt's document reads as Qt's does.

#include "model/json_tree.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

using namespace vndsp::model;

namespace {

void expectSame(const JsonTreeValue &tree, const QJsonValue &qt, const std::string &where);

void expectSameObject(const JsonTreeObject &tree, const QJsonObject &qt, const std::string &where)
{
    const QStringList keys = qt.keys();
    for (const QString &key : keys) {
        const QByteArray latin1 = key.toLatin1();
        expectSame(tree.value(QLatin1StringView(latin1)), qt.value(key), where + "." + latin1.toStdString());
    }
    EXPECT_TRUE(tree.value(QLatin1StringView("no such key")).isUndefined()) << where;
}

void expectSame(const JsonTreeValue &tree, const QJsonValue &qt, const std::string &where)
{
    SCOPED_TRACE(where);
    ASSERT_EQ(tree.isObject(), qt.isObject());
    ASSERT_EQ(tree.isArray(), qt.isArray());
    ASSERT_EQ(tree.isString(), qt.isString());
    ASSERT_EQ(tree.isDouble(), qt.isDouble());
    ASSERT_EQ(tree.isBool(), qt.isBool());
    // Bit for bit: -0 and 0 differ.
    EXPECT_EQ(std::bit_cast<uint64_t>(tree.toDouble()), std::bit_cast<uint64_t>(qt.toDouble()));
    EXPECT_EQ(tree.toBool(), qt.toBool());
    EXPECT_EQ(tree.toString(), qt.toString());
    if (qt.isObject())
        expectSameObject(tree.toObject(), qt.toObject(), where);
    if (qt.isArray()) {
        const QJsonArray elements = qt.toArray();
        const JsonTreeArray array = tree.toArray();
        ASSERT_EQ(array.size(), elements.size());
        qsizetype i = 0;
        for (const JsonTreeValue element : array) {
            expectSame(element, elements.at(i), where + "[" + std::to_string(i) + "]");
            expectSame(array.at(i), elements.at(i), where + ".at(" + std::to_string(i) + ")");
            ++i;
        }
        EXPECT_TRUE(array.at(i).isUndefined());
    }
}

struct Document
{
    const char *text;
    // Whether the plain reading takes it; otherwise Qt's document is read.
    bool plain;
};

void PrintTo(const Document &d, std::ostream *os)
{
    *os << d.text;
}

class JsonTreeDocument : public ::testing::TestWithParam<Document>
{
};

} // namespace

TEST_P(JsonTreeDocument, ReadsAsQJsonDocument)
{
    const QByteArray text = GetParam().text;
    QJsonParseError error{};
    const QJsonDocument qt = QJsonDocument::fromJson(text, &error);

    JsonTree plain;
    ASSERT_EQ(plain.readPlain(text, 64), GetParam().plain);
    if (GetParam().plain) {
        ASSERT_EQ(error.error, QJsonParseError::NoError) << "the plain reading takes what Qt refuses";
        ASSERT_TRUE(qt.isObject());
        expectSameObject(plain.top(), qt.object(), "plain");
    } else {
        EXPECT_TRUE(plain.top().value(QLatin1StringView("v")).isUndefined());
    }

    JsonTree adopted;
    adopted.adopt(qt.object());
    expectSameObject(adopted.top(), qt.object(), "adopted");
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, JsonTreeDocument,
    ::testing::Values(
        Document{R"({"v": 0})", true}, Document{R"({"v": -0})", true}, Document{R"({"v": -0.0})", true},
        Document{R"({"v": -0e5})", true}, Document{R"({"v": 12})", true}, Document{R"({"v": -7})", true},
        Document{R"({"v": 0.1})", true}, Document{R"({"v": 1e2})", true}, Document{R"({"v": 1E-2})", true},
        Document{R"({"v": -1.5e+3})", true}, Document{R"({"v": 0.30000000000000004})", true},
        Document{R"({"v": 1.0000000000000002})", true},
        // Integers around 2^53, where a double no longer holds every one,
        // and around the limits of 64 bits.
        Document{R"({"v": 9007199254740993})", true}, Document{R"({"v": -9007199254740995})", true},
        Document{R"({"v": 9223372036854775807})", true}, Document{R"({"v": 9223372036854775808})", true},
        Document{R"({"v": -9223372036854775808})", true}, Document{R"({"v": -9223372036854775809})", true},
        Document{R"({"v": 18446744073709551617})", true},
        Document{R"({"v": 123456789012345678901234567890123456789})", true},
        // Halfway between two doubles, decided by a digit far out.
        Document{R"({"v": 9007199254740993.0000000000000000000000001})", true},
        Document{R"({"v": 2.2250738585072011e-308})", true}, Document{R"({"v": 4.9e-324})", true},
        Document{R"({"v": 1e-320})", true}, Document{R"({"v": -2e-324})", false},
        Document{R"({"v": 1.7976931348623157e308})", true},
        // Beyond a double either way, and what is no JSON number.
        Document{R"({"v": 1e400})", false}, Document{R"({"v": -1.8e308})", false},
        Document{R"({"v": 1e-400})", false}, Document{R"({"v": 01})", false}, Document{R"({"v": 1.})", false},
        Document{R"({"v": .5})", false}, Document{R"({"v": +1})", false}, Document{R"({"v": -})", false},
        Document{R"({"v": 1e})", false}, Document{R"({"v": 0x10})", false}, Document{R"({"v": NaN})", false},
        Document{R"({"v": -Infinity})", false}));

INSTANTIATE_TEST_SUITE_P(
    Structure, JsonTreeDocument,
    ::testing::Values(
        Document{
            " \t\r\n{ \"v\" : [ true , false , null , { \"b\" : [ ] } , \"x\" , [ [ 1 ] ] ] , \"w\" : { } "
            "}\r\n",
            true},
        Document{R"({"v": "text", "s": "", "k": "!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"})", true},
        // Escapes in texts are plain; in keys, and of what Qt reads unlike
        // other text, they are not. Nor are repeated keys.
        Document{R"({"v": "caf\u00e9 \"q\" \\ \/ \b\f\n\r\t \u0041\u00FF\uFFFD \ud83c\udfb5 end"})", true},
        Document{R"({"v": "\\", "w": "\"", "x": "a\u0062c"})", true}, Document{R"({"v": "\u0000"})", false},
        Document{R"({"v": "\ud83c"})", false}, Document{R"({"v": "\udfb5"})", false},
        Document{R"({"v": "\ud83c\u0041"})", false}, Document{R"({"v": "\uffff"})", false},
        Document{R"({"v": "\uFDD0"})", false}, Document{R"({"v": "\u12"})", false},
        Document{R"({"v": "\u12G4"})", false}, Document{R"({"v": "\x41"})", false},
        Document{R"({"v": "\)", false}, Document{R"({"v": "\u+123"})", false},
        Document{R"({"v": 1, "v": 2})", false}, Document{R"({"v": {"a": 1, "b": 2, "a": 3}})", false},
        Document{R"({"v\u0041": 1})", false}, Document{"{\"v\": \"tab\there\"}", false},
        // Well-formed UTF-8 is plain; what Qt refuses (surrogates, overlong
        // or cut forms, stray bytes) and what it takes unlike other text
        // (noncharacters, DEL) is not.
        Document{"{\"v\": \"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbd\"}", true},
        Document{"{\"caf\xc3\xa9\": 1, \"v\": 2}", true},
        Document{"{\"\xc3\xa9\": 1, \"\xc3\xa9\": 2}", false}, Document{"{\"v\": \"\xff\"}", false},
        Document{"{\"v\": \"\xc3\"}", false}, Document{"{\"v\": \"\xc0\xaf\"}", false},
        Document{"{\"v\": \"\xe0\x9f\xbf\"}", false}, Document{"{\"v\": \"\xed\xa0\x80\"}", false},
        Document{"{\"v\": \"\xf4\x90\x80\x80\"}", false}, Document{"{\"v\": \"\xc3\xa9\xa9\"}", false},
        Document{"{\"v\": \"\xef\xbf\xbf\"}", false}, Document{"{\"v\": \"\xef\xb7\x90\"}", false},
        Document{"{\"v\": \"\x7f\"}", false},
        // A byte order mark (octal: a hexadecimal escape would take the
        // letter after it), which Qt's decoding of a piece of text drops at
        // the piece's start: after an escape, at a text's start or inside
        // it, raw or escaped.
        Document{"{\"v\": \"a\\n\357\273\277b\"}", false}, Document{"{\"v\": \"\357\273\277b\"}", false},
        Document{"{\"v\": \"a\357\273\277b\"}", false}, Document{R"({"v": "a\n\uFEFFb"})", false},
        Document{R"({"v": "\ufeff"})", false},
        // Not one whole object.
        Document{"", false}, Document{"   ", false}, Document{R"([{"v": 1}])", false},
        Document{R"("v")", false}, Document{R"({"v": 1} x)", false}, Document{R"({"v": 1}{})", false},
        Document{R"({"v": 1,})", false}, Document{R"({"v": [1,]})", false}, Document{R"({"v" 1})", false},
        Document{R"({"v": 1)", false}, Document{R"({"v": "open)", false}, Document{R"({v: 1})", false},
        Document{R"({"v": tru})", false}, Document{R"({"v": nul})", false}, Document{"{\"v\":\f1}", false}));

// Objects with more members than a tune has are left to Qt.
TEST(JsonTree, LargeObjectsAreReadByQt)
{
    QByteArray text = "{";
    for (int k = 0; k < 40; ++k)
        text += "\"k" + QByteArray::number(k) + "\": " + QByteArray::number(k) + ", ";
    text += "\"v\": 1}";
    JsonTree tree;
    EXPECT_FALSE(tree.readPlain(text, 64));
    tree.adopt(QJsonDocument::fromJson(text).object());
    EXPECT_EQ(tree.top().value(QLatin1StringView("k39")).toDouble(), 39.0);
}

// The plain reading takes nesting up to the limit it is given, arrays and
// objects alike, and nothing deeper: a load leaves deeper documents to its
// nesting check.
TEST(JsonTree, NestingUpToTheLimitIsPlain)
{
    JsonTree tree;
    for (const char *text : {R"({"v": [[{}]]})", R"({"v": [{"w": []}]})"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(tree.readPlain(text, 4));
        EXPECT_FALSE(tree.readPlain(text, 3));
    }
}
