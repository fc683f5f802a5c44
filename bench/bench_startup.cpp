// Start-up of the whole program on a virtual X screen (Xvfb, 1920x1080x24),
// from process start to the first paint of the main window, each run with
// fresh home and XDG folders (a first start). Five repetitions; read the
// median. Each repetition also starts the probe's bare form, an empty
// QMainWindow under the same style sheets behind the same splash, so that the
// program's phases stand beside that floor measured under the same load.
// Counters, in ms, for the program and (bare_...) for the bare window:
//   static    process start to main: loading and static initialisation
//   services  main to the window's first child: application, names,
//             settings, options, fonts, resources, style sheets, model,
//             connection, master node
//   window    the window's first child to the splash: the window's form
//   splash    the splash shown to the main window shown: the fixed 250 ms
//             pause, within which the pages are built and wired
//   paint     main window shown to its first paint done (the splash closes
//             in this phase, once the window is exposed)
//   total     the sum: process start to the first full main window
// window_ratio is window over bare_window. The manual time is the program's
// total. The label carries the load average at the start.
#include "load_average.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Starts a program with the given extra environment; its standard output
// goes into a pipe whose read end is returned.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, int *output)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> envp, args;
    for (auto &s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto &s : argvCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    *output = pipeFds[0];
    return pid;
}

// Everything the program writes until it closes its output, or what came
// until the deadline; false when the deadline passed first.
bool readAll(int fd, std::chrono::steady_clock::time_point deadline, std::string *text)
{
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            close(fd);
            return true;
        }
        text->append(buffer, size_t(n));
    }
    close(fd);
    return false;
}

// One Xvfb for all runs; it reports its display number once it accepts
// connections.
class VirtualScreen
{
public:
    VirtualScreen()
    {
        int output = -1;
        m_pid = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {},
                      &output);
        std::string number;
        char c;
        while (read(output, &c, 1) == 1 && c != '\n')
            number += c;
        close(output);
        if (number.empty())
            throw std::runtime_error("Xvfb did not start");
        m_display = ":" + number;
    }
    ~VirtualScreen()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    const std::string &display() const { return m_display; }

private:
    pid_t m_pid = 0;
    std::string m_display;
};

// The phases of one run of the probe, in ms; empty when it did not reach its
// first paint.
std::map<std::string, double> probeRun(const VirtualScreen &screen, const std::vector<std::string> &argv)
{
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("tonvale-startup-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "home");
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    const std::vector<std::string> env = {
        "DISPLAY=" + screen.display(),
        "QT_QPA_PLATFORM=xcb",
        "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + root.string(),
    };

    int output = -1;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn(argv, env, &output);
    std::string text;
    if (!readAll(output, started + std::chrono::seconds(60), &text))
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream lines(text);
    std::filesystem::remove_all(root);

    std::map<std::string, long long> stamps;
    std::string name;
    long long value;
    while (lines >> name >> value)
        stamps[name] = value;
    if (stamps.size() != 5 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    const long long start = std::chrono::nanoseconds(started.time_since_epoch()).count();
    const auto ms = [](long long from, long long to) { return double(to - from) / 1e6; };
    return {
        {"static", ms(start, stamps["main"])},
        {"services", ms(stamps["main"], stamps["build"])},
        {"window", ms(stamps["build"], stamps["splash"])},
        {"splash", ms(stamps["splash"], stamps["window"])},
        {"paint", ms(stamps["window"], stamps["painted"])},
        {"total", ms(start, stamps["painted"])},
    };
}

void BM_StartUpToFirstPaint(benchmark::State &state)
{
    static VirtualScreen screen;
    state.SetLabel(loadAverage());
    for (auto _ : state) {
        const std::map<std::string, double> program = probeRun(screen, {TONVALE_STARTUP_PROBE});
        const std::map<std::string, double> bare = probeRun(screen, {TONVALE_STARTUP_PROBE, "--bare"});
        if (program.empty() || bare.empty()) {
            state.SkipWithError("the program did not reach its first paint");
            break;
        }
        for (const auto &[phase, value] : program) {
            state.counters[phase + "_ms"] = value;
            state.counters["bare_" + phase + "_ms"] = bare.at(phase);
        }
        state.counters["window_ratio"] = program.at("window") / bare.at("window");
        state.SetIterationTime(program.at("total") / 1e3);
    }
}

} // namespace

BENCHMARK(BM_StartUpToFirstPaint)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
