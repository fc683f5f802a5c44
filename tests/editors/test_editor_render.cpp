#include "editor_test_support.h"
#include "scene_connection_harness.h"

#include "editors/equalizer_editor_form.h"
#include "editors/filter_editor_form.h"
#include "resources/application_style.h"
#include "scenes/curve_scene_list.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_scene.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QSpinBox>
#include <QVBoxLayout>

#include <map>

namespace {

// The forms as the program shows them: the joined style sheet on the
// application (the fixture has loaded the bundled fonts), restored afterwards.
class EditorRender : public EditorTest
{
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        previousSheet = qApp->styleSheet();
        qApp->setStyleSheet(applicationStyleSheet());
    }
    void TearDown() override
    {
        qApp->setStyleSheet(previousSheet);
        EditorTest::TearDown();
    }

    // Shown at its design size on the main window's background, its own
    // fade finished.
    static void show(QWidget &host, QWidget &form, QSize size)
    {
        host.setObjectName(QStringLiteral("mainWidget"));
        host.setAttribute(Qt::WA_StyledBackground);
        auto *layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(&form);
        host.resize(size);
        form.setVisible(true);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.graphicsEffect(); }, 5000));
    }

    // Not blank: a tenth of the picture differs from its commonest colour.
    // Kept under the build folder for a person to look at.
    static void expectDrawnAndSave(const QImage &image, const QString &name)
    {
        std::map<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ++counts[image.pixel(x, y)];
        int commonest = 0;
        for (const auto &[colour, count] : counts)
            commonest = std::max(commonest, count);
        EXPECT_LT(commonest, image.width() * image.height() * 9 / 10) << name.toStdString();
        EXPECT_GT(counts.size(), 50u) << name.toStdString();
        QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
        EXPECT_TRUE(image.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/") + name));
    }

    QString previousSheet;
};

bool fadedIn(const QGraphicsItem *item)
{
    const auto *effect = dynamic_cast<const QGraphicsOpacityEffect *>(item->graphicsEffect());
    return item->isVisible() && (!effect || effect->opacity() >= 1.0);
}

} // namespace

TEST_F(EditorRender, ChannelEqualizerEditor)
{
    prepareMidrangeSession(model, *harness);
    ASSERT_TRUE(settle());
    QWidget host;
    auto *form = new EqualizerEditorForm(1);
    show(host, *form, QSize(1169, 253));
    ASSERT_TRUE(settle());

    // The resize on showing dropped the selection; the 5 kHz point is chosen.
    auto *scene = form->findChild<EqualizerScene *>();
    const QList<AbstractCurveScenePoint *> points = scene->pointList()->snapshot();
    ASSERT_EQ(points.size(), 3);
    scene->clearSelection();
    points.last()->setSelected(true);
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(form, "frequencySpinBox")->value(), 5000);
    for (AbstractCurveScenePoint *point : points)
        ASSERT_TRUE(QTest::qWaitFor([&] { return fadedIn(point); }, 5000));

    expectDrawnAndSave(host.grab().toImage(), QStringLiteral("equalizer_editor_form.png"));
}

TEST_F(EditorRender, FilterEditor)
{
    prepareMidrangeSession(model, *harness);
    ASSERT_TRUE(settle());
    QWidget host;
    auto *form = new FilterEditorForm;
    show(host, *form, QSize(1364, 219));
    EXPECT_EQ(child<QComboBox>(form, "filterTypeComboBox")->currentText(), "Band Pass");
    EXPECT_EQ(child<QSpinBox>(form, "hiPSpinBox")->value(), 300);
    EXPECT_EQ(child<QSpinBox>(form, "loPSpinBox")->value(), 3000);

    expectDrawnAndSave(host.grab().toImage(), QStringLiteral("filter_editor_form.png"));
}
