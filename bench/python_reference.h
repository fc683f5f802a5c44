#pragma once

// A Python reference run beside a benchmark: the command's output is read
// line by line and its figures become the benchmark's counters.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>

// Runs `command` once per iteration and hands every output line to `take`,
// which returns whether the line carried a figure. The run is skipped with
// `failure` unless the command ends well with `expected` figures read.
inline void runPythonReference(benchmark::State &state, const std::string &command, int expected,
                               const char *failure, const std::function<bool(const char *line)> &take)
{
    for (auto _ : state) {
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot run /usr/bin/python3");
            return;
        }
        char line[256];
        int found = 0;
        while (std::fgets(line, sizeof line, pipe)) {
            if (take(line)) {
                ++found;
            }
        }
        if (pclose(pipe) != 0 || found != expected) {
            state.SkipWithError(failure);
        }
    }
}
