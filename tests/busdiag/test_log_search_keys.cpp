// A search key without a pattern in it is looked for as a plain substring of
// each row's texts: the rows it shows must be exactly those the key's
// case-insensitive regular expression shows, over the bus logs' own rows and
// over texts with characters whose case is special.

#include "busdiag/log_filter_proxy.h"
#include "busdiag/log_models.h"

#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

using namespace vndsp::masternode;

namespace {

// 13:05:09.042
constexpr int Moment = ((13 * 60 + 5) * 60 + 9) * 1000 + 42;

std::vector<int> shownRows(const LogFilterProxy &proxy)
{
    std::vector<int> rows;
    for (int row = 0; row < proxy.rowCount(); ++row)
        rows.push_back(proxy.mapToSource(proxy.index(row, 0)).row());
    return rows;
}

// What a search showed before keys were told apart: the expression over
// every cell's display text.
std::vector<int> expressionRows(const QAbstractItemModel &model, const QRegularExpression &expression)
{
    std::vector<int> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        for (int column = 0; column < model.columnCount(); ++column) {
            if (model.index(row, column).data().toString().contains(expression)) {
                rows.push_back(row);
                break;
            }
        }
    }
    return rows;
}

std::vector<int> searched(QAbstractItemModel &model, const QRegularExpression &expression)
{
    LogFilterProxy proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterKeyColumn(-1);
    proxy.setSearch(expression);
    // A key over these few rows is matched within its first step.
    EXPECT_FALSE(proxy.isSearching());
    return shownRows(proxy);
}

// A key's expression as the page makes it: one that is not valid shows no
// row (and would have Qt warn for every cell).
QRegularExpression
keyExpression(const char16_t *key,
              QRegularExpression::PatternOptions options = QRegularExpression::CaseInsensitiveOption)
{
    const QRegularExpression expression(QString::fromUtf16(key), options);
    return expression.isValid() ? expression : QRegularExpression(QStringLiteral("(?!)"));
}

// Keys as a user types them: plain ones in every case, with blanks, hex,
// times, separators and characters a pattern gives a meaning to; outside
// ASCII; and patterns.
const char16_t *const keys[] = {
    u"7",
    u"7e8",
    u"7E8",
    u"e",
    u"rx",
    u"Rx",
    u"TX",
    u"network",
    u"NET",
    u"13:05",
    u":",
    u" ",
    u"0a ff",
    u"FF ",
    u"64 ",
    u"a b",
    u"audioamplifier.",
    u"amp",
    u"setget",
    u"k",
    u"K",
    u"s",
    u"S",
    u"i",
    u"I",
    u"ss",
    u"link",
    u"lost",
    u"0",
    u"00",
    u"zz",
    u"#",
    u"-",
    u"/",
    u"%",
    u"'",
    u"\"",
    u"@",
    u"~",
    u"<",
    u"=",
    u"\t",
    u"_",
    u",",
    u"7.8",
    u"^1",
    u"8$",
    u"[7]",
    u"(e",
    u"a|b",
    u"\\d",
    u"x*",
    u"e+",
    u"{2}",
    u"?",
    u"Ä",
    u"é",
    u"ß",
    u"\u212A",
    u"ſ",
    u"İ",
    u"ı",
    u"straße",
    u"σ",
    u"Σ",
    u"\u212B",
    u"å",
    u"\u00B5",
    u"μ",
};

class BusLogRows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::vector<AbstractLog *> most;
        for (int n = 0; n < 40; ++n) {
            MostMsgStruct msg{};
            msg.address = uint16_t(0x0400 + n);
            msg.fblockId = n % 3 ? 0x22 : 0x01;
            msg.instId = uint8_t(n % 4);
            msg.fktId = uint16_t(n % 5 ? 0x400 + n : 0);
            msg.opType = uint8_t(n % 2 ? 2 : 12);
            msg.length = uint16_t(n % 9);
            std::iota(msg.data, msg.data + msg.length, uint8_t(0x0A + n * 7));
            most.push_back(new MostLog(msg, n % 2, Moment + n * 997));
        }
        most.push_back(new MostLog(MostEventType(7), QVnpMostEventData{}, Moment));
        most.push_back(new MostLog(AbstractLog::LinkLostMark{}, Moment));
        mostModel.appendLogs(std::move(most));

        std::vector<AbstractLog *> a2b;
        for (int n = 0; n < 20; ++n) {
            A2bMsgStruct msg{};
            msg.targetNode = n % 4 ? uint16_t(n) : 0xFFFF;
            msg.functionBlock = n % 3 ? 0x22 : 0x33;
            msg.length = uint16_t(4 + n % 5);
            msg.payload[0] = uint8_t(n % 7);
            msg.payload[1] = 0x01;
            msg.payload[2] = uint8_t(n % 5);
            msg.payload[3] = uint8_t(n % 2 ? 12 : 1);
            std::iota(msg.payload + 4, msg.payload + 12, uint8_t(0xF0 + n));
            a2b.push_back(new A2bLog(msg, n % 2, Moment + n * 61));
        }
        a2b.push_back(new A2bLog(A2bEventDiscoveryStatus, Discovery{1, 12}, Moment));
        a2bModel.appendLogs(std::move(a2b));

        std::vector<AbstractLog *> can;
        for (int n = 0; n < 30; ++n) {
            CanFrameStruct frame{};
            frame.identifier = n % 2 ? 0x7E8 : 0x123 + uint32_t(n);
            frame.length = uint16_t(n % 9);
            std::iota(frame.data, frame.data + frame.length, uint8_t(0x30 + n));
            can.push_back(new CanLog(frame, n % 3 != 0, Moment + n * 3));
        }
        canModel.appendLogs(std::move(can));

        std::vector<AbstractLog *> uds;
        for (int n = 0; n < 20; ++n) {
            UdsMsgStruct msg{};
            msg.serviceId = uint8_t(std::array{0x10, 0x22, 0x62, 0x7F, 0x99}[size_t(n % 5)]);
            msg.length = uint16_t(n % 6);
            std::iota(msg.data, msg.data + msg.length, uint8_t(0x11 * n));
            uds.push_back(new UdsLog(msg, n % 2, Moment + n * 13));
        }
        udsModel.appendLogs(std::move(uds));
    }

    MostLogTableModel mostModel;
    A2bLogTableModel a2bModel;
    CanLogTableModel canModel;
    UdsLogTableModel udsModel;
};

TEST_F(BusLogRows, APlainKeyShowsWhatItsExpressionShows)
{
    for (AbstractLogTableModel *model :
         std::initializer_list<AbstractLogTableModel *>{&mostModel, &a2bModel, &canModel, &udsModel}) {
        for (const char16_t *key : keys) {
            const QRegularExpression expression = keyExpression(key);
            EXPECT_EQ(searched(*model, expression), expressionRows(*model, expression))
                << model->metaObject()->className() << " '" << QString::fromUtf16(key).toStdString() << "'";
        }
    }
}

// The row texts a search reads are the cells' texts, each ended by a NUL.
TEST_F(BusLogRows, ARowsSearchTextIsItsCellsTexts)
{
    QString text;
    for (AbstractLogTableModel *model :
         std::initializer_list<AbstractLogTableModel *>{&mostModel, &a2bModel, &canModel, &udsModel}) {
        for (int row = 0; row < model->rowCount(); ++row) {
            QString cells;
            for (int column = 0; column < model->columnCount(); ++column)
                cells += model->cellText(row, column) + QChar(u'\0');
            model->rowText(row, text);
            ASSERT_EQ(text, cells) << model->metaObject()->className() << " row " << row;
        }
    }
}

// Keys typed on, taken back and changed in one search field: a key read
// only where the key before it can have changed a row's answer still shows
// what its expression shows, also when the case rule changes, a pattern
// comes between, or rows arrive between the keys.
TEST_F(BusLogRows, KeysTypedInTurnShowWhatTheirExpressionsShow)
{
    constexpr auto Insensitive = QRegularExpression::CaseInsensitiveOption;
    constexpr auto Sensitive = QRegularExpression::NoPatternOption;
    struct Key
    {
        const char16_t *text;
        QRegularExpression::PatternOptions options;
        // CAN frames logged just before the key is set.
        int arriving;
    };
    const std::vector<std::vector<Key>> sequences = {
        {{u"7", Insensitive, 0},
         {u"7e", Insensitive, 0},
         {u"7e8", Insensitive, 0},
         {u"7e", Insensitive, 0},
         {u"7", Insensitive, 0},
         {u"", Insensitive, 0},
         {u"7", Insensitive, 0}},
        // Lower case 'e' alone in case, then E8 in any case: a frame's 7E8
        // lacks the first and holds the second.
        {{u"e", Sensitive, 0}, {u"e8", Insensitive, 0}, {u"E8", Sensitive, 0}, {u"e8", Sensitive, 0}},
        {{u"7", Insensitive, 0},
         {u"7|e", Insensitive, 0},
         {u"7e", Insensitive, 0},
         {u"7e.", Insensitive, 0},
         {u"7e8", Insensitive, 0}},
        {{u"7", Insensitive, 0}, {u"7e", Insensitive, 3}, {u"7e8", Insensitive, 2}, {u"7", Insensitive, 4}},
    };
    uint32_t arrived = 0;
    for (AbstractLogTableModel *model :
         std::initializer_list<AbstractLogTableModel *>{&mostModel, &a2bModel, &canModel, &udsModel}) {
        for (const std::vector<Key> &sequence : sequences) {
            LogFilterProxy proxy;
            proxy.setSourceModel(model);
            proxy.setFilterKeyColumn(-1);
            QString typed;
            for (const Key &key : sequence) {
                std::vector<AbstractLog *> frames;
                for (int n = 0; n < key.arriving; ++n, ++arrived) {
                    CanFrameStruct frame{};
                    frame.identifier = arrived % 2 ? 0x7E8 : 0x7E0;
                    frame.length = 2;
                    frame.data[0] = uint8_t(arrived);
                    frame.data[1] = 0xE8;
                    frames.push_back(new CanLog(frame, true, Moment + int(arrived)));
                }
                if (!frames.empty())
                    canModel.appendLogs(std::move(frames));
                typed += QStringLiteral(" -> ") + QString::fromUtf16(key.text);
                const QRegularExpression expression = keyExpression(key.text, key.options);
                proxy.setSearch(expression);
                ASSERT_FALSE(proxy.isSearching());
                EXPECT_EQ(shownRows(proxy), expressionRows(*model, expression))
                    << model->metaObject()->className() << typed.toStdString() << " " << int(key.options);
            }
        }
    }
}

TEST(LogSearchKeys, TextsWithSpecialCaseShowWhatTheExpressionShows)
{
    QStandardItemModel model;
    const char16_t *const texts[] = {
        u"plain ascii 7E8", u"Kelvin \u212A", u"long \u017F",     u"dotted \u0130", u"dotless \u0131",
        u"Straße",          u"STRASSE",       u"ÅNGSTRÖM \u212B", u"Greek ΣΑΣ ς",   u"micro \u00B5 μ",
        u"tab\there",       u"a|b and (e",    u"caf\u00E9",       u"CAFÉ",          u"e\u0301",
    };
    for (const char16_t *text : texts)
        model.appendRow(
            {new QStandardItem(QString::fromUtf16(text)), new QStandardItem(QStringLiteral("x"))});
    // A lone surrogate is not valid UTF-16: the expression finds nothing there.
    model.appendRow({new QStandardItem(QString(QChar(0xD800)) + QStringLiteral("k")), new QStandardItem()});
    model.appendRow({new QStandardItem(QStringLiteral("nul") + QChar(u'\0') + QStringLiteral("inside")),
                     new QStandardItem()});
    for (const char16_t *key : keys) {
        for (const auto options :
             {QRegularExpression::CaseInsensitiveOption, QRegularExpression::NoPatternOption}) {
            const QRegularExpression expression = keyExpression(key, options);
            EXPECT_EQ(searched(model, expression), expressionRows(model, expression))
                << "'" << QString::fromUtf16(key).toStdString() << "' " << int(options);
        }
    }
}

TEST(LogSearchKeys, OnlyKeysWithoutAPatternArePlain)
{
    const auto plain = [](const QString &key, QRegularExpression::PatternOptions options =
                                                  QRegularExpression::CaseInsensitiveOption) {
        return LogFilterProxy::plainText(QRegularExpression(key, options)).has_value();
    };
    for (const char *key : {"7e8", "0A FF ", "13:05:09", "a b", "#-/%'\"@~<=,_"})
        EXPECT_TRUE(plain(QLatin1String(key))) << key;
    for (const char *key : {"7.8", "^7", "8$", "[7]", "(e", "a|b", "\\d", "x*", "e+", "{2}", "?"})
        EXPECT_FALSE(plain(QLatin1String(key))) << key;
    EXPECT_FALSE(plain(QStringLiteral("straße")));
    EXPECT_FALSE(plain(QStringLiteral("nul") + QChar(u'\0')));
    EXPECT_FALSE(plain(QStringLiteral("7e8"), QRegularExpression::MultilineOption));
}

} // namespace
