// Qt objects that scripts define through a builder.
#include "bridge_test_support.h"

#include <QMetaMethod>
#include <QMetaProperty>

namespace bridgetest {

using LuaObjects = BridgeTest;

// Builds objects from a script and then checks them from both sides: by what the script prints and
// by the meta-object that C++ sees. An empty result from run means that the script raised no
// error.
TEST_F(LuaObjects, DeclaredPropertiesAndTheirSignals)
{
    EXPECT_TRUE(run("local t = require 'bridgetest'\n"
                    "bld = t.objectbuilder()\n"
                    "print('chain', bld.addProperty('volume', 'integer') == bld)\n"
                    "bld.addProperty('label', 'string')\n"
                    "obj = bld.create(); capture(obj)\n"
                    "print('start', obj.volume, obj.label == '', onGuiThread(obj))\n"
                    "obj.register('volumeChanged', function(...) print('changed', select('#', ...), "
                    "isLuaThread()) end)\n"
                    "obj.volume = 7; print('volume', obj.volume)\n"
                    "obj.volume = 7\n"
                    "obj.volume = 2.7; print('truncated', obj.volume)\n"
                    "print('nothing', select('#', bld.addFunction('f')), select('#', bld.addSignal({})))\n"
                    "bld.addProperty('ratio', 'float')\n"
                    "newer = bld.create(); newer.ratio = 1.5\n"
                    "print('ratio', newer.ratio, obj.ratio)")
                    .empty());
    EXPECT_TRUE(printed("chain\ttrue"));
    EXPECT_TRUE(printed("start\t0\ttrue\ttrue"));
    EXPECT_TRUE(printed("volume\t7"));
    // An integer property takes a number with a fraction and cuts it: 2.7 becomes 2.
    EXPECT_TRUE(printed("truncated\t2"));
    // The count of results is 0, so these calls return nothing at all, not a nil.
    EXPECT_TRUE(printed("nothing\t0\t0"));
    // The builder gained "ratio" after obj was made. Only objects created later have it, and obj
    // answers nil.
    EXPECT_TRUE(printed("ratio\t1.5\tnil"));
    // Every write signals, also one that changes nothing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return printCount("changed\t0\ttrue") == 3; }, 20000));

    const QPointer<QObject> object = captured(0);
    ASSERT_FALSE(object.isNull());
    const QMetaObject *meta = object->metaObject();
    // The generated class derives from QObject, so its own properties and methods start at
    // QObject's counts.
    const int properties = QObject::staticMetaObject.propertyCount();
    const int methods = QObject::staticMetaObject.methodCount();
    ASSERT_EQ(meta->propertyCount(), properties + 2);
    // Properties appear in name order, "label" before "volume", although "volume" was declared
    // first. Their change signals follow the same order.
    EXPECT_STREQ(meta->property(properties).name(), "label");
    EXPECT_STREQ(meta->property(properties).typeName(), "QString");
    EXPECT_STREQ(meta->property(properties + 1).name(), "volume");
    EXPECT_STREQ(meta->property(properties + 1).typeName(), "int");
    EXPECT_EQ(meta->method(methods).methodSignature(), "labelChanged()");
    EXPECT_EQ(meta->method(methods + 1).methodSignature(), "volumeChanged()");
    EXPECT_EQ(meta->property(properties + 1).notifySignal().methodSignature(), "volumeChanged()");
    EXPECT_EQ(object->property("volume").toInt(), 2);
}

TEST_F(LuaObjects, WrongDeclarationsAndValuesRaise)
{
    EXPECT_TRUE(run("local t = require 'bridgetest'\n"
                    "bld = t.objectbuilder(); bld.addProperty('volume', 'integer')\n"
                    "obj = bld.create()")
                    .empty());
    // Type names are matched by case, so "Integer" is refused where "integer" is accepted.
    expectEachRaises({
        {"bld.addProperty('x', 'Integer')", "Invalid Type"},
        {"bld.addProperty(nil, 'string')", "string expected"},
        {"bld.addFunction()", "string expected"},
        {"obj.volume = 'x'", "number expected"},
        {"obj.register('nosuch', print)", "Invalid signal name"},
    });
    // The refused write left the starting value 0 in place.
    EXPECT_TRUE(run("print('kept', obj.volume)").empty());
    EXPECT_TRUE(printed("kept\t0"));
}

TEST_F(LuaObjects, UnreferencedObjectsAreDeletedAndAGoneBuilderCreatesNothing)
{
    // Captured objects are numbered in the order of the capture calls: the builder is 0, the local
    // object 1 and the kept one 2. The do block ends the only script reference to the local
    // object, so the collections may take it.
    EXPECT_TRUE(run("local t = require 'bridgetest'\n"
                    "bld = t.objectbuilder(); capture(bld)\n"
                    "do local o = bld.create(); capture(o) end\n"
                    "collectgarbage(); collectgarbage()")
                    .empty());
    const QPointer<QObject> made = captured(1);
    // The object goes away some time after the collection, so the event loop has to run until the
    // QPointer turns null.
    EXPECT_TRUE(QTest::qWaitFor([&] { return made.isNull(); }, 20000));

    // QObject's own methods stay callable through the built meta-object.
    EXPECT_TRUE(
        run("kept = bld.create(); capture(kept); kept.objectName = 'named'; print('name', kept.objectName)\n"
            "kept.deleteLater()")
            .empty());
    EXPECT_TRUE(printed("name\tnamed"));
    // The global "kept" still refers to this object, so it is deleteLater that removes it and not
    // the collector.
    const QPointer<QObject> deleted = captured(2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return deleted.isNull(); }, 20000));

    // A script may delete the builder through the bridge.
    EXPECT_TRUE(run("bld.deleteLater()").empty());
    const QPointer<QObject> builder = captured(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return builder.isNull(); }, 20000));
    // The script's variable outlives the builder. Using it must raise one ordinary Lua error and
    // not touch the deleted object.
    const std::vector<std::string> errors = run("bld.create()");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("No tracked objected"), std::string::npos) << errors[0];
}

} // namespace bridgetest
