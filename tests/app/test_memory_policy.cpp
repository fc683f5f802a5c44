#include "app/application.h"
#include "model/dsp_model.h"
#include "platform/sanitizers.h"

#include <QImage>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace {

constexpr double MiB = 1024.0 * 1024.0;

double residentMiB()
{
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / MiB;
}

// Rendered pages of a few megabytes, each drawn and let go five times: each
// must have been resident, and gone again once freed. Returns false after
// saying which was not.
bool freedImagesGoBack()
{
    for (const int rows : {512, 640, 768}) {
        for (int round = 0; round < 5; ++round) {
            const double before = residentMiB();
            double held = 0;
            {
                QImage page(1024, rows, QImage::Format_ARGB32_Premultiplied);
                page.fill(Qt::darkCyan);
                held = residentMiB() - before;
            }
            const double left = residentMiB() - before;
            const double size = 1024.0 * rows * 4 / MiB;
            if (held < size - 0.5 || left > 1.0) {
                std::fprintf(stderr, "a %.1f MiB page, round %d: %.1f MiB resident held, %.1f MiB after it\n",
                             size, round + 1, held, left);
                return false;
            }
        }
    }
    return true;
}

// Six threads at once, each holding 12 MiB in blocks of a few sizes, then
// freeing them: the process must end within 5 MB of where it started.
bool threadsLeaveNothingBehind()
{
    constexpr int Threads = 6;
    constexpr size_t PerThread = size_t{12} << 20;
    const double start = residentMiB();
    std::latch allHeld(Threads + 1);
    std::latch release(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            std::vector<void *> blocks;
            size_t used = 0;
            for (int k = 0; used < PerThread; ++k) {
                const size_t size = std::min(PerThread - used, (k % 3 == 2)   ? size_t{1536} << 10
                                                               : (k % 3 == 1) ? size_t{64} << 10
                                                                              : size_t{4} << 10);
                void *block = std::malloc(size);
                if (!block)
                    break;
                std::memset(block, 0x5a, size);
                blocks.push_back(block);
                used += size;
            }
            allHeld.count_down();
            release.wait();
            for (void *block : blocks)
                std::free(block);
        });
    }
    allHeld.arrive_and_wait();
    const double held = residentMiB() - start;
    release.count_down();
    for (std::thread &thread : threads)
        thread.join();
    const double left = residentMiB() - start;
    if (held < Threads * 12 * 0.9 || left * MiB > 5e6) {
        std::fprintf(stderr, "six threads of 12 MiB: %.1f MiB resident held, %.1f MiB after them\n", held,
                     left);
        return false;
    }
    return true;
}

} // namespace

// The program's start-up decides how freed memory goes back to the system,
// and making the tune's model leaves that as it was: rendered pages freed
// after a page change, and memory that worker threads used and freed, are
// not kept resident. In a process of its own, started as the program is.
TEST(MemoryPolicy, FreedMemoryGoesBackOnceTheModelIsMade)
{
    if (vn::platform::AddressSanitizer || vn::platform::ThreadSanitizer)
        GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory its own way";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vn::app::setupApplication();
            if (!vndsp::model::DspModel::instance())
                std::_Exit(2);
            const bool images = freedImagesGoBack();
            const bool threads = threadsLeaveNothingBehind();
            std::_Exit(images && threads ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
