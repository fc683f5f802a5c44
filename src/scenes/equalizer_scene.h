#pragma once

#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "model/model_types.h"
#include "scenes/abstract_scene.h"

#include <optional>

class EqualizerBinsPlot;
class EqualizerFilterPlot;
class EqualizerScenePrivate;
class EqualizerWatermarkBinsPlot;

namespace vndsp::model {
class AbstractPointModel;
class EqualizerPointListModel;
} // namespace vndsp::model

// The scene of the EQ editor: one equalizer curve on a logarithmic frequency
// axis from 20 Hz to 24 kHz and a level axis from -27 dB to +9 dB, shifted by
// the curve's gain offset. Mode 0 edits the master EQ of the current profile,
// any other mode the current speaker's EQ. Its items exist once the scene has
// been built (connectModel or onResize).
class EqualizerScene : public AbstractCurveScene
{
    Q_OBJECT

public:
    // What a loader indicator would wait for; the scene shows none.
    enum LoaderType : int { BinsLoader = 0, FilterLoader = 1, WatermarkLoader = 2 };
    Q_ENUM(LoaderType)

    explicit EqualizerScene(int mode, QObject *parent = nullptr);

    // Builds the items and follows the model and the connection; once.
    void connectModel();
    ~EqualizerScene() override;

    int mode() const;

    void setActive(bool active) override;
    int plotWidthHint() const override;
    int plotHeightHint() const override;
    int leftMargin() const override;
    int rightMargin() const override;
    int topMargin() const override;
    int bottomMargin() const override;
    void buildItems() override;
    void addGrid(QGraphicsItem *overlay) override;
    AbstractCurveScenePoint *addPoint(const QPointF &scenePos) override;
    void addDbLabel(double dB) override;
    void addFrequencyLabel(double hz) override;

    // The axes. A frequency outside 20 Hz .. 24 kHz, or an x outside the
    // plot, maps to 0. Levels are clamped to the axis; with applyGain the
    // scene's gain (or the explicit one) is added first. yToDb takes the
    // scene's gain off again.
    double frequencyToX(double hz) const;
    double xToFrequency(double x) const;
    double dbToY(double dB, bool applyGain, double explicitGain = 0.0, bool useExplicitGain = false) const;
    double yToDb(double y) const;

    // The level axis of the plot, before the gain.
    static constexpr double TopLevelDb = 9.0;
    static constexpr double BottomLevelDb = -27.0;

    // What an edit may store as a point's magnitude: the level box's range
    // against any gain the handle can set. Magnitudes the device already
    // holds outside it stay until edited.
    static constexpr double MinEditedMagnitudeDb = -33.0;
    static constexpr double MaxEditedMagnitudeDb = 39.0;
    static bool isEditableMagnitude(double magnitude);
    // The magnitude a click or drag at this one stores: held to those that
    // an edit may store and whose level (with the gain) lies on the plot, so
    // the point is drawn where the device plays it. Empty when no level on
    // the plot is playable at the current gain (below about -66 dB, the
    // device's floor among them): such an edit stores nothing.
    std::optional<double> plottedMagnitude(double magnitude) const;
    bool hasPlayableLevels() const;
    // The magnitude a click at this one adds a point with: the same, when
    // the channel can play it at its gain on the plot; else empty, and the
    // plot says which levels it can take (a point is never placed away
    // from the pointer).
    std::optional<double> clickedMagnitude(double magnitude);

    // The curve's gain offset in dB and the y of 0 dB under it.
    void setGainDb(double dB);
    double gainDb() const;
    int zeroLineY() const;
    void setShowWatermark(bool on);

    // The edits of the curve are refused (the product has a crossover but
    // no channel EQ).
    bool isLocked() const;
    EqualizerFilterPlot *filterPlot() const;
    EqualizerBinsPlot *binsPlot() const;
    EqualizerWatermarkBinsPlot *watermarkPlot() const;
    vndsp::model::SpeakerModel *followedSpeaker() const;
    vndsp::model::MasterModel *followedMaster() const;

public slots:
    void onUpdatePolygonPlot();
    void onUpdateFilterPlot(vndsp::model::EqualizerBins filterbins);
    void onUpdateBinsPlot(vndsp::model::EqualizerBins bins);
    void onDirectPassThroughChanged(bool directPassThrough);
    void showLoader(EqualizerScene::LoaderType type, bool bEnable);
    void onSpeakerEnabled(vndsp::model::DspModel::SpeakerType type);
    void onSpeakerChanged();
    void onMasterChanged();
    void onConnected(bool connected);
    void onStateChanged(vndsp::connect::FtdiConnect::State state);
    void onPointAdded(vndsp::model::AbstractPointModel *p);
    void setActivePointFrequency(double value);
    void setActivePointMagnitude(double value);
    void deleteActivePoint() override;
    void deleteAllPoints() override;
    void onResize() override;

private slots:
    // A list replaced as a whole (an equalizer copy) announces only this.
    void onPointsLoaded();

private:
    void rebuildPoints();
    // Draws the followed speaker's crossover from what the model holds, or
    // hides it where there is none.
    void showFilterPlot();
    // Connects (uniquely) or disconnects the signals of a followed list.
    void followList(vndsp::model::EqualizerPointListModel *list, bool follow);
    void updateWatermark();
    // Shows, in words, that no level on the plot can be played at the
    // gain, or hides that note.
    void updateReachNote();
    EqualizerScenePrivate *d() const;
    void storeGain(double gain);
};
