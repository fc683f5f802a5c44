#pragma once

#include "catalogue/product_definition.h"

#include <cstddef>
#include <span>

class CatalogueStorage;

inline constexpr std::size_t kProductCount = 78;
inline constexpr std::size_t kProductTableSize = kProductCount + 1; // the products and the terminator

// Every product model the program knows, in table order, then the terminator:
// a record with an empty name, product id 0 and no vehicles. Readers walk it
// from the first record up to the first empty name. Built by a file-scope
// initialiser before main runs and constant afterwards; records and their
// lists keep their addresses until the program ends. Product ids need not be
// unique: whoever maps ids to records lets the later record win.
extern const std::span<const ProductDefinition, kProductTableSize> ProductCatalogue;

// Fills `records` (all in their default state) with the product rows and the
// terminator. The entries of their lists are placed in `storage`, which must
// outlive the records. The program's own table is built this way once; a
// second build serves to measure what the table costs.
void buildProductTable(std::span<ProductDefinition, kProductTableSize> records, CatalogueStorage &storage);
