#pragma once

#include "model_test.h"

#include "model/config_file.h"

#include <QString>
#include <QTemporaryDir>

#include <ostream>
#include <string>

namespace tunetest {

enum class Form { Xml = 0, Json = 1 };

inline void PrintTo(Form form, std::ostream *os)
{
    *os << (form == Form::Xml ? "XML" : "JSON");
}

// Fills the model with a tune that touches every part both file forms carry:
// mapping and an enabled unmapped speaker, input masks (all 64 bits of one)
// and gains in four profiles, profile names, master gains with EQ and volume
// points, speaker attributes, crossovers, a crossover-linked and an EQ-linked
// pair, upmix, time alignment, options and head-unit controls. Values carry
// at most two decimals, test tones are 0 or 1.
void buildTune(vndsp::model::DspModel *model);

// A text listing of what the form carries, numbers to two decimals, so a
// round trip compares as one text and a difference shows as a diff.
std::string describe(const vndsp::model::DspModel *model, Form form);

QString tuneData(const char *name);
QByteArray readBytes(const QString &path);
void writeBytes(const QString &path, const QByteArray &bytes);

} // namespace tunetest

// A fresh model and fresh reader state for each test: the file version read
// last is reader state that outlives a load, so it is reset here.
class TuneFileTest : public ModelTest
{
protected:
    void SetUp() override
    {
        vndsp::model::setXmlFileVersion(0);
        ModelTest::SetUp();
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override
    {
        ModelTest::TearDown();
        vndsp::model::setXmlFileVersion(0);
    }

    // Deletes the model and makes a new one, so the next load starts from a
    // model that never held a tune.
    void freshModel()
    {
        delete vndsp::model::DspModel::instance();
        vndsp::model::setXmlFileVersion(0);
        model = vndsp::model::DspModel::instance();
    }

    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
};
