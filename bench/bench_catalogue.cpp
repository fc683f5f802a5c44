// How long a build of the whole product table takes (it runs once, before
// main, on every start of the program).

#include "catalogue/catalogue_storage.h"
#include "catalogue/product_catalogue.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

static void BM_BuildProductTable(benchmark::State &state)
{
    auto records = std::make_unique<std::array<ProductDefinition, kProductTableSize>>();
    for (auto _ : state) {
        CatalogueStorage storage;
        buildProductTable(*records, storage);
        benchmark::DoNotOptimize(records->data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildProductTable);
