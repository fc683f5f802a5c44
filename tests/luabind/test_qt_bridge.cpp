// Elements over Qt objects, driven from console lines on the Lua thread while
// the test's thread serves as the GUI thread.
#include "bridge_test_support.h"
#include "gtest_wait.h"

#include "luabind/element_signal_mapper.h"
#include "scripting/delivery_queue.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

namespace bridgetest {

namespace {

// A Qt object with the method shapes the bridge must handle.
class Probe : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The default makes moc record this method twice, as f(int,int) and as f(int). A call with one
    // argument can match the second form, and C++ then fills in b, so f(1) logs "f 1 3".
    Q_INVOKABLE void f(int a, int b = 3) { calls.append(QStringLiteral("f %1 %2").arg(a).arg(b)); }

    // Calls land here in order; a test that expects a rejected call checks that the list stayed
    // empty.
    QStringList calls;
    QList<QUrl> urls;

public slots:
    void g(const QUrl &url) { urls.append(url); }
    // Takes a type for which the bridge has no converter, so that calling it must raise instead of
    // logging "h".
    void h(double) { calls.append(QStringLiteral("h")); }
    // Has more parameters than the bridge accepts, so even a call with the right number of
    // arguments must be refused.
    void eleven(int, int, int, int, int, int, int, int, int, int, int)
    {
        calls.append(QStringLiteral("eleven"));
    }

signals:
    // The order of these two overloads matters: registration by name connects the one declared
    // first, and the tests expect that to be the int form.
    void valueChanged(int value);
    void valueChanged(const QString &text);
};

// Binds three objects as the Lua globals e, b and o, which the console lines below use. The
// objects are children of the window, so collecting their elements must not delete them and the
// pointers stay usable for the whole test.
class QtBridge : public BridgeTest
{
protected:
    QtBridge()
    {
        edit = new QLineEdit(QStringLiteral("hello"), &window);
        button = new QPushButton(QStringLiteral("B"), &window);
        probe = new Probe(&window);
        bindGlobal("e", edit);
        bindGlobal("b", button);
        bindGlobal("o", probe);
    }

    QLineEdit *edit;
    QPushButton *button;
    Probe *probe;
};

} // namespace

TEST_F(QtBridge, PropertiesMethodsAndSettersFromTheLuaThread)
{
    // run returns the errors the line raised, so an empty result means that it ran through; what
    // it printed is checked separately.
    EXPECT_TRUE(run("print(e.text)").empty());
    EXPECT_TRUE(printed("hello"));

    // The property is a string, so the Lua number is converted on assignment and reads back as
    // "5".
    EXPECT_TRUE(run("e.text = 5").empty());
    EXPECT_EQ(edit->text(), "5");

    EXPECT_TRUE(run("print('selectAll', e.selectAll() == e)").empty());
    EXPECT_TRUE(printed("selectAll\ttrue"));
    EXPECT_TRUE(edit->hasSelectedText());

    // Calling the setter returns the element, which allows chaining. Converted to text, the setter
    // shows the property's current value: 3, since the call earlier in the argument list has
    // already set it.
    EXPECT_TRUE(run("print('max', e.setMaxLength(3) == e, tostring(e.setMaxLength))").empty());
    EXPECT_EQ(edit->maxLength(), 3);
    EXPECT_TRUE(printed("max\ttrue\t3"));

    // Setter values are equal when they name one property of one object.
    EXPECT_TRUE(
        run("print('same', e.setMaxLength == e.setMaxLength, e.setMaxLength == e.setReadOnly)").empty());
    EXPECT_TRUE(printed("same\ttrue\tfalse"));

    // An unknown name reads as nil, and assigning to it is dropped without an error.
    EXPECT_TRUE(run("print('nosuch', e.nosuch); e.nosuch = 1").empty());
    EXPECT_TRUE(printed("nosuch\tnil"));

    // A defaulted parameter is reached through the shorter form.
    EXPECT_TRUE(run("o.f(1)").empty());
    EXPECT_EQ(probe->calls, QStringList{"f 1 3"});

    EXPECT_TRUE(run("o.g('a/b.txt')").empty());
    ASSERT_EQ(probe->urls.size(), 1);
    EXPECT_EQ(probe->urls.first(), QUrl::fromUserInput(QStringLiteral("a/b.txt"), QString()));
}

TEST_F(QtBridge, BadCallsRaiseAndCallNothing)
{
    // Elements are called with a dot. With a colon Lua passes e itself as an extra first argument,
    // which is why the second case reports two arguments found where one is needed.
    expectEachRaises({
        {"e.setText('a', 'b')", "Invalid number of arguments (Found 2, Needed 1)"},
        {"e:setText('a')", "Invalid number of arguments (Found 2, Needed 1)"},
        {"e.setReadOnly(1)", "boolean expected"},
        {"o.g(5)", "Cannot convert argument 1 to QUrl"},
        {"o.h(1.5)", "Cannot convert argument 1 to double"},
        {"o.eleven(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)", "Too many parameters"},
        {"e.register('nosuch', print)", "Invalid signal name"},
    });
    // A table has a text of its own: nothing to raise.
    EXPECT_TRUE(run("e.text = {}").empty());
    EXPECT_EQ(edit->text(), "table");
    // These checks show that the refused calls had no side effect: no property changed and no slot
    // was entered.
    EXPECT_FALSE(edit->isReadOnly());
    EXPECT_TRUE(probe->calls.isEmpty());
    EXPECT_TRUE(probe->urls.isEmpty());
}

TEST_F(QtBridge, HelpListsTheQtFace)
{
    EXPECT_TRUE(run("e.help()").empty());
    const std::vector<std::string> lines = prints();
    const auto has = [&](const char *line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("  Qt Methods:"));
    EXPECT_TRUE(has("    selectAll"));
    EXPECT_TRUE(has("  Qt Properties:"));
    EXPECT_TRUE(has("    objectName : RW"));
    EXPECT_TRUE(has("  Qt Signals:"));
    EXPECT_TRUE(has("    destroyed"));
    EXPECT_TRUE(has("    textChanged"));
}

TEST_F(QtBridge, RegisteredSignalsReachLuaOnTheLuaThread)
{
    EXPECT_TRUE(run("e.register('textChanged', function(t) print('text', t, isLuaThread()) end)\n"
                    "b.register('clicked', function(c) print('clicked', c) end)\n"
                    "o.register('valueChanged', function(v) print('value', type(v), v) end)")
                    .empty());
    // Clearing "hello" emits an empty text, then each typed key emits once: "x", then "xy". That
    // makes the three text lines expected below.
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("xy"));
    QTest::mouseClick(button, Qt::LeftButton);
    // Only the first declared valueChanged is connected.
    emit probe->valueChanged(QStringLiteral("not connected"));
    emit probe->valueChanged(7);
    // Each emission reaches Lua as a job of its own, queued behind the jobs
    // already waiting: a console line run now may end before them.
    for (const char *line :
         {"text\t\ttrue", "text\tx\ttrue", "text\txy\ttrue", "clicked\tfalse", "value\tnumber\t7"})
        WAIT_TRUE(printCount(line) > 0) << line;
    // The counts are read only after one more line has passed through the Lua thread, so they can
    // show a signal delivered twice and not just one delivered at least once.
    EXPECT_TRUE(run("").empty());
    EXPECT_EQ(printCount("text\t\ttrue"), 1u);
    EXPECT_EQ(printCount("text\tx\ttrue"), 1u);
    EXPECT_EQ(printCount("text\txy\ttrue"), 1u);
    EXPECT_EQ(printCount("clicked\tfalse"), 1u);
    EXPECT_EQ(printCount("value\tnumber\t7"), 1u);
    EXPECT_EQ(printCount("value\tstring\tnot connected"), 0u);
}

// A signal emitted far faster than its Lua function runs: while the Lua
// thread is busy, no more than the element's delivery limit waits, and the
// newest emissions are the ones that arrive.
TEST_F(QtBridge, ASignalFloodKeepsTheNewestUpToTheLimit)
{
    EXPECT_TRUE(run("o.register('valueChanged', function(v) print('value', v) end)").empty());
    std::promise<void> release;
    // This job occupies the Lua thread until the promise is set, so no emission from the loop can
    // be delivered while the others are still arriving.
    std::future<bool> busy = state->execute([held = release.get_future().share()] { held.wait(); });
    constexpr int emitted = 1000;
    for (int i = 0; i < emitted; ++i)
        emit probe->valueChanged(i);
    release.set_value();
    ASSERT_EQ(busy.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    constexpr int kept = int(vnlua::DeliveryQueue::defaultLimit);
    EXPECT_TRUE(QTest::qWaitFor([&] { return printed("value\t" + std::to_string(emitted - 1)); }, 20000));
    EXPECT_TRUE(run("").empty());
    // With 1000 emissions and a limit of kept, values 1000 - kept to 999 survive. The value just
    // below that range must be missing and its first value must be there exactly once.
    EXPECT_EQ(printCount("value\t" + std::to_string(emitted - kept - 1)), 0u);
    EXPECT_EQ(printCount("value\t" + std::to_string(emitted - kept)), 1u);
    size_t values = 0;
    for (const std::string &line : prints())
        values += line.rfind("value\t", 0) == 0 ? 1 : 0;
    EXPECT_EQ(values, size_t(kept));
}

TEST_F(QtBridge, DestroyedDeliversAQtVariantAndLeavesAnOrphan)
{
    auto *doomed = new QLineEdit(QStringLiteral("t"));
    bindGlobal("d", doomed);
    EXPECT_TRUE(run("d.register('destroyed', function(v) print('destroyed', tostring(v)) end)").empty());
    delete doomed;
    // Once the object is gone its element stays usable: properties and methods read as nil and
    // assignments do nothing. Only registering a signal raises, as checked below.
    EXPECT_TRUE(run("print('orphan', d.text, d.selectAll); d.text = 'x'").empty());
    EXPECT_TRUE(printed("destroyed\tQObject*"));
    EXPECT_TRUE(printed("orphan\tnil\tnil"));
    const std::vector<std::string> errors = run("d.register('destroyed', print)");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("No tracked objected"), std::string::npos);
}

TEST_F(QtBridge, ASignalConnectsToASlotOfAnotherElement)
{
    // The method value e.clear stands in for a Lua function here. The text is checked right after
    // the click with no wait, so the slot has to run during the click itself.
    EXPECT_TRUE(run("b.register('clicked', e.clear)").empty());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(edit->text().isEmpty());
}

TEST_F(QtBridge, CollectedElementsDeleteOnlyParentlessObjects)
{
    auto *kept = new QLineEdit(&window);
    bindGlobal("k", kept);
    EXPECT_TRUE(
        run("local t = require 'bridgetest'; t.lineedit(); k = nil; collectgarbage(); collectgarbage()")
            .empty());
    // A QPointer turns null when its object is destroyed, so both objects can be checked without
    // touching freed memory.
    const QPointer<QObject> made = captured(0);
    const QPointer<QObject> parented(kept);
    EXPECT_TRUE(QTest::qWaitFor([&] { return made.isNull(); }, 20000));
    // Runs deletions that are still pending, so that a deletion wrongly queued for the parented
    // object would take effect before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(parented.isNull());
}

// An element class may keep parentless objects that its element leaves; it is
// asked on the GUI thread once the element is gone.
class KeepingElement : public ElementBase
{
public:
    using ElementBase::ElementBase;

protected:
    // The returned function answers true when the object may be deleted. An object without the
    // "keep" property yields an invalid variant, which converts to false, so it is deleted.
    std::function<bool(QObject *)> parentlessDeletionCheck() const override
    {
        return [](QObject *object) {
            EXPECT_TRUE(GuiExecutor::onGuiThread());
            return !object->property("keep").toBool();
        };
    }
};

TEST_F(QtBridge, AnElementClassMayKeepAParentlessObject)
{
    auto *kept = new QObject;
    kept->setProperty("keep", true);
    auto *dropped = new QObject;
    const QPointer<QObject> keptPointer(kept);
    const QPointer<QObject> droppedPointer(dropped);
    bindGlobal<KeepingElement>("kept", kept);
    bindGlobal<KeepingElement>("dropped", dropped);
    EXPECT_TRUE(run("kept = nil; dropped = nil; collectgarbage(); collectgarbage()").empty());
    // The deletion of the dropped object is the sign that collected elements have been handled;
    // only then does it mean something that the other object still exists.
    EXPECT_TRUE(QTest::qWaitFor([&] { return droppedPointer.isNull(); }, 20000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(keptPointer.isNull());
    // Nothing else owns this object: it has no parent, and its element has left it alone.
    delete kept;
}

// The GUI thread holds the State lock while the signals come, then collects
// the element: the queued deliveries find it gone.
TEST_F(QtBridge, NoSignalReachesACollectedElement)
{
    EXPECT_TRUE(run("e.register('textChanged', function(t) print('late', t) end)").empty());
    state->lock();
    for (int i = 0; i < 1000; ++i)
        edit->setText(QString::number(i));
    // Clearing the global removes the reference the test made, so the collection can take the
    // element while its deliveries are still queued.
    state->protect([](lua_State *L) {
        lua_pushnil(L);
        lua_setglobal(L, "e");
        lua_gc(L, LUA_GCCOLLECT, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
    });
    state->unlock();
    // Gives the queued deliveries their chance to run, so that the absence of "late" lines is not
    // just a matter of checking too early.
    EXPECT_TRUE(run("").empty());
    for (const std::string &line : prints())
        EXPECT_EQ(line.rfind("late", 0), std::string::npos) << line;
    // The element's object has a parent: it outlives its element.
    EXPECT_EQ(edit->text(), "999");
}

// Uses the mapper directly, without a Lua state. The handler runs inside the emit, so the recorded
// calls can be checked straight after it.
TEST(ElementSignalMapper, OnlyRegisteredSignalsReachTheHandlerWithTheirArguments)
{
    Probe probe;
    auto *mapper = vnluabind::widget::ElementSignalMapper::create();
    mapper->registerObject(&probe);
    std::vector<std::pair<QString, QList<QVariant>>> calls;
    mapper->setHandler([&](QObject *sender, QString name, QList<QVariant> arguments) {
        EXPECT_EQ(sender, &probe);
        calls.emplace_back(name, arguments);
    });
    EXPECT_GE(mapper->signalIndex(QStringLiteral("valueChanged")), 0);
    // f is invokable but not a signal, so looking it up by name finds nothing.
    EXPECT_EQ(mapper->signalIndex(QStringLiteral("f")), -1);

    // Both this change and the emission after it raise signals of a tracked object, but neither
    // name has been marked, so the handler must stay silent.
    probe.setObjectName(QStringLiteral("unregistered"));
    emit probe.valueChanged(1);
    EXPECT_TRUE(calls.empty());

    EXPECT_TRUE(mapper->markRegistered(QStringLiteral("valueChanged")));
    EXPECT_FALSE(mapper->markRegistered(QStringLiteral("nosuch")));
    emit probe.valueChanged(2);
    emit probe.valueChanged(3);
    emit probe.valueChanged(QStringLiteral("other overload"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "valueChanged");
    EXPECT_EQ(calls[0].second, QList<QVariant>{QVariant(2)});
    EXPECT_EQ(calls[1].second, QList<QVariant>{QVariant(3)});

    // The signal remains marked, yet without a handler the emission of 4 goes nowhere and the
    // count stays at 2.
    mapper->clearHandler();
    emit probe.valueChanged(4);
    EXPECT_EQ(calls.size(), 2u);
    delete mapper;
}

TEST(QtValues, ConversionsAndTexts)
{
    EXPECT_EQ(vnluabind::widget::variantToText(QVariant()), "");
    EXPECT_EQ(vnluabind::widget::variantToText(QVariant(true)), "true");
    // Numbers are written with six significant digits, so 2/3 becomes 0.666667.
    EXPECT_EQ(vnluabind::widget::variantToText(QVariant(2.0 / 3.0)), "0.666667");
    // A value without a text form of its own is shown as its type name, as with the "QObject*"
    // that the destroyed signal delivers.
    EXPECT_EQ(vnluabind::widget::variantToText(QVariant(QSize(1, 2))), "QSize");
    // QUrl is the only type with a converter, which is why o.g accepts a string while o.h refuses
    // a number.
    EXPECT_EQ(vnluabind::widget::metaTypeConverters().size(), 1);
    EXPECT_TRUE(vnluabind::widget::metaTypeConverters().contains(QMetaType::QUrl));
}

} // namespace bridgetest

#include "test_qt_bridge.moc"
