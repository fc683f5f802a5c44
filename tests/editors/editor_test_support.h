#pragma once

#include "connect_harness.h"
#include "gui_model_fixture.h"
#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QAbstractSpinBox>
#include <QTest>

#include <memory>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SpeakerModel;

// A fresh tune at settings version 212 with the connection harness in place
// of a device, standing for product 0x2019 with the capability flags of the
// form checks. Forms are created inside the tests, after this set-up, and go
// before the harness and the model.
class EditorTest : public GuiModelTest
{
protected:
    static constexpr uint16_t Product = 0x2019;
    static constexpr uint32_t Flags = 0x180DF;

    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
        harness->setProduct(Product, Flags);
    }
    void TearDown() override
    {
        settle();
        harness.reset();
        GuiModelTest::TearDown();
    }

    // Explicitly enabled and current.
    SpeakerModel *useSpeaker(DspModel::SpeakerType type)
    {
        model->enableSpeaker(type);
        model->setCurrentSpeakerType(type);
        return model->currentSpeaker();
    }

    template <typename T> static T *child(const QObject *form, const char *name)
    {
        T *found = form->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Typing commits nothing while keyboard tracking is off: the text is
    // typed over the selected old one and Enter commits it.
    static void typeInto(QAbstractSpinBox *box, const QString &text)
    {
        box->selectAll();
        QTest::keyClicks(box, text);
    }
    static void commit(QAbstractSpinBox *box, const QString &text)
    {
        typeInto(box, text);
        QTest::keyClick(box, Qt::Key_Return);
    }

    std::unique_ptr<ConnectHarness> harness;
};
