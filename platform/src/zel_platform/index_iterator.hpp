// A random-access iterator by element index over a sequence whose elements are not one array (a list split
// into pieces, or one that builds each element as it is read): each step looks the element up through the
// sequence's `operator[]`, so the iterator stays valid while the sequence's pieces move. A sequence that
// builds its elements reads them as `Reference` values; such an iterator is random access to the standard
// range concepts and an input iterator to the older algorithms.
#pragma once

#include <compare>
#include <cstddef>
#include <iterator>
#include <type_traits>

namespace zel_platform {

template <class Sequence, class T, class Reference = const T&>
class IndexIterator {
  static constexpr bool kInPlace = std::is_lvalue_reference_v<Reference>;

 public:
  using iterator_category =
      std::conditional_t<kInPlace, std::random_access_iterator_tag, std::input_iterator_tag>;
  using iterator_concept = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = std::conditional_t<kInPlace, std::add_pointer_t<Reference>, void>;
  using reference = Reference;

  IndexIterator() = default;
  IndexIterator(const Sequence* sequence, std::size_t index) noexcept : sequence_(sequence), index_(index) {}

  reference operator*() const { return (*sequence_)[index_]; }
  pointer operator->() const requires kInPlace { return &(*sequence_)[index_]; }
  reference operator[](difference_type n) const {
    return (*sequence_)[static_cast<std::size_t>(static_cast<difference_type>(index_) + n)];
  }
  IndexIterator& operator++() noexcept {
    ++index_;
    return *this;
  }
  IndexIterator operator++(int) noexcept { return IndexIterator(sequence_, index_++); }
  IndexIterator& operator--() noexcept {
    --index_;
    return *this;
  }
  IndexIterator operator--(int) noexcept { return IndexIterator(sequence_, index_--); }
  IndexIterator& operator+=(difference_type n) noexcept {
    index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
    return *this;
  }
  IndexIterator& operator-=(difference_type n) noexcept { return *this += -n; }
  friend IndexIterator operator+(IndexIterator it, difference_type n) noexcept { return it += n; }
  friend IndexIterator operator+(difference_type n, IndexIterator it) noexcept { return it += n; }
  friend IndexIterator operator-(IndexIterator it, difference_type n) noexcept { return it -= n; }
  friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) noexcept {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) noexcept {
    return a.index_ == b.index_;
  }
  friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) noexcept {
    return a.index_ <=> b.index_;
  }
  [[nodiscard]] std::size_t index() const noexcept { return index_; }

 private:
  const Sequence* sequence_ = nullptr;
  std::size_t index_ = 0;
};

}  // namespace zel_platform
