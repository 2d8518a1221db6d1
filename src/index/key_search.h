// Searching keys kept in order within a page: by interpolation, for keys spread about
// evenly over their range (timestamps; hashes and codes in no order), and by galloping,
// for the few positions after a known one. The entries of a time index chain page, the
// slots of a data page with the search aid (docs/time-index.md, "Lookups"), the entries of
// a composite chain page (docs/composite-index.md).
#pragma once

#include <algorithm>
#include <cstdint>

namespace vorn::keysearch {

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

// The first position in [from, n) at which pred is false (n when there is none), for a
// pred true on some first positions from `from` and false from there on: galloping from
// `from`, so that the usual case (the answer at or next to `from`) costs a probe or two,
// then halving the last step.
template <typename Pred>
uint32_t GallopFrom(uint32_t n, uint32_t from, const Pred& pred) {
  uint32_t lo = from;  // pred holds before lo
  uint32_t step = 1;
  uint32_t hi = n;
  while (lo < n) {
    const uint32_t probe = lo + std::min(step - 1, n - 1 - lo);
    if (!pred(probe)) {
      hi = probe;
      break;
    }
    lo = probe + 1;
    step = step < (1u << 30) ? step * 2 : step;
  }
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The first position in [from, n) whose key is above t (n when there is none), for keys in
// order with keyAt(from - 1) < t when from > 0.
template <typename KeyAt>
uint32_t UpperBoundFrom(uint32_t n, uint32_t from, uint64_t t, const KeyAt& keyAt) {
  return GallopFrom(n, from, [&](uint32_t i) { return keyAt(i) <= t; });
}

}  // namespace vorn::keysearch
