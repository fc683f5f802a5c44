/*
 * Builds the about dialog and checks what a user would meet: its fixed size, the rows of build
 * details, the logo's scaling, both ways of closing it and the link behind the logo. Most checks
 * reach child widgets by object name, so renaming one in the dialog breaks them here. A fixture
 * makes a new dialog for each test, while the picture test builds its own under the style sheet.
 * Application name and URL handlers are process-wide state that the tests set for themselves.
 */
#include "app/version_dialog.h"

#include "../widgets/style_test_support.h"
#include "qt_printers.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Records the addresses the desktop would have opened.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Kept in order with repeats, so comparing the whole list also catches a second opening.
    QList<QUrl> opened;
public slots:
    // Has to stay a slot taking one QUrl, because QDesktopServices calls it by its name in text.
    void open(const QUrl &url) { opened << url; }
};

// A missing label yields a text naming it, so the comparison fails readably instead of
// dereferencing null.
QString labelText(const VersionDialog &dialog, const char *name)
{
    const auto *label = dialog.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<no label %1>").arg(name);
}

// The box's one button, added back as a plain rejecting button.
QAbstractButton *closeButton(const VersionDialog &dialog)
{
    // The size is tested before first() is called, which needs a non-empty list. No box, several
    // buttons or another role all give nullptr.
    const auto *box = dialog.findChild<QDialogButtonBox *>("buttonBox");
    return box && box->buttons().size() == 1 &&
                   box->buttonRole(box->buttons().first()) == QDialogButtonBox::RejectRole
               ? box->buttons().first()
               : nullptr;
}

class VersionDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the dialog is built, as the title is expected to carry this name.
        QCoreApplication::setApplicationName(QStringLiteral("Tonvale DSP"));
        m_dialog = std::make_unique<VersionDialog>();
    }
    std::unique_ptr<VersionDialog> m_dialog;
};

} // namespace

TEST_F(VersionDialogTest, FixedSizeTitleAndNoContextHelp)
{
    EXPECT_EQ(m_dialog->objectName(), "VersionDialog");
    EXPECT_EQ(m_dialog->windowTitle(), "About Tonvale DSP");
    EXPECT_FALSE(m_dialog->windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(m_dialog->windowModality(), Qt::ApplicationModal);
    m_dialog->show();
    // The layout applies its fixed size once activated, so the limits below are read only after
    // the window is shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
    EXPECT_EQ(m_dialog->layout()->sizeConstraint(), QLayout::SetFixedSize);
    EXPECT_EQ(m_dialog->minimumSize(), m_dialog->maximumSize()) << "the layout fixes the size";
    const QSize before = m_dialog->size();
    m_dialog->resize(before + QSize(200, 200));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_dialog->size(), before);
}

TEST_F(VersionDialogTest, RowsShowTheBuildAndTheRunningQt)
{
    // A literal, so it has to change together with the application's version.
    EXPECT_EQ(labelText(*m_dialog, "lblVersion"), "26.11.0");
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")
                    .match(labelText(*m_dialog, "lblBuildDate"))
                    .hasMatch())
        << labelText(*m_dialog, "lblBuildDate").toStdString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}$").match(labelText(*m_dialog, "lblBuildId")).hasMatch())
        << labelText(*m_dialog, "lblBuildId").toStdString();
    EXPECT_EQ(labelText(*m_dialog, "buildToolLabel"), "CMake:");
    // Open at the end, so a suffix passes: 1.2.3-rc1 matches as well as 1.2.3.
    EXPECT_TRUE(
        QRegularExpression("^\\d+\\.\\d+\\.\\d+").match(labelText(*m_dialog, "lblBuildTool")).hasMatch());
    // This is the Qt the test was compiled against; qVersion() below reports the library loaded
    // now, and the two may differ.
    EXPECT_EQ(labelText(*m_dialog, "lblQtVersionCompiled"), QT_VERSION_STR);
    EXPECT_EQ(labelText(*m_dialog, "lblQtVersionRuntime"), qVersion());
    EXPECT_EQ(labelText(*m_dialog, "versionLabel"), "Version:");
    EXPECT_EQ(labelText(*m_dialog, "QtVersionLabel_2"), "Qt6 (runtime):");
    EXPECT_EQ(labelText(*m_dialog, "lblNotice").count('\n'), 2) << "three lines";
    EXPECT_TRUE(labelText(*m_dialog, "lblAcknowledgements").contains("https://www.tonvale.example"));
    // A leftover percent sign would mean a placeholder such as %1 was never filled in.
    EXPECT_FALSE(labelText(*m_dialog, "lblAcknowledgements").contains("%"));
    EXPECT_TRUE(labelText(*m_dialog, "lblDisclaimer").contains("SOLD &quot;AS IS&quot;"));
}

TEST_F(VersionDialogTest, LogoFitsItsBoxAtEachPixelRatio)
{
    const auto *logo = m_dialog->findChild<QLabel *>("lblLogo");
    ASSERT_TRUE(logo);
    const QPixmap shown = logo->pixmap();
    ASSERT_FALSE(shown.isNull());
    // Keeping the aspect ratio, one side must fill the 166 by 60 box; the two checks after it keep
    // the other side from overflowing.
    EXPECT_TRUE(shown.width() == 166 || shown.height() == 60) << shown.width() << "x" << shown.height();
    EXPECT_LE(shown.width(), 166);
    EXPECT_LE(shown.height(), 60);

    const QPixmap source(QStringLiteral(":/images/tonvale_logo.png"));
    ASSERT_FALSE(source.isNull());
    // At ratio 2.0 the box is 332 by 120 device pixels, which is what width() and height() count.
    const QPixmap doubled = vn::app::scaledLogo(source, QSize(166, 60), 2.0);
    EXPECT_TRUE(doubled.width() == 332 || doubled.height() == 120)
        << doubled.width() << "x" << doubled.height();
    EXPECT_LE(doubled.width(), 332);
    EXPECT_LE(doubled.height(), 120);
    EXPECT_EQ(doubled.devicePixelRatio(), 2.0);
    const double sourceAspect = double(source.width()) / source.height();
    // Whole-pixel rounding shifts the ratio slightly: 332/120 is 2.767 and 332/119.5 is 2.778,
    // well within 0.05.
    EXPECT_NEAR(double(doubled.width()) / doubled.height(), sourceAspect, 0.05);
    EXPECT_TRUE(vn::app::scaledLogo(QPixmap(), QSize(166, 60), 1.0).isNull());
}

TEST_F(VersionDialogTest, CloseAndEscapeReject)
{
    ASSERT_TRUE(closeButton(*m_dialog));
    // The same dialog is closed by the button, then shown again for Escape, so reopening is
    // covered too.
    for (const bool escape : {false, true}) {
        m_dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
        // Created anew in each pass, so a count of one means this closing alone emitted the signal
        // once.
        QSignalSpy finished(m_dialog.get(), &QDialog::finished);
        if (escape)
            QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
        else
            QTest::mouseClick(closeButton(*m_dialog), Qt::LeftButton);
        ASSERT_EQ(finished.count(), 1) << (escape ? "Escape" : "Close");
        EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
        EXPECT_FALSE(m_dialog->isVisible());
    }
    const QAbstractButton *close = closeButton(*m_dialog);
    EXPECT_EQ(close->text(), "Close");
    EXPECT_GE(close->minimumWidth(), 78);
    EXPECT_GE(close->minimumHeight(), 32);
}

TEST_F(VersionDialogTest, LogoClickOpensTheMakersSite)
{
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    auto *logo = m_dialog->findChild<QLabel *>("lblLogo");
    QTest::mouseClick(logo, Qt::LeftButton);
    // Removed while the recorder still exists, so later https links do not go to it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(recorder.opened, QList<QUrl>{QUrl("https://www.tonvale.example")});
    EXPECT_EQ(logo->toolTip(), "https://www.tonvale.example");
}

// The box as a person sees it, under the application's style sheet and fonts.
class VersionDialogStyled : public StyledTest
{
};

TEST_F(VersionDialogStyled, RendersToAPicture)
{
    // This fixture does not share the other one's SetUp, so the name is set here before the dialog
    // is built.
    QCoreApplication::setApplicationName(QStringLiteral("Tonvale DSP"));
    VersionDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    saveRendered(&dialog, "version_dialog.png");
}

#include "test_version_dialog.moc"
