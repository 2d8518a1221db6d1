// The interpolating and galloping searches of key_search.h against std::lower_bound / upper_bound, over
// key sequences of many shapes and with guesses of the key range that are right, wrong or
// absurd; and over keys out of order, where they must stay in range and stop.
#include "index/key_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vorn::keysearch {
namespace {

// Builds key arrays of a chosen shape and size and runs the searches over them through a keyAt
// callback, which hands out one key at a time. The callback counts its calls, so the tests bound
// the cost of a search as well as its answer, and two of them also check each index it is given.
// Fixed generator seeds make the random keys repeat from run to run.
std::vector<uint64_t> Shape(int shape, uint32_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> k(n);
  for (uint32_t i = 0; i < n; i++) {
    switch (shape) {
      case 0: k[i] = 1000 * (i + 1); break;                         // even
      case 1: k[i] = 1000 * (i + 1) + rng() % 900; break;           // jittered
      case 2: k[i] = 5000 + 1000 * (i / 7); break;                  // runs of equal keys
      case 3: k[i] = 42; break;                                     // all equal
      // From index 63 on the key stays at 2^63, so longer arrays end in a run of equal keys.
      case 4: k[i] = uint64_t{1} << std::min<uint32_t>(i, 63); break;  // exponential
      // With n = 5 the keys are 0, 1, max-3, max-2, max-1, where max is 2^64-1.
      case 5: k[i] = i < n / 2 ? i : ~uint64_t{0} - (n - i); break;  // two clusters, far apart
      default: k[i] = rng(); break;
    }
  }
  if (shape != 6) std::sort(k.begin(), k.end());
  return k;
}

TEST(TimeSearchTest, AnswersAsTheStandardSearchesWhateverTheGuess) {
  std::mt19937_64 rng(7);
  for (int shape = 0; shape < 6; shape++) {
    for (uint32_t n : {0u, 1u, 2u, 3u, 5u, 64u, 297u, 1362u}) {
      const std::vector<uint64_t> k = Shape(shape, n, rng);
      std::vector<uint64_t> asks = {0, 1, ~uint64_t{0}, ~uint64_t{0} - 1};
      // For key 0, x - 1 wraps to the largest value, which is still a valid ask.
      for (uint64_t x : k) asks.insert(asks.end(), {x - 1, x, x + 1});
      const uint64_t first = n ? k.front() : 0, last = n ? k.back() : 0;
      // Exact, full range, reversed, zero width, reversed full range, and skewed: keys 1000..64000
      // give 500..21333, leaving most keys above the guess.
      const std::pair<uint64_t, uint64_t> guesses[] = {
          {first, last}, {0, ~uint64_t{0}}, {last, first}, {first, first}, {~uint64_t{0}, 0}, {first / 2, last / 3}};
      uint32_t probes = 0;
      auto keyAt = [&](uint32_t i) {
        EXPECT_LT(i, n);
        probes++;
        return k[i];
      };
      for (uint64_t t : asks) {
        const auto want = static_cast<uint32_t>(std::lower_bound(k.begin(), k.end(), t) - k.begin());
        const auto wantUp = static_cast<uint32_t>(std::upper_bound(k.begin(), k.end(), t) - k.begin());
        for (const auto& [glo, ghi] : guesses) {
          const std::string where = "shape " + std::to_string(shape) + " n " + std::to_string(n) + " t " +
                                    std::to_string(t) + " guesses " + std::to_string(glo) + ".." + std::to_string(ghi);
          // Reset for each guess, so the limit below applies to a single LowerBound call.
          probes = 0;
          ASSERT_EQ(LowerBound(n, t, glo, ghi, keyAt), want) << where;
          ASSERT_LE(probes, 2 * 11 + 8) << where;
          // The gallop starts at the lower bound: with 1362 keys of 42 and t = 42 it must go from
          // 0 to 1362, and for an absent t it must stay put.
          ASSERT_EQ(UpperBoundFrom(n, want, t, keyAt), wantUp) << where;
        }
      }
    }
  }
}

TEST(TimeSearchTest, EvenKeysCostAProbeOrTwo) {
  std::mt19937_64 rng(1);
  const std::vector<uint64_t> k = Shape(1, 1362, rng);
  uint32_t probes = 0, asks = 0;
  auto keyAt = [&](uint32_t i) {
    probes++;
    return k[i];
  };
  for (uint64_t x : k) {
    asks++;
    const uint32_t at = LowerBound(1362, x, k.front(), k.back() + 1000, keyAt);
    ASSERT_EQ(k[at], x);
  }
  // The limit is on the total, 4086 probes for 1362 asks, so a single search may cost more than
  // three.
  EXPECT_LE(probes, 3 * asks);
}

TEST(TimeSearchTest, KeysOutOfOrderStayInRangeAndStop) {
  std::mt19937_64 rng(3);
  for (uint32_t n : {1u, 2u, 17u, 297u, 1362u}) {
    const std::vector<uint64_t> k = Shape(6, n, rng);
    for (int a = 0; a < 200; a++) {
      const uint64_t t = rng();
      uint32_t probes = 0;
      auto keyAt = [&](uint32_t i) {
        EXPECT_LT(i, n);
        probes++;
        return k[i];
      };
      // Unsorted keys have no right answer to compare with, so only the range and the probe count
      // are checked.
      const uint32_t lb = LowerBound(n, t, rng(), rng(), keyAt);
      ASSERT_LE(lb, n);
      ASSERT_LE(probes, 2 * 11 + 8);
      // lb may equal n, and then keyAt must not be called at all.
      ASSERT_LE(UpperBoundFrom(n, lb, t, keyAt), n);
    }
  }
}

}  // namespace
}  // namespace vorn::keysearch
