// Node counting for the settings maps, so that a round can keep what it found in a map by name
// (the element of each catalogue row) from one round to the next and still notice any change.
//
// CountingAllocator counts every element built or destroyed in any container that uses it, in one
// process-wide count: insertions, erasures, assignments of whole maps and clearing all move it.
// MapStamp records a map's size, first element and that count; while all three match, the map has
// the same elements at the same addresses, each under the name it had. Moving elements between
// maps as node handles (extract and insert) builds and destroys nothing and is not noticed; the
// settings maps are never used so.
#ifndef SPEED_COUNTED_NODES_H_
#define SPEED_COUNTED_NODES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace morla {

// Relaxed: a stamp is taken and checked by the thread that owns the map; other threads' maps only
// make the count move, which at worst makes a stamp look stale.
inline std::atomic<uint64_t> node_changes{0};

template <typename T>
struct CountingAllocator {
  using value_type = T;

  CountingAllocator() = default;
  template <typename U>
  CountingAllocator(const CountingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    node_changes.fetch_add(1, std::memory_order_relaxed);
  }
  template <typename U>
  void destroy(U* p) {
    p->~U();
    node_changes.fetch_add(1, std::memory_order_relaxed);
  }

  template <typename U>
  bool operator==(const CountingAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const CountingAllocator<U>&) const noexcept {
    return false;
  }
};

// A map's state when something was found in it: "unset" until the first Take.
class MapStamp {
 public:
  template <typename Map>
  bool Matches(const Map& map) const {
    return count_ == node_changes.load(std::memory_order_relaxed) && size_ == map.size() &&
           first_ == First(map);
  }
  template <typename Map>
  void Take(const Map& map) {
    count_ = node_changes.load(std::memory_order_relaxed);
    size_ = map.size();
    first_ = First(map);
  }

 private:
  template <typename Map>
  static const void* First(const Map& map) {
    return map.empty() ? nullptr : static_cast<const void*>(&*map.begin());
  }

  uint64_t count_ = UINT64_MAX;
  std::size_t size_ = 0;
  const void* first_ = nullptr;
};

}  // namespace morla

#endif  // SPEED_COUNTED_NODES_H_
