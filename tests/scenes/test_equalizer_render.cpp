#include "scene_test_support.h"

#include "model/master_model.h"

#include <QDir>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QPainter>

namespace {

// A picture that is not blank (a twentieth of it differs from the background),
// kept under the build folder for a person to look at.
void expectDrawnAndSave(const QImage &image, const QColor &background, const QString &name)
{
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += image.pixelColor(x, y) != background;
    EXPECT_GT(drawn, image.width() * image.height() / 20) << name.toStdString();
    QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
    EXPECT_TRUE(image.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/") + name));
}

} // namespace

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
    expectDrawnAndSave(image, background, QStringLiteral("equalizer_scene.png"));
}

TEST_F(EqualizerRender, MasterEqInAWideView)
{
    useSpeaker();
    for (auto [hz, dB] : {std::pair{60.0, -5.0}, {800.0, 3.0}, {12000.0, -2.0}})
        model->master(-1)->equalizer()->addPoint(hz, dB, 2, 2, EqualizerPointModel::Peaking, true);
    ASSERT_TRUE(settle());
    EqualizerScene scene(0);
    QGraphicsView view(&scene);
    view.setStyleSheet(QStringLiteral("background: rgb(38, 40, 44); border: none;"));
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.resize(900, 340);
    view.show();
    // As the view does on a resize: the scene takes the viewport's size, its
    // left edge at the items rectangle's.
    const QSize size = view.viewport()->size();
    scene.resizeScene(QRectF(-scene.leftMargin(), -(size.height() / 2), size.width(), size.height()));
    scene.onResize();
    view.setSceneRect(scene.sceneRect());
    ASSERT_EQ(scene.pointCount(), 3);
    for (EqualizerScenePoint *point : eqPoints(scene))
        QTRY_VERIFY_WITH_TIMEOUT(fadedIn(point), 5000);
    EXPECT_EQ(scene.plotWidth(), size.width() - 45);

    const QImage image = view.grab().toImage();
    const QColor background = image.pixelColor(image.width() - 1, image.height() - 1);
    expectDrawnAndSave(image, background, QStringLiteral("equalizer_scene_master_wide.png"));
}

TEST_F(EqualizerRender, LevelLabelsStayInsideTheItemsRectangle)
{
    EqualizerScene scene(1);
    scene.onResize();
    int labels = 0;
    for (QGraphicsItem *item : scene.items()) {
        auto *label = dynamic_cast<QGraphicsSimpleTextItem *>(item);
        if (!label || !label->text().endsWith(QStringLiteral(" dB")))
            continue;
        ++labels;
        const QRectF bounds = label->sceneBoundingRect();
        EXPECT_GE(bounds.left(), scene.itemsRect().left()) << label->text().toStdString();
        EXPECT_LE(bounds.right(), -5) << label->text().toStdString();
    }
    EXPECT_EQ(labels, 13);
}

TEST_F(EqualizerRender, FrequencyLabelsKeepClearOfTheTitle)
{
    EqualizerScene scene(1);
    for (int width : {512, 900}) {
        scene.resizeScene(QRectF(-40, -148, width + 45, 296));
        scene.onResize();
        QRectF title;
        QList<QRectF> labels;
        for (QGraphicsItem *item : scene.items()) {
            auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(item);
            if (text && text->text() == QStringLiteral("CHANNEL EQ"))
                title = text->sceneBoundingRect();
            else if (text && text->text().endsWith(QStringLiteral("Hz")))
                labels.append(text->sceneBoundingRect());
        }
        ASSERT_FALSE(title.isNull());
        for (const QRectF &label : labels)
            EXPECT_FALSE(label.intersects(title)) << width;
        // Only the 50 Hz label can meet the title, and only on a narrow plot.
        EXPECT_EQ(labels.size(), width == 512 ? 6 : 7) << width;
    }
}
