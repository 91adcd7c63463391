// Abseil's flat hash tables record a larger capacity before they allocate it, so a table whose growth
// runs out of memory can be neither used nor destroyed: its destructor walks arrays it does not have
// and frees one it never allocated. The tables here grow before an insert needs it, into a table of
// their own that is dropped unfinished when its allocation fails; it owns nothing by then, so an
// allocation failure leaves the table whole and surfaces as std::bad_alloc.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace dazevizer {

namespace detail {

// Storage for a table that is destroyed only once its growth has succeeded.
template <class Table>
class UnfinishedTable {
 public:
  UnfinishedTable() : table_() {}
  UnfinishedTable(const UnfinishedTable&) = delete;
  UnfinishedTable& operator=(const UnfinishedTable&) = delete;
  ~UnfinishedTable() {
    if (finished_) table_.~Table();
  }

  // Gives the empty table `capacity` slots; on std::bad_alloc the table stays unfinished.
  Table& grown_to(std::size_t capacity) {
    table_.rehash(capacity);
    finished_ = true;
    return table_;
  }

 private:
  union {
    Table table_;
  };
  bool finished_ = false;
};

// Whether a table of `capacity` slots takes `wanted` elements without growing inside an insert. After
// an erase it may hold tombstones, which abseil clears in place only in a table wider than one group
// and under 25/32 full; otherwise its insert grows the table.
inline bool has_room(std::size_t capacity, std::size_t wanted, bool erased) {
  namespace internal = absl::container_internal;
  if (capacity == 0) return false;
  if (!erased) return wanted <= internal::CapacityToGrowth(capacity);
  return capacity > internal::Group::kWidth && wanted * 32 <= capacity * 25;
}

// Whether an element of the table moves into another without throwing: a map's key is copied then
// (it is const in its slot), which a key like std::string may fail to do.
template <class Table>
inline constexpr bool moves_without_throwing =
    std::is_nothrow_constructible_v<typename Table::value_type, decltype(std::move(*std::declval<Table&>().begin()))>;

// Moves the elements of `table` into a table of `capacity` slots, which holds them, and puts it in
// its place. Throws std::bad_alloc, `table` left as it was, when that table cannot be allocated.
template <class Table>
void move_into_capacity(Table& table, std::size_t capacity) {
  UnfinishedTable<Table> spare;
  Table& grown = spare.grown_to(capacity);
  // The room is there, so inserting allocates nothing.
  if constexpr (moves_without_throwing<Table>) {
    for (auto& element : table) grown.emplace(std::move(element));  // the old table keeps the husks
  } else {
    for (auto it = table.begin(); it != table.end();) {
      auto next = std::next(it);
      grown.insert(table.extract(it));  // moves the slot: a key whose copy may throw is never copied
      it = next;
    }
  }
  table.swap(grown);
}

}  // namespace detail

// Makes room in `table` for `more` inserts beyond its size, growing its capacity as its own inserts
// would (to 2 * capacity + 1, or further); `erased` says whether an element was erased since the table
// last grew. Throws std::bad_alloc, `table` left as it was, when the larger table cannot be allocated.
template <class Table>
void make_room_for(Table& table, std::size_t more, bool erased = false) {
  const std::size_t wanted = table.size() + more;
  std::size_t capacity = table.capacity();
  if (detail::has_room(capacity, wanted, erased)) return;
  do {
    capacity = capacity * 2 + 1;
  } while (!detail::has_room(capacity, wanted, false));
  detail::move_into_capacity(table, capacity);
}

namespace detail {

// make_room_for of a table that keeps in `erased` whether an element went since it last grew.
template <class Table>
[[gnu::noinline]] void make_room_noting_erasures(Table& table, std::size_t more, bool& erased) {
  const std::size_t capacity = table.capacity();
  make_room_for<Table>(table, more, erased);
  if (table.capacity() != capacity) erased = false;
}

// make_room_noting_erasures with its common case, a table that has the room, checked in line: every
// insert asks.
template <class Table>
void grow_noting_erasures(Table& table, std::size_t more, bool& erased) {
  if (has_room(table.capacity(), table.size() + more, erased)) return;
  make_room_noting_erasures(table, more, erased);
}

}  // namespace detail

// An absl::flat_hash_map that stays whole when memory runs out while it grows.
template <class Key, class Value, class Allocator = std::allocator<std::pair<const Key, Value>>>
class GrowSafeHashMap
    : public absl::flat_hash_map<Key, Value, absl::container_internal::hash_default_hash<Key>,
                                 absl::container_internal::hash_default_eq<Key>, Allocator> {
  using Base = absl::flat_hash_map<Key, Value, absl::container_internal::hash_default_hash<Key>,
                                   absl::container_internal::hash_default_eq<Key>, Allocator>;

 public:
  using Base::Base;

  void reserve(std::size_t count) { grow_for(count > this->size() ? count - this->size() : 0); }
  template <class... Args>
  auto insert(Args&&... args) {
    grow_for(1);
    return Base::insert(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto insert_or_assign(Args&&... args) {
    grow_for(1);
    return Base::insert_or_assign(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto emplace(Args&&... args) {
    grow_for(1);
    return Base::emplace(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto try_emplace(Args&&... args) {
    grow_for(1);
    return Base::try_emplace(std::forward<Args>(args)...);
  }
  template <class K>
  Value& operator[](K&& key) {
    grow_for(1);
    return Base::operator[](std::forward<K>(key));
  }
  template <class... Args>
  auto erase(Args&&... args) {
    erased_ = true;
    return Base::erase(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto extract(Args&&... args) {
    erased_ = true;
    return Base::extract(std::forward<Args>(args)...);
  }
  // Erases the elements `pred` picks; returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    erased_ = true;
    return absl::erase_if(static_cast<Base&>(*this), std::move(pred));
  }
  // Makes the room the next growth checks leave for inserts as small as after an erase: room made now
  // then still holds once erasures still to come have left tombstones.
  void expect_erasures() noexcept { erased_ = true; }
  // Slots a table keeps however few elements it holds: one that small would only grow again.
  static constexpr std::size_t kKeptSlots = 255;

  // A table that erasures left an eighth full or less moves its elements into one of their size, so
  // that the slots of erased elements go. Moves the elements, as growth does. Throws nothing: the table
  // stays as it is when the smaller one cannot be allocated.
  void give_back_room() noexcept {
    namespace internal = absl::container_internal;
    const std::size_t capacity = this->capacity();
    if (capacity <= kKeptSlots || 8 * this->size() > capacity) return;
    const std::size_t fitting =
        this->empty() ? 0 : internal::NormalizeCapacity(internal::GrowthToLowerboundCapacity(this->size()));
    try {
      detail::move_into_capacity<Base>(*this, fitting);
      erased_ = false;
    } catch (const std::bad_alloc&) {
      // Kept until a later erasure tries again.
    }
  }

 private:
  void grow_for(std::size_t more) { detail::grow_noting_erasures<Base>(*this, more, erased_); }

  bool erased_ = false;  // since the table last grew
};

// An absl::flat_hash_set that stays whole when memory runs out while it grows.
template <class Key, class Allocator = std::allocator<Key>>
class GrowSafeHashSet
    : public absl::flat_hash_set<Key, absl::container_internal::hash_default_hash<Key>,
                                 absl::container_internal::hash_default_eq<Key>, Allocator> {
  using Base = absl::flat_hash_set<Key, absl::container_internal::hash_default_hash<Key>,
                                   absl::container_internal::hash_default_eq<Key>, Allocator>;

 public:
  using Base::Base;

  void reserve(std::size_t count) { grow_for(count > this->size() ? count - this->size() : 0); }
  template <class... Args>
  auto insert(Args&&... args) {
    grow_for(1);
    return Base::insert(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto emplace(Args&&... args) {
    grow_for(1);
    return Base::emplace(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto erase(Args&&... args) {
    erased_ = true;
    return Base::erase(std::forward<Args>(args)...);
  }

 private:
  void grow_for(std::size_t more) { detail::grow_noting_erasures<Base>(*this, more, erased_); }

  bool erased_ = false;  // since the table last grew
};

}  // namespace dazevizer
