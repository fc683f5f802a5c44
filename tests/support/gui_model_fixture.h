#pragma once

#include "model/dsp_model.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"

#include <QFontDatabase>
#include <QTest>

#include <gtest/gtest.h>

// A fresh tune for every GUI test: the singleton is created on first use and
// deleting it clears the global pointer. The tune has settings version 212 and
// the bundled fonts are loaded under the names the forms ask for.
//
// Queued curve requests run on the generator thread; a test settles before it
// reads their results and before the model goes away.
class GuiModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        loadFonts();
        model = vndsp::model::DspModel::instance();
        model->setVersion(212);
        ASSERT_TRUE(settle());
    }
    void TearDown() override
    {
        settle();
        delete vndsp::model::DspModel::instance();
    }

    // Waits (bounded, delivering events) until the generator has computed
    // every queued request.
    bool settle() const
    {
        return QTest::qWaitFor([this] { return model->waitGeneratorIdle(std::chrono::steady_clock::now()); },
                               30000);
    }

    static void loadFonts()
    {
        static const bool loaded = [] {
            registerCommonResources();
            for (const QString &path : startupFontPaths())
                QFontDatabase::addApplicationFont(path);
            insertFontSubstitutions();
            return true;
        }();
        (void)loaded;
    }

    vndsp::model::DspModel *model = nullptr;
};
