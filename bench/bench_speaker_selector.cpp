// The speaker selector's first show (its 18 labels build 54 grabbed pictures,
// then one refresh), one later refresh of a shown selector, and one channel
// map form refresh over 64 inputs with the layout it causes. GUI-thread time
// on the offscreen platform.

#include "connect_harness.h"
#include "editors/channel_map_form.h"
#include "gui_bench_support.h"
#include "load_average.h"
#include "model/dsp_model.h"
#include "scenes/speaker_selector.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QTest>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using vndsp::connect::AbstractVnpConnect;
using vndsp::model::DspModel;

namespace {

// The model and the harness of one benchmark; the harness goes first.
struct Session
{
    Session()
    {
        model = guibench::freshModel();
        harness = std::make_unique<ConnectHarness>();
        model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
        model->mapSpeaker(DspModel::LeftSubWoofer, 1, true);
        model->enableSpeaker(DspModel::FrontRightMidrange);
        model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    }
    ~Session()
    {
        harness.reset();
        delete DspModel::instance();
    }

    DspModel *model = nullptr;
    std::unique_ptr<ConnectHarness> harness;
};

void BM_SelectorFirstShow(benchmark::State &state)
{
    Session session;
    for (auto _ : state) {
        state.PauseTiming();
        auto selector = std::make_unique<SpeakerSelector>(2);
        state.ResumeTiming();
        selector->show();
        state.PauseTiming();
        (void)QTest::qWaitForWindowExposed(selector.get());
        selector.reset();
        state.ResumeTiming();
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_SelectorFirstShow)->Unit(benchmark::kMillisecond);

void BM_SelectorUpdateFromSettings(benchmark::State &state)
{
    Session session;
    SpeakerSelector selector(2);
    selector.show();
    (void)QTest::qWaitForWindowExposed(&selector);
    for (auto _ : state)
        selector.updateFromSettings();
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_SelectorUpdateFromSettings)->Unit(benchmark::kMicrosecond);

// The current speaker alternates between a tweeter that every input suits
// and a subwoofer that half of them suit, so each refresh relayouts the boxes.
void BM_ChannelMapRefresh64Inputs(benchmark::State &state)
{
    Session session;
    std::vector<ConnectHarness::Input> inputs;
    for (int i = 0; i < 64; ++i)
        inputs.push_back({"Input " + std::to_string(i + 1), i % 2 ? 127 : 7, 511});
    session.harness->setProduct(0x7E03, 0, {"FL", "SUB"}, inputs);
    session.harness->setHarnessState(AbstractVnpConnect::Connected);
    session.harness->setConnectedState(true);
    ChannelMapForm form;
    (void)QTest::qWaitForWindowExposed(&form);
    (void)QTest::qWaitFor([&form] { return form.findChildren<QCheckBox *>().size() > 64; }, 5000);
    bool sub = false;
    for (auto _ : state) {
        sub = !sub;
        session.model->setCurrentSpeakerType(sub ? DspModel::LeftSubWoofer : DspModel::FrontLeftTweeter);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_ChannelMapRefresh64Inputs)->Unit(benchmark::kMicrosecond);

} // namespace
