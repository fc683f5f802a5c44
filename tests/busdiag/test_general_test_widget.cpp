// The general test form: custom message fields, sends through the bus
// endpoints, tabs, and the UDS routines.

#include "bus_form_fixture.h"
#include "bus_pump.h"
#include "busdiag/general_test_widget.h"
#include "gtest_wait.h"
#include "style_test_support.h"
#include "widgets/recording_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace vndsp::masternode;

namespace {

// Copies the used part of a fixed message buffer, so that one comparison checks the length and the
// contents together. A length of 0 gives an empty list.
std::vector<uint8_t> bytes(const uint8_t *data, int length)
{
    return std::vector<uint8_t>(data, data + length);
}

// Test data in which each position holds its own index: counting(4) is 0, 1, 2, 3. A byte lost,
// repeated or moved therefore shows in a comparison. The cast wraps, so values repeat from 256
// bytes on.
std::vector<uint8_t> counting(int count)
{
    std::vector<uint8_t> list;
    for (int i = 0; i < count; ++i)
        list.push_back(uint8_t(i));
    return list;
}

// Writes two lower-case digits per byte with no blank or prefix, so counting(3) becomes "000102".
// The length cases use it to enter exactly one byte more than a field takes.
QString hexOf(const std::vector<uint8_t> &list)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(list.data()), qsizetype(list.size())).toHex());
}

// Holds one form and reaches its widgets by object name, so the tests drive it as a user would and
// read the result from the fake engine's recorded calls. Tests that loop over a table replace the
// form for each row.
class GeneralTestWidgetTest : public BusFormTest
{
public:
    void SetUp() override
    {
        // The base sets up first, because the form is built on top of what it prepares.
        BusFormTest::SetUp();
        form = std::make_unique<GeneralTestWidget>();
    }
    void destroyWidgets() override { form.reset(); }

    // Gives null when no child has both this name and this type. Most callers use the result at
    // once, so renaming a widget in the form means renaming it here too.
    template <typename T> T *child(const QString &name) const { return form->findChild<T *>(name); }
    QTabWidget *tabs() const { return child<QTabWidget>(QStringLiteral("protocolTabs")); }
    // One entry per tab in index order, so a single comparison also catches a tab that changed
    // when it should not have.
    std::vector<bool> enabledTabs() const
    {
        std::vector<bool> enabled;
        for (int tab = 0; tab < tabs()->count(); ++tab)
            enabled.push_back(tabs()->isTabEnabled(tab));
        return enabled;
    }
    // QPushButton::click() does nothing on a disabled button, so a test that sees a message after
    // this call has also shown that the button was enabled.
    void click(const char *button) { child<QPushButton>(QLatin1String(button))->click(); }
    // The UDS requests the form queued, as the connection's worker sends them.
    std::vector<UdsMsgStruct> udsSent()
    {
        // The form only queues its request. Pumping the endpoint is what carries it to the engine,
        // where it is recorded.
        engine.setAutoAnswer(0);
        pumpQueued(*uds());
        std::vector<UdsMsgStruct> sent;
        // The engine keeps its calls for the whole test, so this returns every UDS request sent so
        // far, not just the latest. Callers compare against an earlier count.
        for (const FakeBusEngine::Call &call : engine.calls("udsMsgSend"))
            sent.push_back(std::get<UdsMsgStruct>(call.record));
        return sent;
    }

    // Assigning a new form deletes the old one, so widget pointers taken from child() before that
    // are dead afterwards.
    std::unique_ptr<GeneralTestWidget> form;
};

// One row of the field table: the texts entered into one combo box, and the colour, message value
// and Send state that must follow from them.
struct FieldCase
{
    const char *name;
    const char *combo;
    // The last text decides the outcome. An earlier one gives the message a known value, which a
    // refused text must then leave alone.
    std::vector<QString> texts; // entered in turn
    // Kept apart from sendable because the two can differ: a bare "0x" in the MOST address is not
    // red, yet it cannot be sent.
    bool red;
    // Checks the composed message, not the box. After a refused text it expects the last accepted
    // value, or the default if there was none.
    std::function<bool(const GeneralTestWidget &)> holds;
    bool sendable; // the message's Send button is enabled afterwards
};

// The rows sit on both sides of each limit: 64 data bytes for MOST and A2B, 8 for CAN, FFF for the
// CAN identifier, 0B to FE for the A2B function. In MostDataTooLong, "0102" sets a length of 2,
// then 65 bytes are refused: the length stays 2, the box turns red and Send is disabled.
const FieldCase fieldCases[] = {
    // A bare prefix is not marked, but the field shows no value to send.
    {"MostBarePrefix",
     "most_addr_combo",
     {"0x"},
     false,
     [](const auto &f) { return f.mostMessage().address == 0x0401; },
     false},
    {"MostPrefixed",
     "most_addr_combo",
     {"0x1F"},
     false,
     [](const auto &f) { return f.mostMessage().address == 0x1F; },
     true},
    // Too large for the field: refused, never cut to its low bits.
    {"MostBlockTooLarge",
     "most_fblock_combo",
     {"1FF"},
     true,
     [](const auto &f) { return f.mostMessage().fblockId == 0x01; },
     false},
    {"MostAddressTooLarge",
     "most_addr_combo",
     {"12345"},
     true,
     [](const auto &f) { return f.mostMessage().address == 0x0401; },
     false},
    {"MostOperationNegative",
     "most_op_combo",
     {"-1"},
     true,
     [](const auto &f) { return f.mostMessage().opType == 1; },
     false},
    {"MostFunctionLargest",
     "most_fid_combo",
     {"FFFF"},
     false,
     [](const auto &f) { return f.mostMessage().fktId == 0xFFFF; },
     true},
    {"MostNotHex",
     "most_inst_combo",
     {"zz"},
     true,
     [](const auto &f) { return f.mostMessage().instId == 0x01; },
     false},
    {"MostRedThenGood",
     "most_inst_combo",
     {"zz", "22"},
     false,
     [](const auto &f) { return f.mostMessage().instId == 0x22; },
     true},
    // A lone digit is no byte: refused, not padded into one.
    {"MostDataLoneDigit",
     "most_param_combo",
     {"0102", "0x01 02 0"},
     true,
     [](const auto &f) { return f.mostMessage().length == 2; },
     false},
    {"MostDataBlankBetweenBytes",
     "most_param_combo",
     {"01 02"},
     false,
     [](const auto &f) {
         // The bytes are compared as well as the length, since a parser that mishandled the blank
         // could still report two bytes.
         return bytes(f.mostMessage().data, f.mostMessage().length) == std::vector<uint8_t>{1, 2};
     },
     true},
    {"MostDataLongest",
     "most_param_combo",
     {hexOf(counting(64))},
     false,
     [](const auto &f) { return bytes(f.mostMessage().data, f.mostMessage().length) == counting(64); },
     true},
    {"MostDataTooLong",
     "most_param_combo",
     {"0102", hexOf(counting(65))},
     true,
     [](const auto &f) { return f.mostMessage().length == 2; },
     false},
    {"MostDataBarePrefixEmpties",
     "most_param_combo",
     {"0102", "0x"},
     false,
     [](const auto &f) { return f.mostMessage().length == 0; },
     true},
    {"MostDataNoDigits",
     "most_param_combo",
     {"0102", "zz"},
     true,
     [](const auto &f) { return f.mostMessage().length == 2; },
     false},
    {"A2bFunctionBelow",
     "a2b_func_id_combo",
     {"0A"},
     true,
     [](const auto &f) { return f.a2bMessage().functionBlock == 0x22; },
     false},
    {"A2bFunctionAbove",
     "a2b_func_id_combo",
     {"FF"},
     true,
     [](const auto &f) { return f.a2bMessage().functionBlock == 0x22; },
     false},
    {"A2bFunctionWiderThanAByte",
     "a2b_func_id_combo",
     {"122"},
     true,
     [](const auto &f) { return f.a2bMessage().functionBlock == 0x22; },
     false},
    {"A2bFunctionLowest",
     "a2b_func_id_combo",
     {"FF", "0B"},
     false,
     [](const auto &f) { return f.a2bMessage().functionBlock == 0x0B; },
     true},
    {"A2bFunctionHighest",
     "a2b_func_id_combo",
     {"FE"},
     false,
     [](const auto &f) { return f.a2bMessage().functionBlock == 0xFE; },
     true},
    {"A2bNodeTooLarge",
     "a2b_node_combo",
     {"10000"},
     true,
     [](const auto &f) { return f.a2bMessage().targetNode == 0; },
     false},
    {"A2bNodeMaster",
     "a2b_node_combo",
     {"FFFF"},
     false,
     [](const auto &f) { return f.a2bMessage().targetNode == 0xFFFF; },
     true},
    {"A2bDataOdd",
     "a2b_param_combo",
     {"0102", "123"},
     true,
     [](const auto &f) { return f.a2bMessage().length == 2; },
     false},
    {"A2bDataPairs",
     "a2b_param_combo",
     {"0102"},
     false,
     [](const auto &f) {
         // Without a blank the digits are taken in pairs from the left, so "0102" is the bytes 1
         // and 2. A2bDataOdd shows that a digit left over refuses the whole text.
         return bytes(f.a2bMessage().payload, f.a2bMessage().length) == std::vector<uint8_t>{1, 2};
     },
     true},
    {"A2bDataLongest",
     "a2b_param_combo",
     {hexOf(counting(64))},
     false,
     [](const auto &f) { return bytes(f.a2bMessage().payload, f.a2bMessage().length) == counting(64); },
     true},
    {"A2bDataTooLong",
     "a2b_param_combo",
     {hexOf(counting(65))},
     true,
     [](const auto &f) { return f.a2bMessage().length == 0; },
     false},
    {"CanIdTooLarge",
     "can_id_combo",
     {"100", "1000"},
     true,
     [](const auto &f) { return f.canFrame().identifier == 0x100; },
     false},
    {"CanIdLargest",
     "can_id_combo",
     {"FFF"},
     false,
     [](const auto &f) { return f.canFrame().identifier == 0xFFF; },
     true},
    {"CanInterfaceTooLarge",
     "can_iface_combo",
     {"2", "3"},
     true,
     [](const auto &f) { return f.canFrame().firstByte == 2; },
     false},
    {"CanDataLongest",
     "can_data_combo",
     {hexOf(counting(8))},
     false,
     [](const auto &f) { return bytes(f.canFrame().data, f.canFrame().length) == counting(8); },
     true},
    {"CanDataTooLong",
     "can_data_combo",
     {hexOf(counting(9))},
     true,
     [](const auto &f) { return f.canFrame().length == 0; },
     false},
    {"CanDataOddDigits",
     "can_data_combo",
     {"01 2"},
     true,
     [](const auto &f) { return f.canFrame().length == 0; },
     false},
};

// The Send button of the message a field belongs to.
const char *sendButtonOf(const char *combo)
{
    // rfind with position 0 can only match at the start, so it tests the prefix. Any name that is
    // neither most_ nor a2b_ counts as a CAN field, so a fourth kind of message needs its own
    // branch here.
    const std::string name(combo);
    return name.rfind("most_", 0) == 0  ? "send_most_message"
           : name.rfind("a2b_", 0) == 0 ? "send_a2b_message"
                                        : "send_can_frame";
}

TEST_F(GeneralTestWidgetTest, FieldsTakeTheirTextOrTurnRed)
{
    for (const FieldCase &c : fieldCases) {
        // The form must react alike to edited text and to an item picked from the list. Emitting
        // textActivated does not change the text in the box, so the second pass shows that the
        // handler works from the text it is given.
        for (const bool typed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (typed ? " typed" : " activated"));
            // A fresh form restores the defaults that rows such as MostBlockTooLarge rely on, and
            // drops any red left by the row before.
            form = std::make_unique<GeneralTestWidget>();
            auto *box = child<QComboBox>(QLatin1String(c.combo));
            // A misspelt combo name in the table stops the test here instead of dereferencing null
            // below.
            ASSERT_NE(box, nullptr);
            for (const QString &text : c.texts) {
                if (typed)
                    box->setEditText(text);
                else
                    emit box->textActivated(text);
            }
            // The accepted case expects an empty style sheet, so the red must be taken away again:
            // MostRedThenGood enters "zz" and then "22".
            EXPECT_EQ(box->styleSheet(), c.red ? QStringLiteral("QWidget {color:red;}") : QString());
            EXPECT_TRUE(c.holds(*form));
            EXPECT_EQ(child<QPushButton>(QLatin1String(sendButtonOf(c.combo)))->isEnabled(), c.sendable);
        }
    }
}

// Typed as a user types into the box: each keystroke is one edit.
void typeInto(QComboBox *box, const QString &text)
{
    // Deleting the old text is an edit of its own, so the field passes through empty before the
    // first new character. Key events also go through the box's validator, which setEditText does
    // not let block a text.
    box->lineEdit()->selectAll();
    QTest::keyClick(box->lineEdit(), Qt::Key_Delete);
    QTest::keyClicks(box->lineEdit(), text);
}

TEST_F(GeneralTestWidgetTest, ASendSendsWhatTheFieldsShowOrNothing)
{
    engine.setAutoAnswer(0);
    auto *id = child<QComboBox>(QStringLiteral("can_id_combo"));
    auto *data = child<QComboBox>(QStringLiteral("can_data_combo"));
    auto *send = child<QPushButton>(QStringLiteral("send_can_frame"));
    typeInto(id, QStringLiteral("1000"));
    // The keystrokes are accepted as 1, 10 and 100. The fourth makes 1000, which is above FFF and
    // refused, so the message keeps 0x100 although the box shows 1000. Sending now would put an
    // identifier on the bus that the user does not see.
    EXPECT_EQ(form->canFrame().identifier, 0x100u);
    EXPECT_FALSE(send->isEnabled());
    QTest::mouseClick(send, Qt::LeftButton);
    // Another field mended does not make the rejected one sendable.
    typeInto(data, QStringLiteral("0102"));
    EXPECT_FALSE(send->isEnabled());
    QTest::mouseClick(send, Qt::LeftButton);
    // Without this pump a wrongly queued frame would still be waiting, and the check for no calls
    // would pass for the wrong reason.
    pumpQueued(*can());
    EXPECT_TRUE(engine.calls("canFrameSend").empty());

    typeInto(id, QStringLiteral("123"));
    ASSERT_TRUE(send->isEnabled());
    QTest::mouseClick(send, Qt::LeftButton);
    pumpQueued(*can());
    const auto sent = engine.calls("canFrameSend");
    // Exactly one frame: the two clicks on the disabled button were dropped, not kept until the
    // field was mended.
    ASSERT_EQ(sent.size(), 1u);
    const auto frame = std::get<CanFrameStruct>(sent[0].record);
    EXPECT_EQ(frame.identifier, 0x123u);
    // These bytes were typed while the identifier was still rejected. Refusing one field must not
    // throw away what another accepted.
    EXPECT_EQ(bytes(frame.data, frame.length), (std::vector<uint8_t>{1, 2}));

    // The A2B message has three fields: one rejected keeps Send disabled
    // while another is accepted.
    auto *node = child<QComboBox>(QStringLiteral("a2b_node_combo"));
    auto *a2bSend = child<QPushButton>(QStringLiteral("send_a2b_message"));
    typeInto(node, QStringLiteral("10000"));
    child<QComboBox>(QStringLiteral("a2b_param_combo"))->setEditText(QStringLiteral("0a0b"));
    EXPECT_FALSE(a2bSend->isEnabled());
    typeInto(node, QStringLiteral("1"));
    EXPECT_TRUE(a2bSend->isEnabled());
}

// Each data text is either sent byte for byte as it reads, or refused: red,
// Send disabled, and nothing reaches the bus even when the send is asked for.
TEST_F(GeneralTestWidgetTest, DataIsSentExactlyAsShownOrRefused)
{
    struct Row
    {
        const char *combo;
        const char *text;
        // No value and an empty list are different results: an empty text is valid and sends a
        // message without data, while a refused text sends no message at all.
        std::optional<std::vector<uint8_t>> sent; // none: refused
    };
    using B = std::vector<uint8_t>;
    // Blanks may separate whole bytes, and each group may carry one 0x at its start. So "0x0A
    // 0x0B" is two bytes, but "0x0A0x0B" and "10x20" are refused. "1 2 3 4" must not be joined
    // into 12 34, and "G0 01" must not be sent with the bad characters skipped.
    const Row rows[] = {
        {"can_data_combo", "0x0A 0x0B", B{0x0A, 0x0B}},
        {"can_data_combo", "1 2 3 4", std::nullopt},
        {"can_data_combo", "01 02 03 04", B{1, 2, 3, 4}},
        {"can_data_combo", "G0 1", std::nullopt},
        {"can_data_combo", "G0 01", std::nullopt},
        {"can_data_combo", "0a0B", B{0x0A, 0x0B}},
        {"can_data_combo", "  0A   0B ", B{0x0A, 0x0B}},
        {"can_data_combo", "10x20", std::nullopt},
        {"can_data_combo", "0x0A0x0B", std::nullopt},
        {"can_data_combo", "0x 0A", std::nullopt},
        {"can_data_combo", "0A,0B", std::nullopt},
        {"can_data_combo", "", B{}},
        {"most_param_combo", "0x0A 0x0B", B{0x0A, 0x0B}},
        {"most_param_combo", "10 0x20", B{0x10, 0x20}},
        {"most_param_combo", "0x01 02 0", std::nullopt},
        {"most_param_combo", "1 2 3 4", std::nullopt},
        {"most_param_combo", "0x", B{}},
        {"a2b_param_combo", "0A0B", B{0x0A, 0x0B}},
        {"a2b_param_combo", "0x0A 0x0B", B{0x0A, 0x0B}},
        {"a2b_param_combo", "0A 0", std::nullopt},
    };
    engine.setAutoAnswer(0);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.combo) + " \"" + row.text + "\"");
        form = std::make_unique<GeneralTestWidget>();
        auto *box = child<QComboBox>(QLatin1String(row.combo));
        // The first three letters name the bus: "can", "a2b", and "mos" for the most_ fields,
        // which is why the branch below compares with "mos".
        const std::string bus = std::string(row.combo).substr(0, 3);
        // What the message held before: the refused text must not send it.
        box->setEditText(QStringLiteral("EE"));
        if (bus == "a2b") // its validator stops keys beyond hex pairs
            box->setEditText(QLatin1String(row.text));
        else
            typeInto(box, QLatin1String(row.text));
        auto *send = child<QPushButton>(QLatin1String(sendButtonOf(row.combo)));
        // An optional tests true when it holds a value, even an empty list, so the rows with B{}
        // expect a box without red.
        EXPECT_EQ(box->styleSheet(), row.sent ? QString() : QStringLiteral("QWidget {color:red;}"));
        EXPECT_EQ(send->isEnabled(), row.sent.has_value());

        // Calls pile up over all rows, so only those recorded after this point belong to the
        // current one.
        const size_t before = engine.calls().size();
        QTest::mouseClick(send, Qt::LeftButton);
        // Calling the slot directly goes past the disabled button. For a refused text the slot
        // itself must therefore decline to send, not just rely on the button.
        if (bus == "can")
            form->onSendCanFrame();
        else if (bus == "mos")
            form->onSendMostMessage();
        else
            form->onSendA2bMessage();
        // All three endpoints are pumped, so a refused text is caught whichever of these buses it
        // would have reached.
        pumpQueued(*most());
        pumpQueued(*a2b());
        pumpQueued(*can());
        std::vector<B> sent;
        const auto calls = engine.calls();
        for (size_t i = before; i < calls.size(); ++i) {
            // get_if gives null for a record of another type, so engine calls that carry none of
            // these three messages are passed over.
            if (const auto *f = std::get_if<CanFrameStruct>(&calls[i].record))
                sent.push_back(bytes(f->data, f->length));
            else if (const auto *m = std::get_if<MostMsgStruct>(&calls[i].record))
                sent.push_back(bytes(m->data, m->length));
            else if (const auto *a = std::get_if<A2bMsgStruct>(&calls[i].record))
                sent.push_back(bytes(a->payload, a->length));
        }
        // Accepted: the click and the call each send the shown bytes.
        EXPECT_EQ(sent, row.sent ? std::vector<B>(2, *row.sent) : std::vector<B>{});
    }
}

// A send the bus refuses (no device, or a transmit queue a script filled)
// is said in the error box, with why.
TEST_F(GeneralTestWidgetTest, RefusedSendsSayWhy)
{
    using vndsp::connect::QVnpBusEndpoint;
    // The list's elements live only as long as this variable. The detach lambda reads them by
    // reference and must not outlive the test body.
    const std::initializer_list<QVnpBusEndpoint *> endpoints{most(), a2b(), can(), uds()};
    // Fills each queue to its limit without pumping, so the next message from the form is the
    // first one too many. Each send here must succeed, which needs queues that start empty and a
    // device still attached.
    const auto fill = [&] {
        for (size_t i = 0; i < QVnpBusEndpoint::queueLimit; ++i) {
            ASSERT_TRUE(most()->send(MostMsgStruct{}));
            ASSERT_TRUE(a2b()->send(A2bMsgStruct{}));
            ASSERT_TRUE(can()->send(CanFrameStruct{}));
            const UdsMsgStruct uds{};
            // The local message hides the method of the same name, hence this->. Unlike the other
            // three, this endpoint takes a pointer.
            ASSERT_TRUE(this->uds()->send(&uds));
        }
    };
    const auto detach = [&] {
        for (QVnpBusEndpoint *endpoint : endpoints)
            endpoint->setEngine(nullptr);
    };
    // The order of the rows matters: fill must run while the endpoints still have their engine,
    // because it asserts that its own sends are accepted. Detaching therefore comes last.
    const struct
    {
        const char *name;
        std::function<void()> refuse;
        QString text;
    } rows[] = {
        {"queue full", fill,
         QStringLiteral("The bus's transmit queue is full: the message was not sent. "
                        "The device has not yet taken the messages sent before.")},
        {"no device", detach, QStringLiteral("No device is connected: the message was not sent.")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A new recorder for each row starts with no prompts, so the count below covers this row
        // alone.
        Dialogs::RecordingResponder dialogs;
        row.refuse();
        for (const char *button :
             {"send_most_message", "send_a2b_message", "send_can_frame", "diagSessionReq"})
            click(button);
        QStringList texts;
        for (const auto &prompt : dialogs.prompts) {
            EXPECT_EQ(prompt.message.text, QStringLiteral("ERROR"));
            texts << prompt.message.informativeText;
        }
        // Four buttons must give exactly four prompts with the same text. A button that failed
        // silently, or that reported twice, would change the length of the list.
        EXPECT_EQ(texts, QStringList(4, row.text));
    }
}

TEST_F(GeneralTestWidgetTest, DefaultsAppendLowerCaseItems)
{
    auto *addr = child<QComboBox>(QStringLiteral("most_addr_combo"));
    auto *id = child<QComboBox>(QStringLiteral("can_id_combo"));
    EXPECT_EQ(addr->itemText(0), QStringLiteral("0401"));
    EXPECT_EQ(id->itemText(0), QStringLiteral("3c3"));
    EXPECT_EQ(child<QComboBox>(QStringLiteral("most_fid_combo"))->itemText(0), QStringLiteral("000"));
    // Moves the address away from its default first, so that the check below proves the call put
    // it back.
    addr->setEditText(QStringLiteral("77"));
    form->defaultMostComboBoxVals();
    // The default is added as a further item and not swapped for the old one, so a second call
    // leaves two entries.
    EXPECT_EQ(addr->count(), 2);
    EXPECT_EQ(form->mostMessage().address, 0x0401);
    EXPECT_TRUE(child<QPushButton>(QStringLiteral("btnUpdateA2bNetworkConfig"))->isEnabled());
}

TEST_F(GeneralTestWidgetTest, SendsQueueCopiesOfTheComposedMessages)
{
    engine.setAutoAnswer(0);
    click("send_most_message");
    pumpQueued(*most());
    auto sent = engine.calls("mostMsgSend");
    ASSERT_EQ(sent.size(), 1u);
    // Nothing was entered beforehand, so these are the form's defaults as they arrive at the
    // engine.
    const auto first = std::get<MostMsgStruct>(sent[0].record);
    EXPECT_EQ(first.address, 0x0401);
    EXPECT_EQ(first.fblockId, 0x01);
    EXPECT_EQ(first.instId, 0x01);
    EXPECT_EQ(first.fktId, 0x000);
    EXPECT_EQ(first.opType, 1);
    EXPECT_EQ(first.length, 0);

    child<QComboBox>(QStringLiteral("a2b_node_combo"))->setEditText(QStringLiteral("0105"));
    child<QComboBox>(QStringLiteral("a2b_param_combo"))->setEditText(QStringLiteral("0a0b"));
    // A copy taken before sending. The comparison after the two sends shows that sending leaves
    // the form's message unchanged, and so a second click repeats the first.
    const A2bMsgStruct composed = form->a2bMessage();
    click("send_a2b_message");
    click("send_a2b_message");
    pumpQueued(*a2b());
    // Filtered by call name, so the MOST message sent earlier in this test does not count towards
    // the two.
    sent = engine.calls("a2bMsgSend");
    ASSERT_EQ(sent.size(), 2u);
    for (const auto &call : sent) {
        const auto msg = std::get<A2bMsgStruct>(call.record);
        EXPECT_EQ(msg.targetNode, 0x0105);
        EXPECT_EQ(bytes(msg.payload, msg.length), (std::vector<uint8_t>{0x0A, 0x0B}));
    }
    EXPECT_EQ(std::memcmp(&composed, &form->a2bMessage(), sizeof composed), 0);

    child<QComboBox>(QStringLiteral("can_iface_combo"))->setEditText(QStringLiteral("1"));
    click("send_can_frame");
    pumpQueued(*can());
    sent = engine.calls("canFrameSend");
    ASSERT_EQ(sent.size(), 1u);
    // The default list text "3c3" is read as hexadecimal, and the interface chosen above travels
    // in firstByte.
    EXPECT_EQ(std::get<CanFrameStruct>(sent[0].record).identifier, 0x3C3u);
    EXPECT_EQ(std::get<CanFrameStruct>(sent[0].record).firstByte, 1);
}

// The box sets the rate of the next opening and reopens an open bus; it
// never opens a closed one, and nothing waits for the device.
TEST_F(GeneralTestWidgetTest, BitRateAndResetDoNotWaitForTheDevice)
{
    using vndsp::masternode::Masternode;
    Masternode *masternode = Masternode::instance();
    // Watches how each opening ends. The second signal argument, read further down, carries the
    // outcome.
    QSignalSpy ended(masternode, &Masternode::openingEnded);
    auto *box = child<QComboBox>(QStringLiteral("can_baud_combo"));
    EXPECT_EQ(box->currentText(), QStringLiteral("500k"));
    // Index 6 is the 250000 rate. With the bus closed the choice is only remembered, so the engine
    // sees no call until enable() opens the bus with it.
    box->setCurrentIndex(6);
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_EQ(masternode->busState(Masternode::Can), Masternode::BusState::Closed);

    masternode->enable(Masternode::Can);
    auto opens = engine.calls("canOpen");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, std::vector<int>{250000});
    // The first argument is the position of the call in the engine's record and the second is its
    // result. Here 0 lets the opening succeed; further down -1 makes one fail.
    engine.answer(0, 0);
    // The state changes some time after the answer, so it is waited for and not read at once.
    WAIT_EQ(masternode->busState(Masternode::Can), Masternode::BusState::Open);

    // With the bus open, a new rate closes and reopens it. Both calls are already recorded and the
    // state is already Opening before either has been answered, which shows that the form did not
    // block.
    box->setCurrentIndex(9);
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].name, "canClose");
    EXPECT_EQ(calls[2].name, "canOpen");
    EXPECT_EQ(calls[2].args, std::vector<int>{1000000});
    EXPECT_EQ(masternode->busState(Masternode::Can), Masternode::BusState::Opening);
    engine.answer(1, 0);
    engine.answer(2, -1);
    // One ending for the first opening and one for the refused one. Closing the bus in between
    // adds none.
    WAIT_EQ(ended.count(), 2);
    EXPECT_EQ(ended.at(1).at(1).value<Masternode::Opening>(), Masternode::Opening::Refused);
    EXPECT_EQ(masternode->busState(Masternode::Can), Masternode::BusState::Closed);
    // Refused, the bus is closed: the next rate waits for the switch.
    box->setCurrentIndex(4);
    EXPECT_EQ(engine.calls().size(), 3u);
    // The refused opening does not undo the setting: the rate chosen since is stored as 100000,
    // with no fourth engine call.
    EXPECT_EQ(masternode->canBitRate(), 100000);

    harness->setConnectedState(true);
    // Discards whatever connecting may have queued, so the reset button alone accounts for the
    // single command below.
    harness->takeCommands();
    click("btnReset");
    const auto commands = harness->takeCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].type, ConnectHarness::CommandRestart);
}

TEST_F(GeneralTestWidgetTest, TabsFollowTheConnectionAndTheController)
{
    EXPECT_EQ(tabs()->currentIndex(), GeneralTestWidget::GeneralTab);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, true, true, true, true}));
    // Losing the device leaves only the first tab usable. The others come back one bus at a time
    // as communication is reported: CAN enables indexes 3 and 4, MOST enables index 1.
    emit harness->connected(false);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(tabs()->currentIndex(), GeneralTestWidget::GeneralTab);
    emit Masternode::instance()->enableCommunication(Masternode::Can);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, false, false, true, true}));
    // A value outside the buses the form knows must leave the tabs as they are.
    emit Masternode::instance()->enableCommunication(Masternode::Communication(5));
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, false, false, true, true}));
    emit Masternode::instance()->enableCommunication(Masternode::Most);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, true, false, true, true}));
    // A device that comes back finds every tab as the first one did.
    emit harness->connected(false);
    emit harness->connected(true);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, true, true, true, true}));

    emit harness->connected(true);
    // Created only after the connection signals, so it records nothing but the tab changes made
    // below.
    QSignalSpy changes(form.get(), &GeneralTestWidget::ontabChange);
    for (int tab : {1, 2, 3, 4, 0})
        tabs()->setCurrentIndex(tab);
    std::vector<int> emitted;
    for (const auto &args : changes)
        emitted.push_back(args.at(0).toInt());
    // Five changes give only three signals, so some tabs report nothing. The argument is not the
    // tab index either: 0 arrives first, although tab 0 is visited last.
    EXPECT_EQ(emitted, (std::vector<int>{0, 1, 3}));
}

// One UDS request: what the user does on the form, and the service and data bytes that must come
// out. The service byte is checked apart and is not part of data.
struct UdsCase
{
    const char *name;
    std::function<void(GeneralTestWidgetTest &)> act;
    uint8_t service;
    std::vector<uint8_t> data;
};

// Service 0x31 controls a routine: the first data byte is 1 to start, 2 to stop and 3 to ask for
// results, followed by the two-byte routine number. In ChannelOutputStart the 440 goes out high
// byte first as 01 B8, and the amplitude 80 as 50.
const UdsCase udsCases[] = {
    {"ChannelOutputStart",
     [](auto &t) {
         // The lambda's parameter is auto, so the compiler cannot know that child is a template
         // until the call is made. The template keyword tells it.
         t.template child<QCheckBox>(QStringLiteral("checkBoxChanFR"))->setChecked(true);
         t.template child<QCheckBox>(QStringLiteral("checkBoxChanSub"))->setChecked(true);
         t.template child<QSpinBox>(QStringLiteral("chanOutFreqSpinBox"))->setValue(440);
         t.template child<QSpinBox>(QStringLiteral("chanOutAmpSpinBox"))->setValue(80);
         t.click("chanOutRoutineStart");
     },
     0x31,
     {0x01, 0xF0, 0x01, 0x03, 0x01, 0xB8, 0x50}},
    {"PartlyCheckedClearsOnlyItsBit",
     [](auto &t) {
         // Together with the first case this fixes the bits: FR and Sub give 0x03, while FR and RL
         // give 0x22, so FR is 0x02. Clearing FL must leave the other two set. The untouched
         // defaults follow as 03 E8 for 1000 and 32 for 50.
         for (const char *box : {"checkBoxChanFR", "checkBoxChanFL", "checkBoxChanRL"})
             t.template child<QCheckBox>(QLatin1String(box))->setChecked(true);
         // The handler is called directly because setChecked can only set or clear a box. A partly
         // checked state has to count as not checked.
         t.form->onCheckBoxChanFL(Qt::PartiallyChecked);
         t.click("chanOutRoutineStart");
     },
     0x31,
     {0x01, 0xF0, 0x01, 0x22, 0x03, 0xE8, 0x32}},
    {"GpioStart",
     [](auto &t) {
         t.template child<QCheckBox>(QStringLiteral("checkBoxGpio1"))->setChecked(true);
         t.template child<QCheckBox>(QStringLiteral("checkBoxGpio3"))->setChecked(true);
         // The value ends the message as 01 00, high byte first, after the box mask 0x05.
         t.template child<QSpinBox>(QStringLiteral("gpioOutValueMaskSpinBox"))->setValue(0x0100);
         t.click("gpioRoutineStart");
     },
     0x31,
     {0x01, 0xF0, 0x02, 0x05, 0x00, 0x01, 0x00}},
    {"SpectrumResults",
     [](auto &t) {
         t.template child<QRadioButton>(QStringLiteral("freqSpecInputCBtn"))->setChecked(true);
         t.click("freqSpecRoutineResults");
     },
     0x31,
     {0x03, 0xF0, 0x03, 0x2C}},
    {"SpectrumStartDefault",
     [](auto &t) { t.click("freqSpecRoutineStart"); },
     0x31,
     {0x01, 0xF0, 0x03, 0x0A}},
    {"ChannelOutputStop", [](auto &t) { t.click("chanOutRoutineStop"); }, 0x31, {0x02, 0xF0, 0x01}},
    {"GpioStop", [](auto &t) { t.click("gpioRoutineStop"); }, 0x31, {0x02, 0xF0, 0x02}},
    {"Session", [](auto &t) { t.click("diagSessionReq"); }, 0x10, {0x02}},
};

TEST_F(GeneralTestWidgetTest, UdsRequests)
{
    size_t sentBefore = 0;
    for (const UdsCase &c : udsCases) {
        SCOPED_TRACE(c.name);
        form = std::make_unique<GeneralTestWidget>();
        c.act(*this);
        const auto sent = udsSent();
        // Earlier requests stay in the record, so each case must add exactly one. This also shows
        // that ticking boxes and setting values send nothing by themselves; only the button does.
        ASSERT_EQ(sent.size(), sentBefore + 1);
        sentBefore = sent.size();
        EXPECT_EQ(sent.back().serviceId, c.service);
        EXPECT_EQ(bytes(sent.back().data, sent.back().length), c.data);
    }
}

TEST_F(GeneralTestWidgetTest, UdsControlsAndVehicles)
{
    auto *freq = child<QSpinBox>(QStringLiteral("chanOutFreqSpinBox"));
    auto *amp = child<QSpinBox>(QStringLiteral("chanOutAmpSpinBox"));
    // The spin boxes pull values outside their range to the nearest limit, so 0 becomes 1 and
    // 30000 becomes 22050.
    freq->setValue(0);
    EXPECT_EQ(freq->value(), 1);
    freq->setValue(30000);
    EXPECT_EQ(freq->value(), 22050);
    amp->setValue(200);
    EXPECT_EQ(amp->value(), 100);
    EXPECT_EQ(child<QSpinBox>(QStringLiteral("gpioOutValueMaskSpinBox"))->text(), QStringLiteral("0x100"));

    // Pairs of vehicle index and expected instance id. Several vehicles share an id, and indexes 8
    // and 23 expect 0.
    const std::vector<std::pair<int, int>> vehicles = {
        {0, 0x08}, {3, 0x08}, {1, 0x37},  {6, 0x37},  {9, 0x37},  {2, 0x0A},  {13, 0x0A}, {4, 0x86},
        {5, 0x52}, {7, 0x90}, {11, 0x90}, {12, 0x47}, {14, 0x02}, {15, 0x6D}, {23, 0},    {8, 0}};
    auto *select = child<QComboBox>(QStringLiteral("uds_vehicle_select"));
    EXPECT_EQ(select->count(), 24);
    EXPECT_EQ(select->itemText(23), QStringLiteral("volvogen2premium"));
    for (const auto &[vehicle, id] : vehicles) {
        // No vehicle in the table has this id, so a call that left the result untouched would be
        // noticed.
        UINT8 byName = 0xEE;
        // The method is looked up by name at run time. The call returns false if the name or
        // argument types no longer match, which the compiler would not report.
        ASSERT_TRUE(QMetaObject::invokeMethod(form.get(), "DiagInstIdInit", Q_RETURN_ARG(UINT8, byName),
                                              Q_ARG(VEHICLE_TYPE, vehicle)));
        EXPECT_EQ(byName, id) << vehicle;
        // The same id must also result from choosing the vehicle in the list, which is the way a
        // user sets it.
        select->setCurrentIndex(vehicle);
        EXPECT_EQ(form->diagInstanceId(), id) << vehicle;
    }
}

TEST_F(GeneralTestWidgetTest, Pictures)
{
    form->resize(618, 650);
    form->show();
    // Rendering starts only once the window is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    tabs()->setCurrentIndex(GeneralTestWidget::MostTab);
    child<QComboBox>(QStringLiteral("most_param_combo"))->setEditText(QStringLiteral("1E 01"));
    // Lets pending events run, so that the tab and text just set are laid out before the picture
    // is taken.
    QTest::qWait(0);
    saveRendered(form.get(), QStringLiteral("general_test_most.png"));
    tabs()->setCurrentIndex(GeneralTestWidget::A2bTab);
    // Too large on purpose, so that this picture shows a rejected field in red.
    child<QComboBox>(QStringLiteral("a2b_node_combo"))->setEditText(QStringLiteral("10000"));
    QTest::qWait(0);
    saveRendered(form.get(), QStringLiteral("general_test_a2b.png"));
    tabs()->setCurrentIndex(GeneralTestWidget::UdsTab);
    QTest::qWait(0);
    saveRendered(form.get(), QStringLiteral("general_test_uds.png"));
}

} // namespace
