/*
 * Checks EqualizerScene's conversions between frequencies, levels and plot coordinates, and the
 * rectangles it derives on a resize. Tables pair an input with an adapter for one scene method,
 * and a loop compares the result within 0.005. Frequency is logarithmic from 20 Hz to 24 kHz,
 * level linear from +9 dB down to -27 dB.
 */
#include "scene_test_support.h"

namespace {

struct AxisCase
{
    const char *name;
    double (*convert)(const EqualizerScene &, double);
    double input;
    double expected;
};

double toX(const EqualizerScene &s, double v)
{
    return s.frequencyToX(v);
}
double toHz(const EqualizerScene &s, double v)
{
    return s.xToFrequency(v);
}
double toY(const EqualizerScene &s, double v)
{
    return s.dbToY(v, false);
}
double toYWithGain(const EqualizerScene &s, double v)
{
    // With true the scene's gain is added to the level before it is mapped.
    return s.dbToY(v, true);
}
double toDb(const EqualizerScene &s, double v)
{
    return s.yToDb(v);
}

} // namespace

using EqualizerAxes = SceneTest;

TEST_F(EqualizerAxes, ConversionsOnA512By256Plot)
{
    EqualizerScene scene(1);
    // 1 kHz lands at 512 * ln(50) / ln(1200) = 282.50, and 36 dB over 256 px make 7.11 px per dB.
    // Frequencies and positions off the axis give 0, while levels off it are clamped to the edge.
    const AxisCase plain[] = {
        {"20 Hz", toX, 20, 0},        {"24 kHz", toX, 24000, 512}, {"50 Hz", toX, 50, 66.17},
        {"1 kHz", toX, 1000, 282.50}, {"19.9 Hz", toX, 19.9, 0},   {"24001 Hz", toX, 24001, 0},
        {"x 256", toHz, 256, 692.82}, {"x 512", toHz, 512, 24000}, {"x -1", toHz, -1, 0},
        {"x 513", toHz, 513, 0},      {"+9 dB", toY, 9, -128},     {"-27 dB", toY, -27, 128},
        {"0 dB", toY, 0, -64},        {"-3 dB", toY, -3, -42.67},  {"+10 dB", toY, 10, -128},
        {"-30 dB", toY, -30, 128},
    };
    for (const AxisCase &c : plain)
        EXPECT_NEAR(c.convert(scene, c.input), c.expected, 0.005) << c.name;

    scene.setGainDb(3);
    // A gain of 3 dB lifts 0 dB by 21.33 px to -85.33. Going back, the clamped edges 9 and -27
    // lose the gain and read 6 and -30.
    const AxisCase gained[] = {
        {"0 dB with gain", toYWithGain, 0, -85.33},
        {"0 dB without gain", toY, 0, -64},
        {"above the plot", toDb, -200, 6},
        {"below the plot", toDb, 200, -30},
    };
    for (const AxisCase &c : gained)
        EXPECT_NEAR(c.convert(scene, c.input), c.expected, 0.005) << c.name;
    EXPECT_EQ(scene.zeroLineY(), -85);
    EXPECT_DOUBLE_EQ(scene.gainDb(), 3.0);
}

TEST_F(EqualizerAxes, TinyPlotsConvertToZeroInsteadOfDividingByZero)
{
    EqualizerScene scene(1);
    // Margins take 45 px of the width and 40 of the height, which leaves a plot of 0 by 1.
    scene.resizeScene(QRectF(-40, -20, 45, 41));
    EXPECT_EQ(scene.plotWidth(), 0);
    EXPECT_EQ(scene.plotHeight(), 1);
    EXPECT_EQ(scene.frequencyToX(1000), 0.0);
    EXPECT_EQ(scene.xToFrequency(0), 0.0);
    EXPECT_EQ(scene.dbToY(0, true), 0.0);
    EXPECT_EQ(scene.yToDb(0), 0.0);
    // Building on such a plot draws a polygon of finite points.
    scene.onResize();
    scene.onUpdatePolygonPlot();
}

TEST_F(EqualizerAxes, SceneGeometryFollowsTheResize)
{
    EqualizerScene scene(1);
    EXPECT_EQ(scene.sceneRect(), QRectF(0, -128, 512, 256));
    EXPECT_EQ(scene.plotWidthHint(), 512);
    EXPECT_EQ(scene.plotHeightHint(), 256);

    const QRectF rect(-40, -148, 557, 297);
    scene.resizeScene(rect);
    EXPECT_EQ(scene.plotWidth(), 512);
    EXPECT_EQ(scene.plotHeight(), 257);
    EXPECT_EQ(scene.plotRect(), QRectF(0, -128, 512, 257));
    // The items rectangle spans twice the truncated half height.
    EXPECT_EQ(scene.itemsRect(), QRectF(-40, -148, 557, 296));
    EXPECT_EQ(scene.sceneRect(), rect);
}
