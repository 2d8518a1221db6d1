// SmallVec against std::vector across its spill to the heap, and reused after clear().
#include "common/small_vec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace vorn::util {
namespace {

TEST(SmallVecTest, HoldsWhatAVectorHoldsBeforeAndAfterSpillingAndAfterClear) {
  SmallVec<uint32_t, 3> v;
  for (int round = 0; round < 2; round++) {  // the second round reuses the vector after clear()
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 7; i++) {
      v.push_back(100 * round + i);
      want.push_back(100 * round + i);
      ASSERT_EQ(v.size(), want.size());
      EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.end()), want) << "after " << want.size() << " values";
      const std::span<const uint32_t> s = v;
      EXPECT_EQ(std::vector<uint32_t>(s.begin(), s.end()), want);
      EXPECT_EQ(v[want.size() - 1], want.back());
    }
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.begin(), v.end());
  }
}

}  // namespace
}  // namespace vorn::util
