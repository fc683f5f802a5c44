// The joined application style sheet on a sampler of widgets: it parses
// without a warning and gives the controls the sizes and looks the program's
// forms are laid out for.

#include "style_test_support.h"

#include "widgets/action_combo_box.h"
#include "widgets/clickable_label.h"
#include "widgets/editable_spin_box.h"
#include "widgets/grid_check_box.h"
#include "widgets/improved_slider.h"
#include "widgets/split_tool_buttons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Qt calls its message handler as a plain function with no object to write to, so the list is
// global. SetUp() empties it before a test starts.
QStringList g_styleWarnings;
QtMessageHandler g_previousHandler = nullptr;

// Keeps messages above debug level that mention "style" in upper or lower case, such as "Could not
// parse application stylesheet". Kept or not, a message goes on to the earlier handler, so the
// test output loses nothing.
void collectStyleWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && message.contains(QStringLiteral("style"), Qt::CaseInsensitive))
        g_styleWarnings << message;
    g_previousHandler(type, context, message);
}

// A page with one of each control the sheets style, as a form would hold them.
struct Sampler
{
    // Owns the whole page: the widgets hang under it as children and go with it, so the pointers
    // below are good for as long as the Sampler lives. Widgets without a pointer here are not
    // measured, but they still get styled and drawn.
    QWidget window;
    QPushButton *button = nullptr;
    QPushButton *wideButton = nullptr;
    QPushButton *disabledButton = nullptr;
    LeftToolButton *leftButton = nullptr;
    RightToolButton *rightButton = nullptr;
    QToolButton *toolButton = nullptr;
    QLabel *label = nullptr;
    QLabel *disabledLabel = nullptr;
    QCheckBox *checkBox = nullptr;
    QFrame *line = nullptr;
    ActionComboBox *presets = nullptr;
    QToolButton *topButton = nullptr;

    Sampler()
    {
        // An id selector in a style sheet matches the object name, so a changed name here would
        // cut the widget off from rules written for it.
        window.setObjectName(QStringLiteral("centralWidget"));
        auto *page = new QWidget(&window);
        page->setObjectName(QStringLiteral("mainWidget"));
        auto *outer = new QVBoxLayout(&window);
        // The main window's top bar: logo, preset box and tool buttons, all
        // direct children of the central widget as the DSP sheet expects.
        auto *topBar = new QHBoxLayout;
        auto *logo = new ClickableLabel(&window);
        logo->setFixedSize(111, 40);
        logo->setScaledContents(true);
        logo->setPixmap(QPixmap(QStringLiteral(":/images/tonvale_logo.png")));
        presets = new ActionComboBox(&window);
        for (int i = 1; i <= 4; ++i)
            presets->addActionItem(QStringLiteral("Preset %1").arg(i), [](int, int) {});
        // A child of the window itself, unlike toolButton, which sits in the page. The test relies
        // on the difference: it expects 28 x 28 here and 24 x 36 there.
        topButton = new QToolButton(&window);
        topButton->setIcon(QIcon(QStringLiteral(":/images/icon_fullscreen_16x16.png")));
        auto *usbButton = new QToolButton(&window);
        usbButton->setIcon(QIcon(QStringLiteral(":/images/icon_usb_16x16.png")));
        usbButton->setEnabled(false);
        topBar->addWidget(logo);
        topBar->addStretch();
        topBar->addWidget(presets);
        topBar->addWidget(topButton);
        topBar->addWidget(usbButton);
        outer->addLayout(topBar);
        outer->addWidget(page);
        auto *layout = new QVBoxLayout(page);

        auto *buttons = new QHBoxLayout;
        button = new QPushButton(QStringLiteral("Apply"), page);
        wideButton = new QPushButton(QStringLiteral("Update Firmware"), page);
        // Apart from the text, this width is what sets the button off from the first one, yet the
        // test expects a height of 36 instead of 32 as well.
        wideButton->setMinimumWidth(165);
        disabledButton = new QPushButton(QStringLiteral("Disabled"), page);
        disabledButton->setEnabled(false);
        leftButton = new LeftToolButton(page);
        leftButton->setText(QStringLiteral("Load Preset"));
        rightButton = new RightToolButton(page);
        toolButton = new QToolButton(page);
        toolButton->setIcon(QIcon(QStringLiteral(":/images/icon_copy_16x16.png")));
        // The casts give the list one element type; with mixed pointer types the loop couldn't
        // deduce what it runs over.
        for (QWidget *w : {static_cast<QWidget *>(button), static_cast<QWidget *>(wideButton),
                           static_cast<QWidget *>(disabledButton), static_cast<QWidget *>(leftButton),
                           static_cast<QWidget *>(rightButton), static_cast<QWidget *>(toolButton)})
            buttons->addWidget(w);
        buttons->addStretch();
        layout->addLayout(buttons);

        auto *fields = new QHBoxLayout;
        label = new QLabel(QStringLiteral("Gain"), page);
        disabledLabel = new QLabel(QStringLiteral("Disabled label"), page);
        disabledLabel->setEnabled(false);
        auto *spin = new EditableSpinBox(page);
        spin->setRange(-20, 20);
        auto *doubleSpin = new EditableDoubleSpinBox(page);
        doubleSpin->setValue(3.5);
        auto *combo = new QComboBox(page);
        combo->addItems({QStringLiteral("Low pass"), QStringLiteral("High pass")});
        auto *edit = new QLineEdit(QStringLiteral("Front left"), page);
        for (QWidget *w : {static_cast<QWidget *>(label), static_cast<QWidget *>(disabledLabel),
                           static_cast<QWidget *>(spin), static_cast<QWidget *>(doubleSpin),
                           static_cast<QWidget *>(combo), static_cast<QWidget *>(edit)})
            fields->addWidget(w);
        layout->addLayout(fields);

        auto *boxes = new QHBoxLayout;
        checkBox = new QCheckBox(QStringLiteral("Linked"), page);
        auto *checked = new QCheckBox(QStringLiteral("Muted"), page);
        checked->setChecked(true);
        auto *group = new QGroupBox(QStringLiteral("Crossover"), page);
        group->setCheckable(true);
        auto *groupLayout = new QHBoxLayout(group);
        auto *slider = new QImprovedSlider(group);
        slider->setOrientation(Qt::Horizontal);
        slider->setValue(40);
        groupLayout->addWidget(slider);
        auto *limiter = new LimiterSlider(group);
        limiter->setOrientation(Qt::Vertical);
        limiter->setFixedHeight(90);
        limiter->setValue(7);
        groupLayout->addWidget(limiter);
        auto *progress = new QProgressBar(page);
        progress->setValue(60);
        for (QWidget *w : {static_cast<QWidget *>(checkBox), static_cast<QWidget *>(checked),
                           static_cast<QWidget *>(group), static_cast<QWidget *>(progress)})
            boxes->addWidget(w);
        layout->addLayout(boxes);

        line = new QFrame(page);
        line->setFrameShape(QFrame::HLine);
        layout->addWidget(line);

        auto *text = new QTextEdit(page);
        text->setPlainText(QStringLiteral("> dsp status\nconnected, preset 1"));
        text->setFixedHeight(60);
        layout->addWidget(text);
        window.resize(900, 400);
    }
};

class StyleSampler : public StyledTest
{
protected:
    // Takes over the messages before the base class sets up, so that warnings from that step are
    // collected too. TearDown() runs in the opposite order and gives the handler back last.
    void SetUp() override
    {
        g_styleWarnings.clear();
        g_previousHandler = qInstallMessageHandler(collectStyleWarnings);
        StyledTest::SetUp();
    }
    void TearDown() override
    {
        StyledTest::TearDown();
        // Without this, messages from later tests in the same program would still pass through
        // collectStyleWarnings().
        qInstallMessageHandler(g_previousHandler);
    }
};

// Sizes, fonts and colours are read from live widgets after the window is exposed, because Qt
// polishes widgets with the sheet and runs their layouts when a window is shown.
TEST_F(StyleSampler, JoinedSheetParsesAndSizesTheControls)
{
    Sampler sampler;
    sampler.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sampler.window));
    // Lets queued layout requests run, so that the sizes read below are settled.
    QCoreApplication::processEvents();
    EXPECT_TRUE(g_styleWarnings.isEmpty()) << qPrintable(g_styleWarnings.join(QLatin1Char('\n')));

    EXPECT_EQ(sampler.button->size(), QSize(78, 32));
    EXPECT_EQ(sampler.wideButton->size(), QSize(165, 36));
    EXPECT_EQ(sampler.leftButton->size(), QSize(141, 36));
    EXPECT_EQ(sampler.rightButton->size(), QSize(24, 36));
    EXPECT_EQ(sampler.toolButton->size(), QSize(24, 36));

    // The later QLabel rule wins over the first one's 14 px.
    EXPECT_EQ(sampler.label->font().pixelSize(), 12);
    // The text colour of a style sheet ends up in the widget's palette, so it can be read there
    // instead of from the pixels of smoothed letters.
    EXPECT_EQ(sampler.disabledLabel->palette().color(QPalette::Disabled, QPalette::WindowText),
              QColor(QStringLiteral("gray")));
    EXPECT_EQ(sampler.label->palette().color(QPalette::Active, QPalette::WindowText),
              QColor(0xD4, 0xd4, 0xd4));

    QStyleOptionButton option;
    // The indicator is painted by the style and is no widget of its own, so the style is asked for
    // its rectangle. The check box is passed along so that the style can find the rules that apply
    // to it; 17 x 17 is also the size the resource table demands of checkbox.png.
    option.initFrom(sampler.checkBox);
    const QRect indicator =
        sampler.checkBox->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, sampler.checkBox);
    EXPECT_EQ(indicator.size(), QSize(17, 17));

    // The top bar's rules come after the rule for every tool button and win.
    EXPECT_EQ(sampler.topButton->size(), QSize(28, 28));
    EXPECT_GE(sampler.presets->width(), 130);

    // Separator lines are gray bars.
    const QImage lineImage = sampler.line->grab().toImage();
    EXPECT_EQ(lineImage.pixelColor(lineImage.width() / 2, lineImage.height() / 2),
              QColor(QStringLiteral("gray")));

    // Both branches leave a picture for a person to look at, under different names, so a run on X
    // doesn't overwrite the one rendered elsewhere.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        // On a real X server keep what the screen shows, not a widget rendering.
        const QPixmap shot = sampler.window.screen()->grabWindow(sampler.window.winId());
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(renderedPath(QStringLiteral("style_sampler_xvfb.png"))));
    } else {
        saveRendered(&sampler.window, QStringLiteral("style_sampler.png"));
    }
}

TEST_F(StyleSampler, MessageBoxButtonsKeepTheSmallButtonSize)
{
    // The message box creates its buttons itself, one per flag, so this shows the sheet reaching
    // buttons that no code here has sized.
    QMessageBox box(QMessageBox::Warning, QString(), QStringLiteral("Discard the changes of this tune?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // show() returns at once, where exec() would wait for an answer that nobody gives.
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const QList<QAbstractButton *> buttons = box.buttons();
    ASSERT_EQ(buttons.size(), 3);
    // "No" and "Cancel" differ in length, yet both must come out at the size of the sampler's
    // Apply button.
    for (QAbstractButton *button : buttons)
        EXPECT_EQ(button->size(), QSize(78, 32)) << qPrintable(button->text());
    EXPECT_TRUE(g_styleWarnings.isEmpty()) << qPrintable(g_styleWarnings.join(QLatin1Char('\n')));
    saveRendered(&box, QStringLiteral("message_box.png"));
}

} // namespace
