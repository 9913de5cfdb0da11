#include "lib/pg/lru_cache.h"

#include <gtest/gtest.h>

namespace veltrane::pg {
namespace {

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
  LruCache<int> cache(2);
  EXPECT_EQ(cache.Put("a", 1), std::nullopt);
  EXPECT_EQ(cache.Put("b", 2), std::nullopt);
  ASSERT_NE(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Put("c", 3), 2);
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_EQ(*cache.Get("a"), 1);
  EXPECT_EQ(cache.Put("a", 10), std::nullopt);
  EXPECT_EQ(*cache.Get("a"), 10);
  EXPECT_EQ(cache.Remove("c"), 3);
  EXPECT_EQ(cache.Remove("c"), std::nullopt);
  EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
}  // namespace veltrane::pg
