#include "gtest_wait.h"
#include "widget_test_support.h"

#include "luabind/display_text.h"

#include "widgets/bounded_text.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace widgettest {

namespace {

// Lua helpers that make each call on the editor e and count in `given` the
// characters the editor would hold had nothing been cut: an append starts a
// new line unless the editor is empty, and the library's append joins its
// values with a tab.
const char *const counting =
    "e = widget.textedit() capture(e) given = 0 "
    "function app(s) if given > 0 then given = given + 1 end e.appendPlainText(s) given = given + #s end "
    "function lib(a, b) if given > 0 then given = given + 1 end e.append(a, b) given = given + #a + 1 + #b "
    "end "
    "function ins(s) e.insertPlainText(s) given = given + #s end "
    "function set(s) e.setPlainText(s) given = #s end ";

struct MarkerCase
{
    const char *name;
    const char *fill;
    // Run `steps` times after the fill, each a line of its own.
    const char *step;
    int steps;
};

// Each fills the editor past its bound and goes on, so that lines that
// carried markers go from its top, the marker line there among them.
const MarkerCase markerCases[] = {
    {"OneFillThenAppends", "app(string.rep('abcdefghi\\n', 60000))",
     "for i = 1, 100 do app(string.rep('y', 200)) end", 8},
    {"LongLinesThenAppends", "set(string.rep(string.rep('a', 20000) .. '\\n', 30))",
     "for i = 1, 100 do app(string.rep('z', 300)) end", 6},
    {"GrownLineThenAppends", "for i = 1, 300 do ins(string.rep('k', 1000)) end",
     "for i = 1, 100 do app(string.rep('y', 200)) end", 8},
    {"LibraryAppendsOfLongAndShortValues", "",
     "for i = 1, 100 do lib(string.rep('v', 50), i % 7 == 0 and string.rep('w', 15000) or 'x') end", 8},
    {"InsertsWithLineEndsBetweenFills", "app('x')",
     "app(string.rep('abc\\n', 40000)) "
     "for k = 1, 10 do ins(string.rep('q', 15000) .. '\\n' .. string.rep('r', 3000)) end",
     4},
};

class EditorMarkers : public WidgetLibTest, public ::testing::WithParamInterface<MarkerCase>
{
protected:
    double given()
    {
        double value = -1;
        state->protect([&value](lua_State *L) {
            lua_getglobal(L, "given");
            value = lua_tonumber(L, -1);
            lua_pop(L, 1);
        });
        return value;
    }
};

} // namespace

// Every character a script gave the editor is shown or counted by exactly one
// marker, whichever calls gave it and whatever the bound took since.
TEST_P(EditorMarkers, CountEverythingThatWent)
{
    host.show();
    const MarkerCase &c = GetParam();
    ASSERT_TRUE(run(std::string(counting) + c.fill).empty());
    for (int i = 0; i < c.steps; ++i) {
        ASSERT_TRUE(run(c.step).empty());
    }
    ASSERT_TRUE(run("app('end')").empty());
    QPlainTextEdit *edit = boundedEditor();
    ASSERT_NE(edit, nullptr);
    const QString shown = edit->toPlainText();
    EXPECT_TRUE(shown.startsWith(u"\u2026 [")) << shown.left(80).toStdString();
    EXPECT_EQ(standsFor(shown), qsizetype(given()));
}

INSTANTIATE_TEST_SUITE_P(Cases, EditorMarkers, ::testing::ValuesIn(markerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A line at its cut grown at its end by many calls: the characters it shows
// never change, it keeps one marker, and the marker's count comes to all that
// was left out, read by a script at once or seen in the editor a moment
// later. A second marker per call would have the line laid out again to
// merge it.
TEST_F(WidgetLibTest, ALineAtItsCutGrowsByItsMarkerCountAlone)
{
    host.show();
    ASSERT_TRUE(run("e = widget.textedit() capture(e) piece = string.rep('c', 1000) "
                    "for i = 1, 12 do e.insertPlainText(piece) end")
                    .empty());
    auto *edit = capturedAs<QPlainTextEdit>(0);
    ASSERT_NE(edit, nullptr);
    const QString marker = QStringLiteral("\u2026 [%1 more characters not shown]");
    const QString line = QString(10000, u'c');
    WAIT_TRUE(edit->toPlainText() == line + marker.arg(2000));

    int earliest = INT_MAX;
    QObject::connect(edit->document(), &QTextDocument::contentsChange, edit,
                     [&earliest](int position, int, int) { earliest = std::min(earliest, position); });
    // What a script reads, through the library or the Qt bridge, is as
    // current.
    const auto readBack = [this] {
        QString read;
        state->protect([&read](lua_State *L) {
            lua_getglobal(L, "read");
            read = QString::fromUtf8(lua_tostring(L, -1));
            lua_pop(L, 1);
        });
        return read;
    };
    ASSERT_TRUE(run("for i = 1, 200 do e.insertPlainText(piece) end read = e.getText()").empty());
    EXPECT_EQ(readBack(), line + marker.arg(202000));
    ASSERT_TRUE(run("for i = 1, 100 do e.insertPlainText(piece) end read = e.plainText").empty());
    EXPECT_EQ(readBack(), line + marker.arg(302000));
    ASSERT_TRUE(
        run("for i = 1, 100 do e.insertPlainText(piece) end e.insertPlainText(piece .. '\\nnext')").empty());
    WAIT_TRUE(edit->toPlainText() == line + marker.arg(403000) + "\nnext")
        << edit->toPlainText().right(80).toStdString();
    EXPECT_GE(earliest, 10000);
}

} // namespace widgettest
