/*
 * Checks the picture, tool tip and channel number of a speaker label, mostly by comparing its
 * pixmap before and after a change to the model or the label. updatePixmaps() ties the label to a
 * speaker position; setShown() and setSelected() then switch between the normal and the
 * highlighted picture, and the speaker's mute state adds a mark. The last test repeats itself in a
 * child process, because Qt reads its scale factor when an application starts.
 */
#include "gui_model_fixture.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "scenes/speaker_label.h"
#include "scenes/speaker_label_pictures.h"

#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QWidget>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

// Set in the child process that measures the pictures at another pixel ratio.
constexpr char childVariable[] = "TONVALE_SPEAKER_LABEL_CHILD";

// One fixed format makes the images comparable pixel by pixel, however the pixmap stores them.
QImage shownImage(const SpeakerLabel &label)
{
    return label.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The highlighted picture is drawn in reds, the normal one in greys.
bool isReddish(const QImage &image)
{
    // In a grey, red and green are about equal, so a lead of more than 60 at the centre marks the
    // highlight.
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    return centre.red() > centre.green() + 60;
}

} // namespace

class SpeakerLabelTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        host.resize(100, 100);
        label = new SpeakerLabel(&host);
        channel = new QLabel(&host);
        label->setGeometry(44, 66, 18, 23);
        label->setScaledContents(true);
        label->setSelectorMode(0);
        label->setChannelLabel(channel);
        label->setToolTip(QStringLiteral("Front Left Tweeter"));
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        // Comes last, once geometry, scaling and the exposed window have settled the size and
        // pixel ratio to draw for.
        label->updatePixmaps(DspModel::FrontLeftTweeter);
    }
    void TearDown() override
    {
        // The label follows speakers of the model, so it goes before the base fixture is torn
        // down. Deleting it also takes it out of the host, which still owns the channel label.
        delete label;
        GuiModelTest::TearDown();
    }

    QWidget host;
    SpeakerLabel *label = nullptr;
    QLabel *channel = nullptr;
};

TEST_F(SpeakerLabelTest, MuteSwapsHighlightedPictureAndMarksTheToolTipOnce)
{
    SpeakerModel *speaker = model->speaker(DspModel::FrontLeftTweeter);
    label->setShown(true);
    const QImage normal = shownImage(*label);
    label->setSelected(true);
    const QImage highlight = shownImage(*label);
    EXPECT_FALSE(isReddish(normal));
    EXPECT_TRUE(isReddish(highlight));
    // Around the speaker the pictures stay clear, so the cabin shows through.
    EXPECT_EQ(qAlpha(highlight.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(normal.pixel(0, 0)), 0);

    speaker->setMute(true);
    // Announces the same state once more: the tool tip must still carry a single mark.
    emit speaker->muteChanged(true);
    const QImage highlightMuted = shownImage(*label);
    EXPECT_NE(highlightMuted, highlight);
    EXPECT_TRUE(isReddish(highlightMuted));
    EXPECT_EQ(label->toolTip(), QStringLiteral("Front Left Tweeter [MUTED]"));

    speaker->setMute(false);
    EXPECT_EQ(shownImage(*label), highlight);
    EXPECT_EQ(label->toolTip(), QStringLiteral("Front Left Tweeter"));

    // Showing again takes the highlight away.
    label->setShown(true);
    EXPECT_EQ(shownImage(*label), normal);
}

TEST_F(SpeakerLabelTest, PictureFollowsTheSpeakerOfTheNewProfile)
{
    label->setShown(true);
    label->setSelected(true);
    const QImage highlight = shownImage(*label);
    model->speaker(DspModel::FrontLeftTweeter, 0)->setMute(true);
    const QImage highlightMuted = shownImage(*label);
    ASSERT_NE(highlightMuted, highlight);

    // Profile 1's speaker is not muted, so the mark disappears from the picture while the
    // highlight stays.
    model->setProfile(1);
    EXPECT_EQ(shownImage(*label), highlight);
    EXPECT_TRUE(label->toolTip().endsWith(QStringLiteral(" [MUTED]")));

    // The label now follows profile 1's speaker, no longer profile 0's.
    model->speaker(DspModel::FrontLeftTweeter, 1)->setMute(true);
    EXPECT_EQ(shownImage(*label), highlightMuted);
    model->speaker(DspModel::FrontLeftTweeter, 0)->setMute(false);
    EXPECT_EQ(shownImage(*label), highlightMuted);
}

TEST_F(SpeakerLabelTest, ChannelLabelShowsTheOneBasedOutputWhileShown)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    label->setShown(true);
    EXPECT_TRUE(channel->isVisibleTo(&host));
    EXPECT_EQ(channel->text(), QString());
    // Until an output is mapped the text is empty; output 0 then reads as 1.
    model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
    label->updateChannelLabel();
    EXPECT_EQ(channel->text(), QStringLiteral("1"));

    label->setShown(false);
    EXPECT_FALSE(channel->isVisibleTo(&host));
    EXPECT_FALSE(label->isVisibleTo(&host)); // mode 0 hides it
}

// Labels of the same position and size show the same pictures, drawn once:
// selectors on several pages do not each draw their own.
TEST_F(SpeakerLabelTest, LabelsOfOnePositionShareTheirPictures)
{
    SpeakerLabel twin(&host);
    SpeakerLabel other(&host);
    // All three labels get the same size, so the position alone decides whether pictures are
    // shared.
    for (SpeakerLabel *copy : {&twin, &other}) {
        copy->setGeometry(label->geometry());
        copy->setScaledContents(true);
    }
    twin.updatePixmaps(DspModel::FrontLeftTweeter);
    other.updatePixmaps(DspModel::FrontRightTweeter);
    for (SpeakerLabel *each : {label, &twin, &other})
        each->setShown(true);
    // Equal cache keys mean that the pixmaps share the same data, which equal pixels alone would
    // not prove.
    EXPECT_EQ(twin.pixmap().cacheKey(), label->pixmap().cacheKey());
    EXPECT_NE(other.pixmap().cacheKey(), label->pixmap().cacheKey());

    model->speaker(DspModel::FrontLeftTweeter)->setMute(true);
    EXPECT_EQ(twin.pixmap().cacheKey(), label->pixmap().cacheKey());
    label->setSelected(true);
    twin.setSelected(true);
    EXPECT_EQ(twin.pixmap().cacheKey(), label->pixmap().cacheKey());
}

// The mute mark is scaled to the screen's pixel ratio and placed at the
// position's device offset divided by that ratio; the child process runs this
// test again at ratio 2.
TEST_F(SpeakerLabelTest, MuteMarkLandsAtTheDeviceOffsetForThePixelRatio)
{
    const qreal ratio = label->devicePixelRatioF();
    label->setShown(true);
    const QImage normal = shownImage(*label);
    model->speaker(DspModel::FrontLeftTweeter)->setMute(true);
    const QImage muted = shownImage(*label);
    ASSERT_EQ(muted.size(), normal.size());
    ASSERT_EQ(normal.width(), qRound(18 * ratio));

    QImage mark(QString::fromLatin1(SpeakerLabelPictures::Mute));
    mark = mark.scaled(int(mark.width() * ratio), int(mark.height() * ratio), Qt::KeepAspectRatio,
                       Qt::SmoothTransformation)
               .convertToFormat(QImage::Format_ARGB32);
    // The offset is in device pixels. Its -2 puts the mark's first two columns left of the
    // picture, where they are cut off: the mark's column 2 lands in the picture's column 0.
    const QPoint offset = ratio > 1.5 ? QPoint(-2, 6) : QPoint(-2, 7);

    // Both start as null rectangles and grow into bounding boxes: footprint around the visible
    // mark pixels that fall inside the picture, changed around the pixels that muting altered.
    // Equal boxes show that the mark has the expected place and extent.
    QRect footprint, changed;
    for (int y = 0; y < mark.height(); ++y) {
        for (int x = 0; x < mark.width(); ++x) {
            const QPoint at = offset + QPoint(x, y);
            if (qAlpha(mark.pixel(x, y)) != 0 && normal.rect().contains(at))
                footprint |= QRect(at, QSize(1, 1));
        }
    }
    for (int y = 0; y < normal.height(); ++y) {
        for (int x = 0; x < normal.width(); ++x) {
            if (normal.pixel(x, y) != muted.pixel(x, y))
                changed |= QRect(x, y, 1, 1);
        }
    }
    EXPECT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed, footprint);

    // The child ends here; otherwise each child would start another one.
    if (qEnvironmentVariableIsSet(childVariable))
        return;
    ASSERT_DOUBLE_EQ(ratio, 1.0);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter repeats this test's suite and name and has to change with them.
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=SpeakerLabelTest.MuteMarkLandsAtTheDeviceOffsetForThePixelRatio")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A run whose filter matches no test can also exit with 0, so the summary must confirm that
    // one test ran.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}
