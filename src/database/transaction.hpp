// Transactions: an ordered list of buffered write operations that Database::commit_ops validates
// whole, logs as one batch and applies under one hold of the table's write lock.
//
// A TxOp lives only in memory; the commit turns each one into a log entry. The builder only
// collects operations: nothing is checked while they are added.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "json.hpp"
#include "vector/f16.hpp"

namespace dazevizer::database {

namespace tx {

// A new node; the commit assigns its id.
template <class T>
struct Insert {
  std::vector<T> vector;
  json::OwnedValue payload;
};

// A new node with the caller's id.
template <class T>
struct InsertWithId {
  std::vector<T> vector;
  json::OwnedValue payload;
  std::uint64_t id = 0;
};

// Adds the edge src -> dst with this label, or sets the weight of the one that exists.
struct Link {
  std::string label;
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  float weight = 1.0f;
};

// Deletes a node with all its edges.
struct Delete {
  std::uint64_t id = 0;
};

// Removes every edge src -> dst, whatever its label.
struct Unlink {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
};

// Removes the edges src -> dst that carry this label.
struct UnlinkLabel {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
};

// Replaces a node's payload.
struct UpdatePayload {
  std::uint64_t id = 0;
  json::OwnedValue payload;
};

// Replaces a node's vector.
template <class T>
struct UpdateVector {
  std::uint64_t id = 0;
  std::vector<T> vector;
};

}  // namespace tx

// One buffered operation; the variant index is its kind (0 Insert .. 7 UpdateVector).
template <class T>
using TxOp = std::variant<tx::Insert<T>, tx::InsertWithId<T>, tx::Link, tx::Delete, tx::Unlink, tx::UnlinkLabel,
                          tx::UpdatePayload, tx::UpdateVector<T>>;

// Collects operations in call order; vectors are copied. Not thread-safe. T is f16, float or u64.
template <class T>
class TxBuilder {
 public:
  void insert(std::span<const T> vector, json::Value payload) {
    json::DismantleOnExit drop_if_refused(payload);
    ops_.emplace_back(tx::Insert<T>{{vector.begin(), vector.end()}, std::move(payload)});
  }
  void insert_with_id(std::uint64_t id, std::span<const T> vector, json::Value payload) {
    json::DismantleOnExit drop_if_refused(payload);
    ops_.emplace_back(tx::InsertWithId<T>{{vector.begin(), vector.end()}, std::move(payload), id});
  }
  void link(std::uint64_t src, std::uint64_t dst, std::string label, float weight) {
    ops_.emplace_back(tx::Link{std::move(label), src, dst, weight});
  }
  void delete_node(std::uint64_t id) { ops_.emplace_back(tx::Delete{id}); }
  void unlink(std::uint64_t src, std::uint64_t dst) { ops_.emplace_back(tx::Unlink{src, dst}); }
  void unlink_label(std::uint64_t src, std::uint64_t dst, std::string label) {
    ops_.emplace_back(tx::UnlinkLabel{src, dst, std::move(label)});
  }
  void update_payload(std::uint64_t id, json::Value payload) {
    json::DismantleOnExit drop_if_refused(payload);
    ops_.emplace_back(tx::UpdatePayload{id, std::move(payload)});
  }
  void update_vector(std::uint64_t id, std::span<const T> vector) {
    ops_.emplace_back(tx::UpdateVector<T>{id, {vector.begin(), vector.end()}});
  }

  // The number of pending operations.
  std::size_t len() const noexcept { return ops_.size(); }
  const std::vector<TxOp<T>>& ops() const noexcept { return ops_; }
  // Hands the list over (to Database::commit_ops); the builder is empty afterwards.
  std::vector<TxOp<T>> take() && noexcept { return std::move(ops_); }

 private:
  std::vector<TxOp<T>> ops_;
};

// A transaction id from a wall-clock reading: seconds * 10^9 + nanoseconds, wrapping at 64 bits;
// 0 for a reading before the Unix epoch.
std::uint64_t transaction_id_from(const std::timespec& wall_clock) noexcept;
// transaction_id_from the current wall clock.
std::uint64_t transaction_id_now() noexcept;

}  // namespace dazevizer::database
