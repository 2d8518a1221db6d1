// Searching keys kept in order and spread about evenly over their range, as timestamps
// are: the entries of a time index chain page, the slots of a data page with the search
// aid (docs/time-index.md, "Lookups").
#pragma once

#include <algorithm>
#include <cstdint>

namespace vorn::timeindex {

// The first position in [0, n) whose key is not below t (n when there is none), for keys
// keyAt(0) <= keyAt(1) <= ... . guessLo and guessHi are what the caller believes of the
// keys' range (about keyAt(0) and at least keyAt(n - 1)); they only steer the probes.
// A few probes are placed by interpolation between the keys known at the range's edges,
// each followed by a look at its neighbour on the side of t (usually in the same cache
// line), which settles the answer when the guess was right; halving finishes. Wrong
// guesses cost probes, never the answer; keys out of order (a damaged page) give some
// position in [0, n] after at most about 2 log2(n) + 8 probes.
template <typename KeyAt>
uint32_t LowerBound(uint32_t n, uint64_t t, uint64_t guessLo, uint64_t guessHi, const KeyAt& keyAt) {
  uint32_t lo = 0, hi = n;  // keys before lo are below t, keys from hi on are not
  uint64_t kLo = guessLo, kHi = guessHi;  // about the keys at lo and at hi - 1
  for (int round = 0; round < 3 && lo < hi; round++) {
    uint32_t at = lo;
    if (t > kLo && kHi > kLo) {
      const double frac = std::min(1.0, static_cast<double>(t - kLo) / static_cast<double>(kHi - kLo));
      at = lo + static_cast<uint32_t>(frac * static_cast<double>(hi - 1 - lo));
    } else if (t > kLo) {
      at = hi - 1;
    }
    at = std::min(at, hi - 1);
    const uint64_t k = keyAt(at);
    if (k < t) {
      lo = at + 1;
      kLo = k;
      if (lo == hi) break;
      const uint64_t k2 = keyAt(lo);
      if (k2 >= t) return lo;
      lo++;
      kLo = k2;
    } else {
      hi = at;
      kHi = k;
      if (hi == lo) break;
      const uint64_t k2 = keyAt(hi - 1);
      if (k2 < t) return hi;
      hi--;
      kHi = k2;
    }
  }
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (keyAt(mid) < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The first position in [from, n) whose key is above t (n when there is none), for keys in
// order with keyAt(from - 1) < t when from > 0: galloping from `from`, so that the usual
// case (no key equal to t, or one) costs a probe or two.
template <typename KeyAt>
uint32_t UpperBoundFrom(uint32_t n, uint32_t from, uint64_t t, const KeyAt& keyAt) {
  uint32_t lo = from;  // keys before lo are at most t
  uint32_t step = 1;
  uint32_t hi = n;
  while (lo < n) {
    const uint32_t probe = lo + std::min(step - 1, n - 1 - lo);
    if (keyAt(probe) > t) {
      hi = probe;
      break;
    }
    lo = probe + 1;
    step = step < (1u << 30) ? step * 2 : step;
  }
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (keyAt(mid) <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace vorn::timeindex
