// MemTable: the in-memory store of one database. Nodes (id, vector, payload), the labelled weighted
// edges between them, the property index, the per-slot payload and sign signatures, the optional
// Tarvik index and the text index.
//
// The engine logs a change first and then applies it here. Every check of a write runs before its
// first change, so a refused write leaves the table as it was; after the checks a write cannot fail.
// Thread-safety: none of its own except the fatigue map's lock. The engine keeps the table behind a
// reader-writer lock: writes under the write lock; the accessors, find_by_property_index,
// get_incoming_edges, the estimates, get_fatigue and advise_cold_vectors_dontneed under the read lock.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/string_view.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "grow_safe_hash.hpp"
#include "index/tarvik/tarvik.hpp"
#include "index/text/text_index.hpp"
#include "json.hpp"
#include "node.hpp"
#include "storage/fs/fs.hpp"
#include "storage/memtable/fatigue.hpp"
#include "storage/memtable/incoming.hpp"
#include "storage/memtable/label_index.hpp"
#include "storage/memtable/node_order.hpp"
#include "storage/memtable/outgoing.hpp"
#include "storage/memtable/payload.hpp"
#include "storage/memtable/signatures.hpp"
#include "storage/vec_pool.hpp"

namespace dazevizer::storage {

// Gives `ids` room for `more` ids beyond those it holds, doubling when it grows. Throws
// std::bad_alloc, the content unchanged.
void make_room(std::vector<std::uint64_t>& ids, std::size_t more);
// Gives each id list room for as many more ids as `lists` names it (once per id it will take).
// Throws std::bad_alloc, the lists' content unchanged.
void make_room_in_lists(std::vector<std::vector<std::uint64_t>*> lists);

// The key of a lookup by text in the string-keyed maps (this absl's own string_view is not std's).
inline absl::string_view map_key(std::string_view text) noexcept { return {text.data(), text.size()}; }

// The label a run of links last named, so that links sharing one label intern it once.
struct LastLabel {
  std::string_view text;  // the label index's own text, which lives as long as the index
  std::optional<LabelIndex::LabelId> id;
};

// The links of a write that may add an edge, counted before any is applied: per source, per target
// and per label. Links in a row from one source, into one target or with one label count as one run,
// so a hub's links cost one map entry.
class LinkCounts {
 public:
  // Room for `links` links, so that counting them grows no map. Throws std::bad_alloc.
  void reserve(std::size_t links);
  // Counts a link. Throws std::bad_alloc, the counts as they were.
  void count(std::uint64_t src, std::uint64_t dst, LabelIndex::LabelId label);

 private:
  friend class MemTableBase;
  using Counts = GrowSafeHashMap<std::uint64_t, std::size_t>;
  // Links in a row onto one key, added to its map when another key comes or the counting ends.
  struct Run {
    std::uint64_t key = 0;
    std::size_t links = 0;
  };
  static void extend(Counts& counts, Run& run, std::uint64_t key);
  static void close(Counts& counts, Run& run);
  // Adds the runs still open to the maps. Throws std::bad_alloc.
  void close_runs();

  Counts from_, into_, labelled_;
  Run from_run_, into_run_, label_run_;
  LastLabel last_label_;
  std::size_t links_ = 0;  // counted, a pair linked twice counted twice
};

class MemTableBase;

// The room made for links before their record is written (see MemTableBase::make_room_for_links).
// Sources and targets that had no list get an empty one in the table's maps; until the first link is
// applied, dropping the room takes those still empty out again, so that a write that fails before its
// record leaves no empty list behind. Used under the table's write lock, like the table.
class LinkRoom {
 public:
  LinkRoom() = default;
  explicit LinkRoom(MemTableBase& table) noexcept : table_(&table) {}
  LinkRoom(LinkRoom&& other) noexcept { *this = std::move(other); }
  LinkRoom& operator=(LinkRoom&& other) noexcept;
  LinkRoom(const LinkRoom&) = delete;
  LinkRoom& operator=(const LinkRoom&) = delete;
  ~LinkRoom();

 private:
  friend class MemTableBase;

  MemTableBase* table_ = nullptr;  // until the first link is applied
  std::vector<std::uint64_t> fresh_from;
  std::vector<std::uint64_t> fresh_into;
  // The lists the links have room in: removals among the links keep the room of these alone.
  LinkCounts counts;
  bool among_removals = false;
  // What the room of one link found (make_room_for_link), so that applying it looks nothing up again.
  Outgoing* from_list = nullptr;
  Incoming* into_list = nullptr;
  Outgoing::Probe probe;
  LastLabel last_label;
};

// The element-type-free half of the table: payloads, the edge structures, the property index, the
// text index and the fatigue levels.
class MemTableBase {
 public:
  // The maps grow before an insert needs it, so an allocation that fails leaves them whole.
  using KeyIndex = GrowSafeHashMap<std::string, std::vector<std::uint64_t>>;  // index key → ids
  using PayloadMap = GrowSafeHashMap<std::uint64_t, PayloadEntry>;
  using EdgeLists = GrowSafeHashMap<std::uint64_t, Outgoing>;
  using IncomingLists = GrowSafeHashMap<std::uint64_t, Incoming>;
  using PropertyIndex = GrowSafeHashMap<std::string, KeyIndex>;  // field → index key → ids

  // A node exists exactly when its id is a key.
  const PayloadMap& payloads() const noexcept { return payloads_; }
  // Outgoing edges per source, in the order added.
  const EdgeLists& out_edges() const noexcept { return out_edges_; }
  // The incoming edges per node: the walks against edge direction read them so that their cost
  // follows the node's own edges, not its sources' out-degrees. A node without incoming edges has no
  // entry.
  const IncomingLists& incoming() const noexcept { return incoming_; }
  // Edges by label, in the order added; it also names the labels of the incoming index.
  const LabelIndex& label_index() const noexcept { return label_index_; }
  // The text of a label id of the incoming index.
  std::string_view label_text(LabelIndex::LabelId id) const { return label_index_.text(id); }
  // Field → index key → ids, for the indexed fields.
  const PropertyIndex& property_index() const noexcept { return property_index_; }
  const GrowSafeHashSet<std::string>& indexed_fields() const noexcept { return indexed_fields_; }
  const index::TextIndex& text_index() const noexcept { return text_index_; }
  // The text index's own operations (no node write changes it) and its replacement by a loaded one.
  // Any use counts as a change to save: the text index is logged nowhere.
  index::TextIndex& mutable_text_index() noexcept {
    mark_changed();
    return text_index_;
  }
  // Whether the text index holds what the text sidecar held: read at open or before the session's
  // first text-index change, or a new table with no sidecar to read. Only such an index may be saved
  // over the sidecar.
  bool text_sidecar_read() const noexcept { return text_sidecar_read_; }
  void set_text_sidecar_read(bool read) noexcept { text_sidecar_read_ = read; }
  // Whether the table holds something its data files do not: every change a flush would save marks
  // it, and only a load that repaired nothing or a completed flush clears it. A flush of a table
  // without unsaved changes writes nothing, so a published generation stays valid.
  bool has_unsaved_changes() const noexcept { return unsaved_changes_; }
  void mark_changed() noexcept { unsaved_changes_ = true; }
  void mark_saved() noexcept { unsaved_changes_ = false; }
  // The vector index sidecar beside files that otherwise hold the table.
  enum class IndexSidecar : std::uint8_t {
    Saved,    // it holds the table's index, or there is neither index nor sidecar
    Unsaved,  // its save failed: the next flush saves it alone, leaving the data files as they are
    // Its save failed and a published generation lists the files as they are: only the next flush
    // that saves a change, or the next publication, saves it, so that the generation stays valid.
    HeldForGeneration,
  };
  IndexSidecar index_sidecar() const noexcept { return index_sidecar_; }
  void set_index_sidecar(IndexSidecar state) noexcept { index_sidecar_ = state; }
  // Updated by searches that hold only the table's read lock; its own lock guards it.
  FatigueMap& fatigue() const noexcept { return fatigue_; }

  // True when the node exists.
  bool contains(std::uint64_t id) const { return payloads_.contains(id); }

  // The checks of `link`, in order: NodeNotFound(src), NodeNotFound(dst), a weight that is not finite
  // (InvalidInput), a label over kMaxLabelBytes bytes (InvalidInput). The engine calls it before it
  // logs a Link, so a refused edge never reaches the log.
  Result<void> validate_link(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight) const;
  // Adds the edge src → dst with this label, or sets the weight of the one that exists.
  Result<void> link(std::uint64_t src, std::uint64_t dst, std::string label, float weight);
  // Counts a checked link in `counts`, unless it only changes the weight of an edge that exists and no
  // removal comes with it (`among_removals`: one may take the edge out before the link adds it again).
  // Throws std::bad_alloc; a new label may stay interned with no edges.
  void count_link(LinkCounts& counts, std::uint64_t src, std::uint64_t dst, std::string_view label,
                  bool among_removals);
  // Everything the counted links allocate, done before their record is written so that applying them
  // allocates nothing: room in the edge lists and their indexes, the lists of sources and targets that
  // have none and the labels. Throws std::bad_alloc, the table's edges unchanged (only spare room may
  // have grown, and a new label may stay interned with no edges).
  LinkRoom make_room_for_links(LinkCounts counts);
  // make_room_for_links of one checked link.
  LinkRoom make_room_for_link(std::uint64_t src, std::uint64_t dst, std::string_view label);
  // Prepares `room` for links applied among removals (see RoomKept).
  void make_room_among_removals(LinkRoom& room) noexcept;

  // While it lives, removing edges from the lists that `room`'s links have room in gives none of it
  // back (the lists keep their size, their label lists keep theirs, and an emptied list stays in
  // place), so that links applied after a removal find the room made for them; other lists settle at
  // once. When it ends, each of those lists settles as after a single removal and the lists left empty
  // go. The same settling ends links without removals that added fewer edges than were counted (a new
  // pair linked more than once), so that the room counted for the repeats goes.
  class RoomKept {
   public:
    RoomKept(MemTableBase& table, LinkRoom& room) noexcept;
    RoomKept(const RoomKept&) = delete;
    RoomKept& operator=(const RoomKept&) = delete;
    ~RoomKept();

   private:
    MemTableBase& table_;
    const LinkRoom& room_;
    std::uint64_t edges_before_;
  };
  // Applies a checked link within the room made for it (several links within the room made for all of
  // them, in any order). Throws nothing: what it may still allocate is an index of places (for a pair
  // of nodes joined under many labels, a list grown back to the size of its index after removals, or
  // the first search of a long incoming list), which is dropped or left unbuilt when memory runs out.
  void apply_link(std::uint64_t src, std::uint64_t dst, std::string label, float weight, LinkRoom& room);
  // Start loading what link(src, dst, ...) and an unlink of src → dst read: the hash slots first, then,
  // once those have arrived (some links later for a caller adding many), the lists they point at.
  // Change nothing.
  void prefetch_link_slots(std::uint64_t src, std::uint64_t dst) const;
  void prefetch_link_lists(std::uint64_t src, std::uint64_t dst) const;
  // The same for what count_link reads first: the source's hash slot.
  void prefetch_source_slot(std::uint64_t src) const { out_edges_.prefetch(src); }
  // Makes room for `count` more edges into `target` and as many sources, for a loader that counted
  // them before linking: the lists then grow once instead of doubling and being trimmed.
  void reserve_incoming(std::uint64_t target, std::size_t count);
  // Gives every incoming list exactly the room it holds and drops the entries left without edges: a
  // loader that reserved room calls it once, whether or not its links all went in.
  void fit_incoming_lists();
  // Removes every edge src → dst whatever its label; the others keep their order, a list left a
  // quarter full or less gives its room back and an emptied one goes, its map slot with it once the
  // map is an eighth full (GrowSafeHashMap::give_back_room). NodeNotFound(src) only for a source that is not a live
  // node and has no edge list; a missing target is never reported. Throws nothing: the copies and
  // indexes it would allocate are skipped when memory runs out.
  Result<void> unlink(std::uint64_t src, std::uint64_t dst);
  // Removes the edge src → dst with this label; errors as unlink.
  Result<void> unlink_label(std::uint64_t src, std::uint64_t dst, std::string_view label);
  // The incoming edges of `target` (only those with `label` when given), sorted by source id, then
  // by label bytes. Cannot fail.
  std::vector<IncomingEdge> get_incoming_edges(std::uint64_t target,
                                               std::optional<std::string_view> label = std::nullopt) const;

  // Lists the node under every indexed field that its payload object holds at the top level.
  void add_to_property_index(std::uint64_t id, const json::Value& payload);
  // The id lists a node with this payload joins in the property index, each with room for one more id:
  // a key not listed before gets an empty list, which answers a lookup as no list would. Throws
  // std::bad_alloc, the lists' content unchanged.
  std::vector<std::vector<std::uint64_t>*> make_room_in_property_index(const json::Value& payload);
  // The id lists a node with this payload joins, among those listed already, in place of `lists`'s
  // content (within its capacity when it held as many before). Valid while property_lists_moved()
  // stays as it was (a list moves when its map grows).
  void listed_property_lists(const json::Value& payload, std::vector<std::vector<std::uint64_t>*>& lists);
  // How many times a map of the property index has grown, moving the id lists it holds.
  std::uint64_t property_lists_moved() const noexcept { return property_lists_moved_; }
  // The ids listed under the value's key, or nothing when the field is not indexed or the key was
  // never listed (the caller then scans). An empty span is an answer. Valid until the next write.
  std::optional<std::span<const std::uint64_t>> find_by_property_index(std::string_view field,
                                                                       const json::Value& value) const;
  // Starts indexing `field` over every payload (parsing those not yet parsed); no-op when indexed.
  // Throws std::bad_alloc with the field not indexed.
  void create_index(const std::string& field);
  // Stops indexing `field`; no-op when it is not indexed.
  void drop_index(std::string_view field);

  // The node's fatigue level, 0 when it has none or the fatigue lock is poisoned.
  std::uint8_t get_fatigue(std::uint64_t id) const { return fatigue_.get(id); }

  // Reads of the graph algorithms; spans stay valid until the next write.
  // The node's outgoing edges in the order added; empty when it has none.
  EdgeRange edges_from(std::uint64_t id) const;
  // The distinct sources with an edge into the node, in the order added; empty when none.
  SourceRange sources_into(std::uint64_t id) const;
  // The node's incoming edges, each once, in no particular order; empty when it has none.
  std::span<const InEdge> edges_into(std::uint64_t id) const;
  // The number of edges into the node, every label counted; 0 when none.
  std::uint64_t in_degree_of(std::uint64_t id) const;
  // Whether any node has an outgoing-edge list.
  bool has_edge_lists() const noexcept { return !out_edges_.empty(); }
  // The node's payload cell, nullptr when the node does not exist.
  const PayloadEntry* payload_of(std::uint64_t id) const;
  // Every live node's id once, ascending. Throws std::bad_alloc.
  std::vector<std::uint64_t> node_ids() const;
  // Every live node once, ascending by id, with its slot. Valid until the next write. Throws
  // std::bad_alloc, the table unchanged.
  std::span<const NodeSlot> nodes_by_id() const { return node_order_.nodes(slot_ids_); }
  // Node id per slot; 0 for a free slot.
  const std::vector<std::uint64_t>& slot_ids() const noexcept { return slot_ids_; }

 protected:
  friend class LinkRoom;  // drops its fresh lists
  // Removes every edge from and to a node being deleted, with the upkeep of the other structures.
  // Throws nothing, as unlink.
  void remove_node_edges(std::uint64_t id);
  // Whether removals from this list give no room back (see RoomKept).
  bool keeps_room_from(std::uint64_t src) const;
  bool keeps_room_into(std::uint64_t dst) const;
  bool keeps_room_of(LabelIndex::LabelId label) const;
  // Settles the lists that `linked` counted links for, and erases those left empty.
  void settle_room(const LinkCounts& linked) noexcept;
  // Whether a link src → dst with this label adds an edge rather than changing a weight.
  bool adds_edge(std::uint64_t src, std::uint64_t dst, std::string_view label);
  // The id of `label`, interned when new; `last` spares the lookup of a label named twice in a row.
  LabelIndex::LabelId label_id(LastLabel& last, std::string_view label);
  // The list of `src` or `dst`, a fresh empty one noted in `room` where it has none. Throws
  // std::bad_alloc, the maps' content unchanged.
  Outgoing& outgoing_or_fresh(LinkRoom& room, std::uint64_t src);
  Incoming& incoming_or_fresh(LinkRoom& room, std::uint64_t dst);
  // Takes the fresh lists of `room` that are still empty out of the maps.
  void drop_fresh_lists(LinkRoom& room) noexcept;
  // The lists a link applies to: those its room found, or the table's.
  Outgoing& outgoing_list(LinkRoom& room, std::uint64_t src);
  Incoming& incoming_list(LinkRoom& room, std::uint64_t dst);
  // Takes the incoming copies of the edges from `source` to `target` (only the one with `label` when
  // given) out of the target's list and their pairs out of the label index; `source` leaves the
  // target's sources when `source_gone`, and an incoming entry left without edges goes.
  void forget_in_edges(std::uint64_t target, std::uint64_t source, std::optional<LabelIndex::LabelId> label,
                       bool source_gone);
  // Gives the incoming index's copy of the edge src → dst with this label its new weight.
  void set_in_edge_weight(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight);
  // Puts `entry` under `id`, replacing the cell there (then returns true); keeps the running payload
  // figure.
  bool put_payload(std::uint64_t id, PayloadEntry entry);
  // Replaces the cell `it` points at; keeps the running payload figure.
  void replace_payload(PayloadMap::iterator it, PayloadEntry entry);
  // Erases the cell; keeps the running payload figure.
  void erase_payload(PayloadMap::iterator it);
  // The id lists the existing node's current payload puts it on, in place of `lists`'s content.
  void list_current_lists(std::uint64_t id, std::vector<std::vector<std::uint64_t>*>& lists);
  // The ids listed under the key of `value` for `field`, a new empty list for a key not listed yet.
  std::vector<std::uint64_t>& ids_listed_under(const std::string& field, const json::Value& value);
  index::TextIndex text_index_;
  // The running terms of the memory estimate, kept at every change so that reading the estimate costs
  // O(1) instead of a walk of every payload and edge list.
  // Text lengths and parsed-value estimates of the cells. On the heap so that the cells' pointer to it
  // survives a move of the table; first parses add to it under the read lock, hence atomic.
  std::unique_ptr<std::atomic<std::uint64_t>> payload_bytes_ = std::make_unique<std::atomic<std::uint64_t>>(0);
  std::uint64_t out_edge_count_ = 0;  // edges over all outgoing lists, and so over all incoming ones
  PayloadMap payloads_;
  std::vector<std::uint64_t> slot_ids_;
  // Derived from slot_ids_: every change of a live node or its slot tells it.
  NodeOrder node_order_;
  EdgeLists out_edges_;
  IncomingLists incoming_;
  LabelIndex label_index_;
  PropertyIndex property_index_;
  GrowSafeHashSet<std::string> indexed_fields_;
  std::uint64_t property_lists_moved_ = 0;  // see property_lists_moved
  mutable FatigueMap fatigue_;
  LinkRoom* kept_room_ = nullptr;  // while a RoomKept lives
  bool unsaved_changes_ = true;  // a new table has no files yet
  bool text_sidecar_read_ = true;
  IndexSidecar index_sidecar_ = IndexSidecar::Saved;
};

// One vector change of a committed transaction, as the Tarvik catch-up replays it. `vector` is the
// inserted or new vector (empty for Delete) and must stay valid for the catch-up call.
template <class T>
struct VectorChange {
  enum class Kind : std::uint8_t { Insert, Delete, UpdateVector };
  Kind kind;
  std::uint64_t id;
  std::span<const T> vector;
};

// The tag a slot holds while its payload's signature is not made (payload_signed tells which): every
// bit set, so it passes every must-have mask. A made signature may be all ones too.
inline constexpr std::uint64_t kUnhashedPayloadTag = ~std::uint64_t{0};

// A stored payload text checked and signed in one pass (PayloadTextSigner::scan on this thread's
// signer), as the loader reads it; nothing where the text signer leaves the text to the parser. Cannot
// fail; any number of threads may call it at once.
std::optional<SignedText> scan_stored_payload(std::string_view raw) noexcept;

// T is one of f16, float, std::uint64_t.
template <class T>
class MemTable : public MemTableBase {
 public:
  // An insert whose allocations are done: its payload cell and room for it in every structure.
  struct PreparedInsert {
    PayloadEntry payload;
    std::uint64_t tag = 0;  // the payload's signature
    std::vector<std::vector<std::uint64_t>*> index_lists;  // the property-index lists it joins
    std::uint64_t lists_taken_at = 0;  // property_lists_moved() when index_lists was taken
  };
  // A payload update whose allocations are done: the new cell, its signature and the property-index
  // lists the node leaves and joins, those with room for it.
  struct PreparedPayload {
    PayloadEntry payload;
    std::uint64_t tag = 0;
    std::vector<std::vector<std::uint64_t>*> leave_lists;
    std::vector<std::vector<std::uint64_t>*> join_lists;
  };
  // A delete whose allocations are done: the property-index lists the node leaves.
  struct PreparedDelete {
    std::vector<std::vector<std::uint64_t>*> leave_lists;
  };

  // Per-write Tarvik upkeep stays off while it lives (see pause_tarvik_upkeep).
  class TarvikPause {
   public:
    explicit TarvikPause(bool& suspended) noexcept : suspended_(&suspended) { *suspended_ = true; }
    TarvikPause(TarvikPause&& other) noexcept : suspended_(std::exchange(other.suspended_, nullptr)) {}
    TarvikPause(const TarvikPause&) = delete;
    TarvikPause& operator=(const TarvikPause&) = delete;
    TarvikPause& operator=(TarvikPause&&) = delete;
    ~TarvikPause() {
      if (suspended_) *suspended_ = false;
    }

   private:
    bool* suspended_;
  };

  // An empty table of dimension `dim` (at least 1, checked by the engine's open) whose next assigned
  // id is `next_id`.
  explicit MemTable(std::uint64_t dim, std::uint64_t next_id = 1);

  std::uint64_t dim() const noexcept { return dim_; }
  // Above every id inserted through this table.
  std::uint64_t next_id() const noexcept { return next_id_; }
  // A version of the vector content: raised by every insert, vector update and delete.
  std::uint64_t vector_mutation_count() const noexcept { return vector_mutation_count_; }
  // Some signature describes an earlier row: set by vector updates, deletes and refills of freed slots
  // (and mark_bq_dirty); cleared when the signatures are refreshed or rebuilt.
  bool bq_dirty() const noexcept { return bq_all_stale_ || !bq_changed_slots_.empty(); }
  // Whether searches may build a missing Tarvik index.
  bool auto_build_tarvik() const noexcept { return auto_build_tarvik_; }
  void set_auto_build_tarvik(bool allowed) noexcept { auto_build_tarvik_ = allowed; }
  const VecPool<T>& vec_pool() const noexcept { return vec_pool_; }
  // One per pool slot when fresh, bq_signature_words(dim) words each. The room behind them grows
  // geometrically, up to twice the slots, until a save fits it (fit_bq_signatures); the estimate counts
  // all of it.
  const BqSignatures& bq_signatures() const noexcept { return bq_signatures_; }
  // Payload signature per slot; a freed slot keeps its last one. Read it this way only where no search
  // can run (the write lock held); a search reads payload_tag.
  const std::vector<std::uint64_t>& slot_tags() const noexcept { return slot_tags_; }
  // The payload signature of `slot` (below slot_tags().size()), read under the read lock while another
  // search may be signing that slot (sign_loaded_payload); kUnhashedPayloadTag until it is made.
  std::uint64_t payload_tag(std::uint64_t slot) const noexcept {
    return std::atomic_ref<std::uint64_t>(slot_tags_[slot]).load(std::memory_order_relaxed);
  }
  // Whether the payload signature of `slot` is made: false only for a slot adopted from the main file
  // unsigned that no search has signed since (and no write has given a payload). Read under the read
  // lock while a search may be signing the slot: one that sees it made may still read the unhashed
  // tag, which passes every mask.
  bool payload_signed(std::uint64_t slot) const noexcept {
    const std::uint64_t word = slot / 64;
    if (word >= unsigned_payloads_.size()) return true;
    const std::uint64_t bits = std::atomic_ref<std::uint64_t>(unsigned_payloads_[word]).load(std::memory_order_relaxed);
    return (bits >> (slot % 64) & 1) == 0;
  }
  // Payload signatures made by searches (sign_loaded_payload) since the table was made; for tests and
  // diagnostics.
  std::uint64_t payload_signings() const noexcept { return payload_signings_->load(std::memory_order_relaxed); }
  // A stack: the last freed slot is reused first.
  const std::vector<std::uint64_t>& free_slots() const noexcept { return free_slots_; }
  const GrowSafeHashMap<std::uint64_t, std::uint64_t>& id_to_slot() const noexcept { return id_to_slot_; }
  const std::optional<index::Tarvik>& tarvik_index() const noexcept { return tarvik_index_; }

  // Errors: InvalidVector when a float element is a NaN or an infinity (u64 tables: never).
  Result<void> validate_vector(std::span<const T> vector) const;
  // The checks of insert_with_id, in order: id 0 (InvalidInput), NodeAlreadyExists, DimensionMismatch,
  // InvalidVector, an id of 2^64 - 1 that would exhaust the id space (InvalidInput).
  Result<void> validate_insert_with_id(std::uint64_t id, std::span<const T> vector) const;
  // Inserts a node with this id into the last freed slot, or a new one. Errors: those of validation.
  Result<void> insert_with_id(std::uint64_t id, std::span<const T> vector, json::Value payload);
  // The insert of a logged node, applied as it was logged: NodeAlreadyExists, id 0 (InvalidInput) and
  // DimensionMismatch refuse it, but neither finiteness nor the id space is checked again. Applied or
  // refused, next_id rises to id + 1 when that is larger (the largest id wraps to 0 and changes nothing);
  // a refused payload is dropped without allocating.
  // `compact_text`, when given, is json::write_compact of `payload` as the record carries it (a writer
  // that logged it first): the table keeps it instead of writing the payload again.
  Result<void> apply_logged_insert(std::uint64_t id, std::span<const T> vector, json::Value payload,
                                   std::optional<std::string_view> compact_text = std::nullopt);
  // Everything an insert of this payload allocates, done before its log record is written so that
  // applying it allocates nothing: `compact_text` is the payload's text as logged. Errors:
  // CapacityAllocationFailed as try_reserve_for_insert; throws std::bad_alloc. Either way the table's
  // content is unchanged (only its spare room may have grown).
  Result<PreparedInsert> prepare_insert(json::Value payload, std::string_view compact_text);
  // prepare_insert once try_reserve_for_insert has made room for this insert among others (a batch
  // reserves for all of its inserts at once). Throws std::bad_alloc, the table's content unchanged.
  PreparedInsert prepare_reserved_insert(json::Value payload, std::string_view compact_text);
  // Takes the prepared insert's property-index lists again if a map of the index has grown since.
  void relist_if_moved(PreparedInsert& prepared);
  // Applies a checked, prepared insert; allocates nothing beyond the Tarvik index's upkeep, which
  // drops the index when memory runs out.
  void apply_prepared_insert(std::uint64_t id, std::span<const T> vector, PreparedInsert&& prepared);
  // The checks of update_vector, in order: DimensionMismatch, InvalidVector, NodeNotFound.
  Result<void> validate_update_vector(std::uint64_t id, std::span<const T> vector) const;
  // Replaces a node's vector. Errors: those of validation. Allocates nothing beyond the changed-slot
  // note (see make_room_for_slot_changes) and the Tarvik upkeep, which drops the index when memory
  // runs out.
  Result<void> update_vector(std::uint64_t id, std::span<const T> vector);
  // Room made for inserts from here on holds even where deletes applied before them erase from the id
  // and payload maps (a commit's deletes come before its inserts are applied).
  void expect_erasures() noexcept {
    payloads_.expect_erasures();
    id_to_slot_.expect_erasures();
  }
  // Room for `freed` more free slots and `changed` more notes of a changed row, so that deletes, vector
  // updates and inserts into freed slots allocate nothing for them once logged. Throws std::bad_alloc,
  // the table's content unchanged.
  void make_room_for_slot_changes(std::size_t freed, std::size_t changed);
  // The node's stored vector (`dim` elements), nothing when it has no slot or row. Valid until the
  // next write.
  std::optional<std::span<const T>> vector_of(std::uint64_t id) const;
  // Replaces a node's payload, its slot's payload signature and its property-index entries.
  // Errors: NodeNotFound.
  Result<void> update_payload(std::uint64_t id, json::Value payload);
  // Everything a payload update of the existing node `id` to `payload` allocates, done before its log
  // record is written: the lists it leaves are those its current payload is on. Throws std::bad_alloc,
  // the table's content unchanged (only its spare room and the current payload's parse may have grown).
  PreparedPayload prepare_payload_update(std::uint64_t id, PayloadEntry payload);
  // As prepare_payload_update without the lists left: for a caller that knows the payload the node
  // will hold just before (a transaction's earlier operations may insert or change it).
  PreparedPayload prepare_payload(PayloadEntry payload);
  // Applies a prepared payload update of an existing node; allocates nothing.
  void apply_payload_update(std::uint64_t id, PreparedPayload prepared);
  // Deletes a node with its edges, freeing and zeroing its slot. Errors: NodeNotFound.
  Result<void> delete_node(std::uint64_t id);
  // Everything the delete of the existing node `id` allocates, done before its log record is written,
  // the edges aside. Throws std::bad_alloc, the table's content unchanged.
  PreparedDelete prepare_delete(std::uint64_t id);
  // Applies a prepared delete of an existing node; allocates nothing beyond the removal of its edges.
  void apply_prepared_delete(std::uint64_t id, PreparedDelete prepared);

  // While the returned guard lives, insert, vector update and delete leave the Tarvik index alone: a
  // transaction applies its operations so, then hands them to catch_up_tarvik.
  [[nodiscard]] TarvikPause pause_tarvik_upkeep() noexcept { return TarvikPause(suspend_tarvik_); }
  // Applies a committed transaction's vector changes, in operation order, to the Tarvik index, and
  // rebuilds the index from the live vectors when they degraded it. Never creates an index. Cannot fail.
  void catch_up_tarvik(std::span<const VectorChange<T>> changes);
  // Soft-deletes the node in the Tarvik index, dropping the index when it has degraded too far.
  void invalidate_tarvik_for_delete(std::uint64_t id);
  // Replaces the Tarvik index (one built outside the table, or read from its sidecar).
  void install_tarvik(index::Tarvik tarvik) {
    mark_changed();
    tarvik_index_.emplace(std::move(tarvik));
  }
  void drop_tarvik() noexcept {
    mark_changed();
    tarvik_index_.reset();
  }
  // Rebuilds the index from every live row through the bulk build, or leaves none (above the index's
  // dimension limit, without live rows, or when the build refuses). Refreshes stale signatures first.
  void rebuild_tarvik();

  // The sign signatures are stale: bq_dirty is set or their count differs from the pool's slots.
  bool bq_signatures_stale() const noexcept;
  // Recomputes the signatures of slots 0 .. n-1 in place (zero words for a slot without a row) and
  // clears bq_dirty.
  void rebuild_bq_signatures(std::uint64_t n);
  // Makes stale signatures fresh and clears bq_dirty: only the slots changed or appended since the last
  // refresh are signed again, unless mark_bq_dirty asked for all of them. Gives exactly what
  // rebuild_bq_signatures(slot count) would.
  void refresh_bq_signatures();

  // For a slot whose signature is not made (payload_signed) and whose node's payload is `entry`: the
  // payload's signature, kept in the slot and marked made so that later must-have pre-checks skip on
  // it and no search signs it again. Safe under the read lock, from any number of searches at once:
  // each computes the same value from the same payload and stores it atomically. Uses the parsed
  // value when it is cached, else reads the text without building a value (the parser, whose value is
  // not kept, only for texts the text signer leaves to it; the memory figure stays). Should memory run
  // out for that parse, the slot stays unsigned (its tag passes every mask, and the filter decides)
  // and the unhashed tag is returned. Cannot fail.
  std::uint64_t sign_loaded_payload(std::uint64_t slot, const PayloadEntry& entry) const noexcept;

  // Estimated heap bytes of the table (mapped vector rows excluded), from running figures: O(1).
  // Cannot fail.
  std::uint64_t estimated_memory_bytes() const;
  // Estimated bytes that n more nodes need beyond the spare room already held.
  // Errors: CapacityAllocationFailed "{part}容量计算溢出" on overflow.
  Result<std::uint64_t> estimate_reserve_bytes(std::uint64_t n) const;
  // Reserves room for n more nodes; reservations of earlier steps stay when a later one fails.
  // Errors: CapacityAllocationFailed naming the container and the reason.
  Result<void> try_reserve_for_insert(std::uint64_t n);

  // Tells the OS the mapped vector pages are not needed, unless the mapping holds changed rows
  // (Linux would discard those changes). Without a mapping nothing happens.
  void advise_cold_vectors_dontneed();

  // Assembling a table from the main file, slot by slot in ascending order, then its rows. Only for a
  // fresh table (no property index, no Tarvik index, no edges yet).
  // Room for n slots.
  void reserve_slots(std::uint64_t n);
  // Appends a slot holding node `id` with this payload signature, or unsigned (kUnhashedPayloadTag
  // until a search signs it, see sign_loaded_payload) when there is none. A repeated id moves the node
  // to the new slot and frees its earlier one.
  void adopt_slot(std::uint64_t id, std::optional<std::uint64_t> signature, PayloadEntry payload);
  // Appends a free slot.
  void add_free_slot();
  // A hint only: brings the map cells an adopt_slot of `id` will touch towards the cache, so that a
  // loader can ask for them a few records ahead. Changes nothing.
  void prefetch_slot_cells(std::uint64_t id) const noexcept;
  // Takes the rows of every slot adopted so far (one per slot, or the table is broken: an assertion)
  // and orders the free slots so the highest is reused first, as after deletes in slot order.
  void adopt_rows(VecPool<T> rows);
  // Signatures read with the rows (bq_signature_words(dim) words each, or an assertion): fresh unless
  // their count differs from the slots.
  void restore_bq_signatures(BqSignatures signatures);
  // Before a save: room for the slots and an eighth more, so that a table idle after the save keeps
  // little room for appends that may never come, while saves between inserts move the array only
  // once the table grew by an eighth. Moved only when the room falls short of the slots or passes
  // them by more than a quarter; kept as it is when memory runs out or when the signatures outnumber
  // the slots (the refresh then rebuilds them).
  void fit_bq_signatures() noexcept;
  // The signatures may describe other rows than the pool's (a repaired vector file).
  void mark_bq_dirty() noexcept {
    mark_changed();
    bq_all_stale_ = true;
  }
  // Zeroes the row of every free slot that is not all zeros, marking that slot's signature stale.
  void zero_free_rows();

  // The flush's hand-over of the rows. Writes the vector file through the pool and maps it back;
  // returns the rows written; a rewrite takes the name as `placement` says. Errors: those of VecPool::flush.
  Result<std::uint64_t> flush_vector_file(fs::FileSystem& fs, const std::string& vec_path,
                                          const Placement& placement = {});
  // Copies mapped rows into memory and drops the mapping (before the vector file is removed).
  void absorb_vector_mapping();
  // All rows, slot by slot, in one span (merging mapped and in-memory rows first when needed).
  std::span<const T> contiguous_rows();

 private:
  // Inserts a node's vector into the Tarvik index under its level seed; drops the index when the
  // index refuses (node index space exhausted). Returns whether the index is still present.
  bool tarvik_insert(std::uint64_t id, std::uint64_t slot, std::span<const T> vector);
  // Drops the index when more than a quarter of its entries changed; returns whether it dropped it.
  bool drop_tarvik_if_dirty(std::string_view message);
  // Puts a vector in a slot: the last freed one or a new one. Returns the slot.
  std::uint64_t place_vector(std::uint64_t id, std::span<const T> vector, std::uint64_t tag);
  // Steps of an insert after its checks, next_id aside; the payload's text is written unless given.
  void insert_checked(std::uint64_t id, std::span<const T> vector, json::Value payload,
                      std::optional<std::string_view> compact_text = std::nullopt);
  // The Tarvik upkeep and the vector version of an insert placed in `slot`.
  void index_inserted_vector(std::uint64_t id, std::uint64_t slot, std::span<const T> vector);
  // next_id becomes id + 1 when that is larger; the largest id wraps to 0 and changes nothing.
  void raise_next_id_past(std::uint64_t id) noexcept;
  // The slot of a node, 0 when it has none (a node deleted later in the same transaction).
  std::uint64_t slot_or_zero(std::uint64_t id) const;
  // The row of a slot that already has a signature changed: the next refresh signs it again. Past
  // as many changes as signatures, or when the list cannot grow, the next refresh signs every slot.
  void note_bq_row_changed(std::uint64_t slot);
  // Signs the slots from the signatures' count to the pool's, growing their room geometrically.
  void append_bq_signatures();
  // Signs a slot below the signatures' count from its row as it is now; zero words for a slot without
  // a row.
  void sign_slot(std::uint64_t slot) noexcept;
  // The payload signature of `slot` is made from here on (atomically: searches sign under the read lock).
  void mark_payload_signed(std::uint64_t slot) const noexcept;

  VecPool<T> vec_pool_;
  BqSignatures bq_signatures_;
  GrowSafeHashMap<std::uint64_t, std::uint64_t> id_to_slot_;
  // Mutable: a search under the read lock signs loaded payloads in place (sign_loaded_payload).
  mutable std::vector<std::uint64_t> slot_tags_;
  // Bit s % 64 of word s / 64: the payload signature of slot s is not made yet. Only slots adopted
  // unsigned have a bit set, so the words end at the last of those: apart from the tags, because a
  // signature may take any value.
  mutable std::vector<std::uint64_t> unsigned_payloads_;
  // Survives a move of the table; searches count under the read lock, hence atomic.
  std::unique_ptr<std::atomic<std::uint64_t>> payload_signings_ = std::make_unique<std::atomic<std::uint64_t>>(0);
  std::vector<std::uint64_t> free_slots_;
  std::optional<index::Tarvik> tarvik_index_;
  std::uint64_t dim_;
  std::uint64_t next_id_;
  std::uint64_t vector_mutation_count_ = 0;
  // Slots below the signatures' count whose rows changed since their signature was made; repeats allowed.
  std::vector<std::uint64_t> bq_changed_slots_;
  bool bq_all_stale_ = false;
  bool auto_build_tarvik_ = true;
  bool suspend_tarvik_ = false;
};

// The debug events of a dropped index: after an insert or a vector update, after a delete or a
// transaction's catch-up.
inline constexpr std::string_view kTarvikDirtyChangesMessage =
    "Tarvik 索引增量变更超过 25%，已丢弃，下次搜索前将自动重建 (Tarvik index exceeded 25% dirty changes and was "
    "discarded; it will rebuild before the next search)";
inline constexpr std::string_view kTarvikDegradedMessage =
    "Tarvik 索引退化超过 25%，已丢弃，下次搜索前将自动重建 (Tarvik index exceeded 25% degradation and was "
    "discarded; it will rebuild before the next search)";

// id * kGoldenRatio64 wrapping: the level seed of a node's index insert.
std::uint64_t tarvik_level_seed(std::uint64_t id) noexcept;

// Whether the Tarvik index has more changes than a quarter of its entries (n != 0 and n < 4 c).
bool tarvik_too_dirty(const index::Tarvik& tarvik) noexcept;

extern template class MemTable<f16>;
extern template class MemTable<float>;
extern template class MemTable<std::uint64_t>;

}  // namespace dazevizer::storage
