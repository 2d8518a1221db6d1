// A vector of a few values, kept in place up to N: the positions and page ids a search
// gathers per call (usually one or two) without a trip to the heap. Past N every value
// moves to the heap and stays there until clear().
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace vorn::util {

template <typename T, size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>, "values are copied in place as they are");

 public:
  void push_back(const T& v) {
    if (heap_.empty()) {
      if (n_ < N) {
        inPlace_[n_++] = v;
        return;
      }
      heap_.assign(inPlace_.begin(), inPlace_.end());
    }
    heap_.push_back(v);
  }
  void clear() {
    n_ = 0;
    heap_.clear();
  }
  size_t size() const { return heap_.empty() ? n_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  const T* data() const { return heap_.empty() ? inPlace_.data() : heap_.data(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](size_t i) const { return data()[i]; }
  operator std::span<const T>() const { return {data(), size()}; }

 private:
  std::array<T, N> inPlace_{};
  size_t n_ = 0;          // values in place, while the heap holds none
  std::vector<T> heap_;  // every value, once there were more than N
};

}  // namespace vorn::util
