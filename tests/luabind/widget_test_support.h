#pragma once

#include "bridge_test_support.h"

#include "luabind/display_text.h"
#include "luabind/widget_lib.h"
#include "widgets/bounded_text.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QVBoxLayout>

namespace widgettest {

using vnluabind::widget::GuiExecutor;

// A threaded State with the "widget" module over a host pane's box layout:
// script files run on this (the GUI) thread, console lines on the Lua thread.
class WidgetLibTest : public bridgetest::BridgeTest
{
protected:
    WidgetLibTest()
    {
        // The offscreen platform has no GPU: Qt Quick draws in software.
        static const bool software = [] {
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            return true;
        }();
        EXPECT_TRUE(software);
        host.resize(640, 480);
        hostLayout = new QVBoxLayout(&host);
        addWidgetLib();
    }

    void addWidgetLib()
    {
        std::future<bool> registered = state->addLib(new vnluabind::widget::WidgetLib(hostLayout));
        EXPECT_TRUE(vnluabind::widget::waitServing(*state, registered));
        const QByteArray root = folder.path().toUtf8();
        state->protect([&](lua_State *L) {
            lua_pushlstring(L, root.constData(), static_cast<size_t>(root.size()));
            lua_setglobal(L, "ROOT");
        });
        EXPECT_TRUE(run("widget = require 'widget'").empty());
    }

    QString writeFile(const QString &name, const QByteArray &text)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }

    // Runs the text as a script file on this thread; the errors it reported.
    std::vector<std::string> runFile(const QByteArray &text)
    {
        const size_t before = errorCount();
        state->doFile(writeFile(QStringLiteral("script.lua"), text).toStdString());
        std::lock_guard guard(data.mutex);
        return {data.errors.begin() + static_cast<std::ptrdiff_t>(before), data.errors.end()};
    }

    size_t errorCount()
    {
        std::lock_guard guard(data.mutex);
        return data.errors.size();
    }

    // Collects garbage on the Lua thread, then lets the GUI thread delete.
    void collect()
    {
        EXPECT_TRUE(run("collectgarbage(); collectgarbage()").empty());
        for (int i = 0; i < 3; ++i) {
            GuiExecutor::instance().serve();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    static int widgetsNamed(const QString &name)
    {
        int count = 0;
        for (QWidget *widget : QApplication::allWidgets())
            count += widget->objectName() == name;
        return count;
    }

    template <class T> T *capturedAs(size_t index) { return qobject_cast<T *>(captured(index).data()); }

    // The editor the script captured first, its document checked against the
    // editor's bounds: its lines, and its characters with one line's slack.
    QPlainTextEdit *boundedEditor()
    {
        auto *edit = capturedAs<QPlainTextEdit>(0);
        if (!edit) {
            ADD_FAILURE() << "no editor captured";
            return nullptr;
        }
        EXPECT_LE(edit->document()->blockCount(), vnluabind::widget::editorLines);
        EXPECT_LE(edit->document()->characterCount(),
                  vnluabind::widget::editorCharacters + BoundedText::lineLimit);
        return edit;
    }

    QTemporaryDir folder;
    QWidget host;
    QVBoxLayout *hostLayout;
};

// What a shown text stands for: its characters other than the markers, and
// the characters each marker counts.
inline qsizetype standsFor(const QString &shown)
{
    static const QRegularExpression marker(QStringLiteral("\u2026 \\[(\\d+) more characters not shown\\]"));
    qsizetype total = shown.size();
    for (auto it = marker.globalMatch(shown); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        total += match.captured(1).toLongLong() - match.capturedLength();
    }
    return total;
}

} // namespace widgettest
