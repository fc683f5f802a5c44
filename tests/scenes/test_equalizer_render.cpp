#include "scene_test_support.h"

#include <QDir>
#include <QImage>
#include <QPainter>

using EqualizerRender = SceneTest;

TEST_F(EqualizerRender, ChannelEqWithThreePointsAndGain)
{
    SpeakerModel *speaker = useSpeaker();
    for (auto [hz, dB] : {std::pair{200.0, 4.0}, {1000.0, -3.0}, {5000.0, 2.0}})
        ASSERT_FALSE(speaker->addEqualizerPoint(hz, dB, 3, 3, EqualizerPointModel::Peaking).expired());
    ASSERT_TRUE(settle());
    EqualizerScene scene(1);
    scene.setGainDb(3);
    ASSERT_TRUE(settle());
    scene.onResize();
    ASSERT_EQ(scene.pointCount(), 3);
    eqPoints(scene)[1]->setSelected(true);
    for (EqualizerScenePoint *point : eqPoints(scene))
        QTRY_VERIFY_WITH_TIMEOUT(fadedIn(point), 5000);

    const QRectF source = scene.itemsRect().adjusted(0, -6, 0, 0);
    const QColor background(38, 40, 44);
    QImage image((source.size() * 2).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    {
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        scene.render(&painter, QRectF(QPointF(0, 0), image.size()), source);
    }
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += image.pixelColor(x, y) != background;
    EXPECT_GT(drawn, image.width() * image.height() / 20);

    QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
    EXPECT_TRUE(image.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/equalizer_scene.png")));
}
