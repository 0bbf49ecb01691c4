#include <gtest/gtest.h>
#include "engine/runtime/runtime.h"
namespace varaved {
TEST(Random, FirstDrawOfUnseededThreadIs41) { EXPECT_EQ(random_draw(), 41u); }
}
