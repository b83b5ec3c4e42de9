// Buffer<T>: the storage of the large arrays of plain values: the datasets' values (token
// vectors, centroids, document codes), the graph's neighbour lists and the inverted lists.
//
// Usually it owns its elements, like a std::vector whose growth default-initialises:
// buffer.resize(n) or Buffer<T>(n) leaves new elements of a trivial T unset instead of zeroing
// them. Every producer writes the whole array (a file read, an encoding, a copy) right after
// sizing it, so the zeroing pass of std::vector is pure cost: loading an index of a few hundred
// megabytes spent a third of its time in it. Callers that need zeros ask for them:
// Buffer<T>(n, T{}) or resize(n, T{}).
//
// It may instead borrow read-only memory that an owner keeps alive (an index file mapped into
// memory): Buffer<T>::borrowed(values, owner). Copies of a borrowing buffer borrow the same
// memory and share the owner, so the memory lives as long as any buffer that reads it. Reading
// through a const buffer never copies; anything that could write (a non-const data(), begin(),
// operator[], resize, ...) first copies the elements into memory of its own, so a borrowed
// array is never written. Generic code picks the non-const accessors of a non-const buffer
// (std::span's constructor, std::ranges::data): read a buffer that may borrow through
// std::as_const, or it is copied.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvanel {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>, "a Buffer holds plain values");
  using Storage = std::vector<T, DefaultInitAllocator<T>>;

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  Buffer() = default;
  explicit Buffer(size_t n) : owned_(n) { sync(); }
  Buffer(size_t n, const T& value) : owned_(n, value) { sync(); }
  template <std::input_iterator It>
  Buffer(It first, It last) : owned_(first, last) {
    sync();
  }
  Buffer(std::initializer_list<T> values) : owned_(values) { sync(); }

  // A view of `values`, which must stay unchanged while `owner` lives.
  static Buffer borrowed(std::span<const T> values, std::shared_ptr<const void> owner) {
    Buffer buffer;
    buffer.owner_ = std::move(owner);
    buffer.data_ = values.data();
    buffer.size_ = values.size();
    return buffer;
  }

  Buffer(const Buffer& other) : owned_(other.owned_), owner_(other.owner_) {
    if (owner_) {
      data_ = other.data_;
      size_ = other.size_;
    } else {
      sync();
    }
  }
  Buffer(Buffer&& other) noexcept
      : owned_(std::move(other.owned_)),
        owner_(std::move(other.owner_)),
        data_(other.data_),
        size_(other.size_) {
    if (!owner_) sync();
    other.owned_.clear();
    other.sync();
  }
  Buffer& operator=(const Buffer& other) {
    if (this != &other) *this = Buffer(other);
    return *this;
  }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      owned_ = std::move(other.owned_);
      owner_ = std::move(other.owner_);
      data_ = other.data_;
      size_ = other.size_;
      if (!owner_) sync();
      other.owned_.clear();
      other.sync();
    }
    return *this;
  }

  // True while the elements are borrowed rather than owned.
  bool is_borrowed() const { return owner_ != nullptr; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Owned capacity; a borrowed array has exactly its size.
  size_t capacity() const { return owner_ ? size_ : owned_.capacity(); }

  const T* data() const { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  operator std::span<const T>() const { return {data_, size_}; }

  T* data() { return own().data(); }
  T* begin() { return own().data(); }
  T* end() { return own().data() + size_; }
  T& operator[](size_t i) { return own()[i]; }
  T& front() { return own().front(); }
  T& back() { return own().back(); }

  void reserve(size_t n) {
    mutate([&](Storage& s) { s.reserve(n); });
  }
  void resize(size_t n) {
    mutate([&](Storage& s) { s.resize(n); });
  }
  void resize(size_t n, const T& value) {
    mutate([&](Storage& s) { s.resize(n, value); });
  }
  void clear() {
    owner_.reset();
    owned_.clear();
    sync();
  }
  void push_back(const T& value) {
    mutate([&](Storage& s) { s.push_back(value); });
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    mutate([&](Storage& s) { s.emplace_back(std::forward<Args>(args)...); });
    return owned_.back();
  }
  void pop_back() {
    mutate([&](Storage& s) { s.pop_back(); });
  }
  template <std::input_iterator It>
  void assign(It first, It last) {
    owner_.reset();
    owned_.assign(first, last);
    sync();
  }
  void assign(size_t n, const T& value) {
    owner_.reset();
    owned_.assign(n, value);
    sync();
  }
  template <std::input_iterator It>
  T* insert(const T* at, It first, It last) {
    const size_t position = size_t(at - data_);
    T* inserted = nullptr;
    mutate([&](Storage& s) { inserted = &*s.insert(s.begin() + position, first, last); });
    return inserted;
  }
  void shrink_to_fit() {
    mutate([](Storage& s) { s.shrink_to_fit(); });
  }

  friend bool operator==(const Buffer& a, const Buffer& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Owned storage holding the current elements.
  Storage& own() {
    if (owner_) {
      Storage copy(data_, data_ + size_);
      owned_ = std::move(copy);
      owner_.reset();
      sync();
    }
    return owned_;
  }
  template <class Change>
  void mutate(Change&& change) {
    change(own());
    sync();
  }
  void sync() {
    data_ = owned_.data();
    size_ = owned_.size();
  }

  Storage owned_;
  std::shared_ptr<const void> owner_;  // set while the elements are borrowed
  const T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace orvanel
