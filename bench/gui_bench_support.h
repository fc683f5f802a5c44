#pragma once

// What the benchmarks of the tuning GUI share: the application object on the
// offscreen platform, the wait for the curve generator and the statistics of
// per-step times.

#include "model/dsp_model.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace guibench {

using Clock = std::chrono::steady_clock;

inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "tonvale-bench";
    static char *argv[] = {name, nullptr};
    if (!qApp) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
    }
}

// A fresh tune at settings version 212, in place of any earlier one.
inline vndsp::model::DspModel *freshModel()
{
    ensureApplication();
    delete vndsp::model::DspModel::instance();
    vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
    model->setVersion(212);
    return model;
}

inline double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds until the generator has nothing left to compute, delivering
// its results meanwhile.
inline double waitIdle(vndsp::model::DspModel *model)
{
    const Clock::time_point start = Clock::now();
    while (!model->waitGeneratorIdle(std::chrono::steady_clock::now())) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return msSince(start);
}

inline double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * (values.size() - 1) + 0.5))];
}

} // namespace guibench
