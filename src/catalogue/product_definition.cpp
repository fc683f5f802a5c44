/*
 * Resets runs of catalogue entries to their defaults, whose empty name or key makes each one read
 * as its list's end.
 */
#include "catalogue/product_definition.h"

#include <algorithm>

void StringView::fillEmpty(StringView *views, std::size_t count)
{
    std::fill_n(views, count, StringView());
}

void InputChannel::fillDefaults(InputChannel *entries, std::size_t count)
{
    // Zeroed memory would not do: the default masks are 127 and 511.
    std::fill_n(entries, count, InputChannel());
}

void InputGroup::fillDefaults(InputGroup *entries, std::size_t count)
{
    std::fill_n(entries, count, InputGroup());
}

void OutputChannel::fillDefaults(OutputChannel *entries, std::size_t count)
{
    std::fill_n(entries, count, OutputChannel());
}

void BusGroup::fillDefaults(BusGroup *entries, std::size_t count)
{
    std::fill_n(entries, count, BusGroup());
}

void ProductCapability::fillDefaults(ProductCapability *entries, std::size_t count)
{
    std::fill_n(entries, count, ProductCapability());
}

void VehicleDefinition::fillDefaults(VehicleDefinition *entries, std::size_t count)
{
    // Assigns, so the entries must already be constructed; count 0 writes nothing.
    std::fill_n(entries, count, VehicleDefinition());
}
