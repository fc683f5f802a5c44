#include "model/model_types.h"

#include <gtest/gtest.h>

// The frequency axis of the equalizer plots and the model's grid: both ends
// and the range between them, bit for bit.
TEST(StaticData, FrequencyAxisConstants)
{
    EXPECT_EQ(vndsp::model::LogMin, 1.3010299956639813);
    EXPECT_EQ(vndsp::model::LogMax, 4.380211241711606);
    EXPECT_EQ(vndsp::model::LogRange, 3.079181246047625);
}
