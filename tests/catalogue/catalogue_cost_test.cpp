// What the product table costs: the heap a build takes plus the records
// themselves. Global allocation is replaced in this test program so that a
// second build of the table can be measured.

#include "catalogue/catalogue_storage.h"
#include "catalogue/product_catalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

// Replaced global operators new pass each request to count(), which adds to two shared counters
// while this flag is set. measure() clears the counters, raises the flag around a piece of work
// and returns the totals. They are sums of requested bytes, not a peak, because the delete
// operators subtract nothing. One test proves that the counting works; the other builds the
// product table a second time, measures it and compares it with ProductCatalogue.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_bytes{0};

// Runs inside operator new, so it must not allocate itself or it would recurse. Relaxed ordering
// is enough because the atomics protect no other data.
void count(std::size_t size)
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(size, std::memory_order_relaxed);
    }
}

struct Measurement
{
    std::size_t allocations;
    std::size_t bytes;
};

// The counters are cleared before the flag goes up, and the result is built after it goes down.
// Calls must not be nested: an inner one would clear the outer one's counts and stop its counting.
template <typename F> Measurement measure(F &&work)
{
    g_allocations = 0;
    g_bytes = 0;
    g_counting = true;
    work();
    g_counting = false;
    return {g_allocations.load(), g_bytes.load()};
}

} // namespace

void *operator new(std::size_t size)
{
    count(size);
    // malloc(0) may return null, which would be taken for exhausted memory, while operator new
    // must return a usable pointer even for size 0.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *operator new(std::size_t size, std::align_val_t alignment)
{
    count(size);
    const std::size_t a = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
    // requires: 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128. The counter has
    // already taken the 100 that were asked for.
    if (void *p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

// Blocks from malloc and from aligned_alloc are both released with free, so the four forms of
// delete share one body and can ignore size and alignment.
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

TEST(CatalogueCost, CounterSeesHeapAllocations)
{
    // Kept beyond the measurement, so the compiler cannot leave the allocations out.
    static std::vector<std::unique_ptr<std::vector<int>>> kept;
    const Measurement m = measure([] { kept.push_back(std::make_unique<std::vector<int>>(1000)); });
    // The vector object and its buffer make two allocations, and 1000 four-byte ints make 4000
    // bytes. Both are lower bounds because the growth of the outer vector is counted as well.
    EXPECT_GE(m.allocations, 2u);
    EXPECT_GE(m.bytes, 4000u);
}

TEST(CatalogueCost, WholeTableTakesWellUnderOneMebibyte)
{
    using Table = std::array<ProductDefinition, kProductTableSize>;
    // The records are allocated before the measurement, so their size is not among the counted
    // bytes and is added once, as sizeof(Table), to the total.
    auto records = std::make_unique<Table>();
    CatalogueStorage storage;
    const Measurement m = measure([&] { buildProductTable(*records, storage); });

    const std::size_t total = m.bytes + sizeof(Table);
    RecordProperty("heap_allocations", static_cast<int>(m.allocations));
    RecordProperty("heap_bytes", static_cast<int>(m.bytes));
    RecordProperty("table_bytes", static_cast<int>(sizeof(Table)));
    std::printf("product table: %zu heap allocations, %zu heap bytes + %zu bytes of records = %zu bytes\n",
                m.allocations, m.bytes, sizeof(Table), total);
    EXPECT_GT(m.allocations, 0u) << "the lists' entries live on the heap";
    EXPECT_LE(m.allocations, 8u) << "entries are placed in a few blocks, not one allocation per list";
    EXPECT_LT(total, 1024u * 1024u);
    // Ties the measured size to the catalogue the program really uses.
    EXPECT_EQ(sizeof(ProductCatalogue[0]) * ProductCatalogue.size(), sizeof(Table));

    // The second build is the same table, in storage of its own.
    for (std::size_t i = 0; i < kProductTableSize; ++i) {
        const ProductDefinition &a = (*records)[i];
        const ProductDefinition &b = ProductCatalogue[i];
        EXPECT_EQ(a.name, b.name) << i;
        EXPECT_EQ(a.imagePath, b.imagePath) << i;
        EXPECT_EQ(a.productId, b.productId) << i;
        EXPECT_EQ(a.capabilities[0].flags, b.capabilities[0].flags) << i;
        EXPECT_EQ(a.inputs.index(), b.inputs.index()) << i;
        EXPECT_EQ(a.outputs.size(), b.outputs.size()) << i;
        // An empty list answers an index with a default entry and not one of its own, so only
        // lists with entries can show that the two builds share no storage.
        if (!a.outputs.empty()) {
            EXPECT_NE(&a.outputs[0], &b.outputs[0]) << i;
        }
    }
}
