// What an open passed over is listed for the window, and the list is bounded
// by amount: a value shows its first characters and says how many more there
// were, and the load keeps the entries the window shows and only counts the
// rest.

#include "tune_file_fixture.h"

using namespace vndsp::model;

namespace {

// A tune whose master gain does not read, and whose speakers carry limits
// that do not read, speakerCount of them.
QByteArray tuneWith(const QByteArray &gain, int speakerCount)
{
    QByteArray text = R"(<Project version="215" name="Many">
    <profile id="0">
        <master gain=")" +
                      gain + R"("/>
)";
    for (int i = 0; i < speakerCount; ++i)
        text += R"(        <speaker id="FrontLeftTweeter" gain="-2.00" limit="loud"/>
)";
    text += R"(    </profile>
</Project>
)";
    return text;
}

TEST_F(TuneFileTest, APassedOverValueIsShownCutWithTheCountOfTheRest)
{
    const QString file = path("long.rax");
    tunetest::writeBytes(file, tuneWith(QByteArray(1000000, '7'), 0));
    ASSERT_EQ(model->load(file, 0, false), 0);
    const QList<TunePassedOver> list = lastTunePassedOver();
    ASSERT_FALSE(list.isEmpty());
    EXPECT_EQ(
        list[0].value,
        QString(PassedOverValueShown, u'7') +
            QStringLiteral("\u2026 [%1 more characters not shown]").arg(1000000 - PassedOverValueShown));
    EXPECT_LT(passedOverText(list, PassedOverShown, lastTunePassedOverCount()).size(), 2000);
}

TEST_F(TuneFileTest, TheLoadKeepsTheEntriesShownAndCountsTheRest)
{
    const QString file = path("many.rax");
    constexpr int speakers = 5000;
    tunetest::writeBytes(file, tuneWith("x", speakers));
    ASSERT_EQ(model->load(file, 0, false), 0);
    const QList<TunePassedOver> list = lastTunePassedOver();
    const qint64 total = lastTunePassedOverCount();
    ASSERT_EQ(list.size(), PassedOverShown);
    // The gain, each speaker's limit, and the sections the file lacks.
    EXPECT_GT(total, speakers);
    EXPECT_EQ(list[0].element, "master gain");
    EXPECT_TRUE(list[1].text().contains("limit \"loud\"")) << list[1].text().toStdString();
    const QStringList lines = passedOverText(list, PassedOverShown, total).split(u'\n');
    ASSERT_EQ(lines.size(), PassedOverShown + 1);
    EXPECT_EQ(lines.last(), QStringLiteral("and %1 more").arg(total - PassedOverShown));
    EXPECT_TRUE(model->fileLosesPartsOnSave());

    // The next load starts its list and count afresh.
    tunetest::writeBytes(file, tuneWith("0", 0));
    ASSERT_EQ(model->load(file, 0, false), 0);
    EXPECT_EQ(lastTunePassedOverCount(), lastTunePassedOver().size());
}

} // namespace
