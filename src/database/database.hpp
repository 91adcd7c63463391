// Database<T>: the engine object of one open database. It owns the memory table (behind a
// reader-writer lock) and the write-ahead log (behind a mutex), both as shared handles that search
// handles and the compaction thread may also hold, and it carries the operation lifecycle, the
// index-build registry, the installed search hook and the lock-file descriptor.
//
// Every write is validated whole under the table's write lock, logged, and only then applied, so a
// refused write changes nothing and a logged one always reaches the table. Lock order: the table,
// then the log. Reads take the table's read lock (re-entrant per thread) and keep working after
// close; writes register with the lifecycle and fail with DatabaseClosed once close has begun.
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/build_registry.hpp"
#include "database/config.hpp"
#include "database/lifecycle.hpp"
#include "database/migration_target.hpp"
#include "database/payload_text.hpp"
#include "database/search_handle.hpp"
#include "database/transaction.hpp"
#include "error.hpp"
#include "graph/communities.hpp"
#include "graph/reachability.hpp"
#include "hook/hook.hpp"
#include "json.hpp"
#include "lock.hpp"
#include "node.hpp"
#include "query/exec/node_views.hpp"
#include "search_config.hpp"
#include "storage/compaction.hpp"
#include "storage/fs/fs.hpp"
#include "storage/lock_file.hpp"
#include "storage/shared.hpp"
#include "storage/snapshot.hpp"

namespace dazevizer::database {

// The payload merge of a patch: the node's current payload in, the payload to store (or the error
// that refuses the patch) out.
using PayloadMerge = std::function<Result<json::Value>(const json::Value& current)>;

// The compaction interval when the caller gives none.
inline constexpr std::uint64_t kDefaultCompactionIntervalSecs = 7200;

// What one mutation statement did: the ids of the nodes it created (consecutive, in creation
// order) and the number of changes it asked for (DETACH DELETE's unlinks not counted).
struct MutationResult {
  std::vector<std::uint64_t> created_ids;
  std::uint64_t affected = 0;
};

template <class T>
class Database {
 public:
  // Opens the database at `path` (the main file; companions are the path plus a suffix): checks
  // the dimension, takes the locks of the lock file and the log for the access mode (immutable opens
  // verify the generation manifest instead), loads the main file or starts empty, recovers the log
  // (the bytes it cuts are kept in a file beside it) and replays it, and opens the log writer. A
  // read-write open records the element type when the database has no record yet. A relative `path`
  // is taken from the working directory of the open: a later change of directory changes no name.
  // Errors: InvalidInput (empty or NUL-holding path, dimension, missing main file on a read-only
  // open, another element type than the database holds, refused before anything is changed), Io
  // (among them a cut whose bytes could not be kept: the log is then left as it was), DatabaseLocked,
  // ImmutableGenerationInvalid (an immutable open's load that failed reading files a writer changed
  // meanwhile among them), CorruptedFile (among them a log whose header is damaged: it is left
  // untouched), RecoveryRequired (read-only and immutable opens of a log that holds records),
  // UnsupportedWalVersion, CapacityRejected, CapacityAllocationFailed. A failed open releases the
  // locks it took. `fs` must outlive the database.
  static Result<std::unique_ptr<Database>> open_with_config(const std::string& path, const DatabaseConfig& config,
                                                            storage::fs::FileSystem& fs = storage::fs::posix());

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Stops the compaction thread, forces the log buffer to stable storage (read-write only) and
  // releases the locks. Does not flush the table: the next read-write open replays the log.
  ~Database();

  // --- Lifecycle, flush and close (may be called without any host lock held; they block) ---

  // Registers one running operation. Errors: DatabaseClosed, InvalidInput when the count overflows.
  Result<OperationGuard> enter_operation() { return database::enter_operation(lifecycle_); }
  // Saves the table to the data files and resets the log, without registering. Errors: ReadOnly
  // "flush", the hook-depth InvalidInput, the save's errors (table and log unchanged), the log
  // reset's Io (the data files already hold everything).
  Result<void> flush_inner();
  // flush_inner inside a registered operation; DatabaseClosed once close has begun.
  Result<void> flush();
  // Refuses new operations, stops the compaction thread, waits for running operations, flushes
  // (read-write only) and releases the locks. A failed flush reopens the database and returns
  // its error. Errors: hook-depth InvalidInput, DatabaseClosed when a close began already.
  Result<void> close();

  // --- Single writes: each is one logged record; read-only handles refuse with ReadOnly ---

  // Inserts under the next free id and returns it. Errors: ReadOnly, DatabaseClosed, hook depth,
  // InvalidInput (payload not writable, id space exhausted), PayloadTooLarge, DimensionMismatch,
  // InvalidVector, the log's errors.
  Result<std::uint64_t> insert(std::span<const T> vector, json::Value payload);
  // As insert, with the caller's id: also InvalidInput for id 0 and NodeAlreadyExists.
  Result<void> insert_with_id(std::uint64_t id, std::span<const T> vector, json::Value payload);
  // Adds the edge or sets its weight. Errors: NodeNotFound (src, then dst), InvalidInput (weight not
  // finite, label too long), and those every write has.
  Result<void> link(std::uint64_t src, std::uint64_t dst, std::string_view label, float weight);
  // Deletes a node and every edge at it. Errors: NodeNotFound.
  Result<void> delete_node(std::uint64_t id);
  // Removes every edge src -> dst. Errors: NodeNotFound (src); a missing dst is no error.
  Result<void> unlink(std::uint64_t src, std::uint64_t dst);
  // Removes the edges src -> dst with this label. Errors as unlink.
  Result<void> unlink_label(std::uint64_t src, std::uint64_t dst, std::string_view label);
  // Replaces a node's payload. Errors: NodeNotFound, the payload errors.
  Result<void> update_payload(std::uint64_t id, json::Value payload);
  // Replaces a node's vector. Errors: DimensionMismatch, InvalidVector, NodeNotFound.
  Result<void> update_vector(std::uint64_t id, std::span<const T> vector);
  // Reads the node's payload, merges it and stores the result, all under one hold of the write lock,
  // so no write between the read and the store is lost. `merge` gets the current payload and returns
  // the payload to store, or the error that refuses the patch (returned as it is); it must not call
  // into this database. One UpdatePayload record, also when the merge changed nothing. Errors:
  // ReadOnly "patch_payload", DatabaseClosed, hook depth, NodeNotFound, the merge's errors, the
  // payload errors, the log's errors.
  Result<void> patch_payload(std::uint64_t id, const PayloadMerge& merge);
  // Flushes when the table's estimate exceeds the memory limit; a failed flush is logged, not returned.
  void check_memory_pressure();

  // --- Transactions (transaction.ipp): a list of operations validated, logged and applied as one ---

  // Commits `ops` atomically under one hold of the write lock: validates every operation against the
  // table and the operations before it, logs them as one batch with one sync, applies them, then
  // brings the Tarvik index up to date once. Returns the id of every Insert and InsertWithId, in
  // operation order. An empty list succeeds at once. Errors, each leaving the table and the log
  // unchanged: DatabaseClosed, ReadOnly "transaction commit", hook depth, InvalidInput (id 0, id
  // space exhausted, weight not finite, label too long, payload not writable), NodeAlreadyExists,
  // NodeNotFound, DimensionMismatch, InvalidVector, CapacityRejected, CapacityAllocationFailed,
  // PayloadTooLarge, then the log's WalClosed, Serialization and Io.
  Result<std::vector<std::uint64_t>> commit_ops(std::vector<TxOp<T>> ops);
  // One Insert per vector-payload pair, in list order, committed once; returns the new ids.
  // Errors: InvalidInput when the lists differ in length, then those of commit_ops.
  Result<std::vector<std::uint64_t>> batch_insert(std::vector<std::vector<T>> vectors,
                                                  std::vector<json::Value> payloads);
  // One InsertWithId per entry, committed once; returns the given ids. Errors as batch_insert.
  Result<std::vector<std::uint64_t>> batch_insert_with_ids(std::vector<std::uint64_t> ids,
                                                           std::vector<std::vector<T>> vectors,
                                                           std::vector<json::Value> payloads);

  // --- Migration (migrate.ipp) ---

  // Checks and claims the target of a migration to `new_path` with `new_dim` (MigrationTarget::claim):
  // every refusal of the request is InvalidInput, found before anything of this database is read.
  // Takes none of this database's locks.
  Result<MigrationTarget> claim_migration_target(const std::string& new_path, std::uint64_t new_dim) const;
  // Copies every live node (zero vector of the target's dimension, same payload) and every edge whose
  // target is live into a new read-write database at the claimed target, as one transaction, then
  // flushes it; returns the node ids ascending. Holds this table's read lock throughout; works on any
  // access mode and does not register. Errors: the new database's open, commit and flush errors,
  // after which every file it wrote is removed while the target is still locked; when a removal fails
  // too, Io naming the file left behind, followed by the error that failed the migration.
  Result<std::vector<std::uint64_t>> migrate_into(MigrationTarget target);
  // claim_migration_target, then migrate_into.
  Result<std::vector<std::uint64_t>> migrate_to(const std::string& new_path, std::uint64_t new_dim);

  // --- Compaction and publishing: registered, refused on read-only handles and inside a hook ---

  // Refreshes stale binary signatures, then saves the table and resets the log as a flush does.
  // Errors: ReadOnly "compact", DatabaseClosed, hook depth, the save's errors (table and log
  // unchanged), the log reset's Io (the data files already hold everything).
  Result<void> compact();
  // Flushes and writes the generation manifest for the flushed files, holding the registration and
  // the table's write lock from the save through the manifest write, so no write, flush or
  // compaction falls between them. The id is stored trimmed of white space at both ends; it only
  // ever enters the manifest's text, never a file name. Errors: ReadOnly
  // "publish_generation_manifest", DatabaseClosed, hook depth, InvalidInput "generation_id 不能为空"
  // (before anything is written), before the flush and only with nothing new to save those of
  // file_format::check_vector_companions (a vector file or flush marker that is gone), the flush's
  // errors, the manifest writer's Io and ImmutableGenerationInvalid. A failure after the flush may
  // leave files the standing manifest does not describe (a vector index save held back for it).
  Result<storage::snapshot::GenerationManifest> publish_generation_manifest(std::string_view generation_id);

  // --- Reads: no registration, no access-mode check; they keep working after close ---

  std::optional<NodeView<T>> get(std::uint64_t id) const;
  std::optional<json::OwnedValue> get_payload(std::uint64_t id) const;
  // Outgoing edges in stored order; empty for a node that does not exist.
  std::vector<Edge> get_edges(std::uint64_t id) const;
  // Incoming edges sorted by source id, then label bytes; only `label`'s when given.
  std::vector<IncomingEdge> get_incoming_edges(std::uint64_t id, std::optional<std::string_view> label = {}) const;
  // Live ids, ascending.
  std::vector<std::uint64_t> all_node_ids() const;
  std::uint64_t node_count() const;
  std::uint64_t dim() const;
  bool contains(std::uint64_t id) const;
  std::uint64_t estimated_memory() const;

  // --- Graph operations (graph/): registered operations that run in every access mode, except the
  // neighbourhood walk, which is a plain read ---

  // The reachability walk under the read lock. Errors: DatabaseClosed, then those of graph::traverse.
  Result<graph::ReachableSet> reachable(std::uint64_t start, const graph::ReachabilityConfig& config);
  // Ranks exactly the anchors by similarity to `query`. Errors: DatabaseClosed, then those of
  // graph::rank_within.
  Result<std::vector<SearchHit>> search_graph_first(std::span<const T> query, std::span<const std::uint64_t> anchor_ids,
                                                    std::uint64_t top_k, std::uint64_t max_anchor_nodes);
  // Community detection on a copy of the graph taken under the read lock; the propagation runs with
  // no lock held; centroids (when asked) from vectors read under a second read lock. Errors:
  // DatabaseClosed only.
  Result<graph::LeidenResult> leiden_cluster(std::uint64_t min_community_size, std::uint64_t max_iterations,
                                             bool compute_centroids);
  // The nodes within `depth` hops along out-edges, nearest first, then by id. Cannot fail.
  std::vector<std::uint64_t> neighbors(std::uint64_t start, std::uint64_t depth,
                                       const std::optional<std::vector<std::string>>& labels) const;

  // --- Searches (search.ipp): the pipeline entries, the exact search, fatigue state, batches ---

  // The final hits of one pipeline search. Errors, in order: InvalidInput when refractory fatigue is
  // asked of a read-only handle; DatabaseClosed; the hook-depth InvalidInput for a fatigue search
  // started from a hook (its thread may hold the fatigue lock); then the pipeline's errors.
  // A fatigue search holds the fatigue lock throughout, so fatigue searches run one at a time.
  Result<std::vector<SearchHit>> search_hybrid(std::optional<std::string_view> query_text, std::span<const T> query,
                                               const SearchConfig& config);
  // The seeds before graph expansion and the hits it added. Errors as search_hybrid.
  Result<GroupedHits> search_grouped(std::span<const T> query, const SearchConfig& config);
  // The final hits and the context the pipeline and the hooks filled. Errors as search_hybrid.
  Result<ContextHits> search_with_context(std::span<const T> query, const SearchConfig& config);
  // The exact top_k by the element type's similarity, query as given, under the read lock; no hook,
  // filter or index. Errors: DatabaseClosed, DimensionMismatch, then InvalidInput for top_k 0.
  Result<std::vector<SearchHit>> search_exact(std::span<const T> query, std::uint64_t top_k);
  // Forgets every node's refractory fatigue (nothing when the fatigue map's lock is poisoned). Waits
  // for a running fatigue search; works in every access mode and after close. Errors: the hook-depth
  // InvalidInput when called from a hook (its thread may hold the fatigue lock).
  Result<void> clear_search_state();
  // A handle sharing the table, the current hook, the registry and the lifecycle. Cannot fail.
  SearchHandle<T> search_handle() const;
  // One hit list per query, in order (see SearchHandle::search_batch). Errors: first InvalidInput when
  // refractory fatigue is asked of a read-only handle, then those of SearchHandle::search_batch.
  Result<std::vector<std::vector<SearchHit>>> search_batch(std::span<const std::vector<T>> queries,
                                                           const SearchConfig& config, std::uint64_t parallelism);
  // search_batch's checks, in its order, for `rows` queries of `row_length` elements each, before
  // they exist (see SearchHandle::check_batch_shape).
  Result<void> check_batch_shape(const SearchConfig& config, std::uint64_t parallelism, std::uint64_t rows,
                                 std::uint64_t row_length);

  // --- Settings: none is logged or saved; a reopen takes them from the open options again ---

  // Stores the limit (0 = none) read by the next insert's pressure check, reserve_nodes and searches.
  // Works on every handle, also after close.
  void set_memory_limit(std::uint64_t limit_bytes) noexcept;
  // The log's mode for every later append; waits for an append in progress. Errors: ReadOnly.
  Result<void> set_sync_mode(SyncMode mode);
  // Whether searches may build a missing Tarvik index. Errors: ReadOnly, hook-depth InvalidInput.
  Result<void> set_auto_build_tarvik(bool enabled);
  // Installs `hook` for later searches (null installs a fresh no-op hook); the previous one is
  // released outside the slot lock, so a library hook may unload there. Works after close.
  void set_hook(std::shared_ptr<SearchHook> hook);
  // Installs a fresh no-op hook, as at open.
  void clear_hook();
  // Reserves room for `additional` more nodes when the memory limit allows it. Errors: ReadOnly,
  // hook-depth InvalidInput, InvalidInput for 0, CapacityRejected, CapacityAllocationFailed.
  Result<void> reserve_nodes(std::uint64_t additional);

  // --- Text and property indexes: registered, refused on read-only handles and inside a hook; none
  // is logged. The text index reaches disk with the next flush; property indexes are never saved ---

  // Adds the node's text to the text index; a missing node is skipped. A session opened without
  // load_text_index reads the text sidecar before its first change, as the open would have. Errors:
  // ReadOnly, DatabaseClosed, hook-depth InvalidInput, and those of
  // file_format::read_text_sidecar_before_change (nothing changed).
  Result<void> index_text(std::uint64_t id, std::string_view text);
  // Adds a keyword for the node, found by keyword matching after build_text_index; a missing node
  // is skipped. Errors as index_text.
  Result<void> index_keyword(std::uint64_t id, std::string_view keyword);
  // Rebuilds the keyword matcher and the scoring statistics, reading the sidecar first as
  // index_text does. Errors as index_text.
  Result<void> build_text_index();
  // Indexes the top-level payload member `field` of every node (a no-op when already indexed);
  // writes keep it current from then on. Errors: ReadOnly, DatabaseClosed, hook-depth InvalidInput.
  Result<void> create_index(const std::string& field);
  // Stops indexing `field`; an unknown field is no error. Errors as create_index.
  Result<void> drop_index(const std::string& field);

  // --- Background compaction ---

  // Stops the running compaction thread, if any, and starts one that saves the table and resets the
  // log every `interval_secs` seconds. Errors: ReadOnly, DatabaseClosed, InvalidInput for 0, Io when
  // the thread cannot be started (the previous one is stopped then, and none runs).
  Result<void> enable_auto_compaction(std::uint64_t interval_secs = kDefaultCompactionIntervalSecs);
  // Stops and joins the compaction thread; nothing when none runs. Works after close.
  void disable_auto_compaction();

  // --- Query language (iql.ipp): registered operations ---

  // Parses `text` (no lock held), then runs the read query under the table's read lock. Works on
  // read-only handles. Errors: DatabaseClosed, QueryParse with the parser's text, the executor's.
  Result<std::vector<query::QueryRow<T>>> iql(std::string_view text);
  // Runs a CREATE, or a MATCH followed by CREATE, SET, DELETE or DETACH DELETE, as one transaction
  // through commit_ops; a read query changes nothing and returns an empty result. Errors: ReadOnly
  // "iql_mut", DatabaseClosed, hook-depth InvalidInput, QueryParse, the executor's (a SET or DELETE
  // whose MATCH finds more rows than the row cap is refused before anything is logged), InvalidInput
  // when the new ids would run out, the commit's.
  Result<MutationResult> iql_mut(std::string_view text);

  // --- Shared state for search handles, the pipeline and the later engine operations ---

  // The path the database was opened by, led by the open's working directory where it was relative.
  const std::string& path() const noexcept { return path_; }
  AccessMode access_mode() const noexcept { return access_mode_; }
  bool is_read_only() const noexcept { return access_mode_ != AccessMode::ReadWrite; }
  bool single_file() const noexcept { return single_file_; }
  std::uint64_t memory_limit_bytes() const noexcept { return memory_limit_bytes_.load(std::memory_order_relaxed); }
  const storage::TableHandle<T>& memtable() const noexcept { return memtable_; }
  const storage::WalHandle& wal() const noexcept { return wal_; }
  const LifecycleHandle& lifecycle() const noexcept { return lifecycle_; }
  const BuildRegistryHandle& tarvik_builds() const noexcept { return tarvik_builds_; }
  const std::shared_ptr<PoisonableMutex>& fatigue_lock() const noexcept { return fatigue_lock_; }
  // The installed hook, read under the slot lock so a concurrent change never tears it.
  std::shared_ptr<SearchHook> hook() const;
  // True while the lock descriptors are held (until close or destruction).
  bool holds_lock_file() const;

 private:
  // What an open assembles.
  struct Parts {
    std::string path;
    storage::TableHandle<T> memtable;
    storage::WalHandle wal;
    std::optional<storage::OpenLocks> locks;
    std::uint64_t memory_limit_bytes = 0;
    bool single_file = false;
    AccessMode access_mode = AccessMode::ReadWrite;
    storage::fs::FileSystem* fs = nullptr;
  };
  // The open once its exclusion is settled: loads, recovers, opens the log writer. `locks` are the
  // locks the database keeps: none for immutable opens, and none for a migration target, whose lock
  // file the migration holds itself for the target's whole life. An immutable open passes its checked
  // `generation`, and only the files it lists are loaded. Errors: those of open_with_config after its
  // locks.
  static Result<std::unique_ptr<Database>> open_excluded(
      const std::string& path, const DatabaseConfig& config, storage::fs::FileSystem& fs,
      std::optional<storage::OpenLocks> locks,
      std::optional<storage::snapshot::CheckedGeneration> generation = std::nullopt);
  // Only the opens can make one (explicit, so `{}` cannot).
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  Database(OpenKey, Parts parts);

 private:

  // The first steps of every single write: read-only refusal, registration, hook-depth refusal.
  Result<OperationGuard> begin_write(std::string_view operation);
  // Validates under the write lock, appends the record that make_entry builds under the log mutex,
  // then applies the change; all three see the table under one hold of the write lock. `validate` may
  // also make room in the table (never change what it holds), so that applying allocates nothing.
  template <class Validate, class MakeEntry, class Apply>
  Result<void> logged_write(Validate&& validate, MakeEntry&& make_entry, Apply&& apply);
  // logged_write of an insert of `vector` and `payload` under the id `validate(table)` gives, whose
  // allocations all happen before its record is written.
  template <class Validate>
  Result<void> prepared_insert_write(std::span<const T> vector, json::Value payload, Validate&& validate);
  // logged_write of a payload update of node `id`: `prepare(table)` checks it and gives its prepared
  // change, with `text` the new payload's text to log, so that applying it allocates nothing.
  template <class Prepare>
  Result<void> prepared_payload_write(std::uint64_t id, std::string& text, Prepare&& prepare);
  // The steps of an index operation: those of a single write, then `effect` on the table under one
  // hold of the write lock.
  template <class Effect>
  Result<void> index_operation(std::string_view operation, Effect&& effect);
  // Saves the table and resets the log; the caller holds the table's write lock. Where a file the
  // writer holds lost its name to nothing, the whole state is saved there again.
  Result<void> save_and_clear_log_locked();
  // What the next save does about the writer's files' names: SaveAgain (the table then counts as
  // unsaved) where one holds nothing now, Refuse where all are the writer's. Errors: name_lost where
  // another file took a name. The caller holds the table's write lock.
  Result<storage::LostNames> lost_names_locked();
  // Whether the table and the log hold nothing that is not in the data files already.
  bool nothing_to_save();
  // A publication's flush and its manifest; the caller holds the table's write lock.
  Result<storage::snapshot::GenerationManifest> save_and_write_manifest_locked(std::string_view generation_id);
  // A publication's hold on a pending vector index save: released before its flush, which may then
  // save the index (true when there was a hold), and taken again after it for a save still pending,
  // which then waits for the next change (warned of when a manifest was written). The caller holds
  // the table's write lock.
  bool release_index_save();
  void hold_pending_index_save(bool published);
  // Takes the compaction thread out of its slot and stops it (outside the slot lock).
  void stop_compaction();

  // Fields in release order: the destructor releases them front to back.
  std::string path_;
  storage::TableHandle<T> memtable_;
  storage::WalHandle wal_;
  std::optional<storage::CompactionThread> compaction_;  // under slot_mutex_
  std::optional<storage::OpenLocks> locks_;              // under slot_mutex_
  std::shared_ptr<SearchHook> hook_;                     // under slot_mutex_
  std::shared_ptr<PoisonableMutex> fatigue_lock_;
  BuildRegistryHandle tarvik_builds_;
  LifecycleHandle lifecycle_;
  std::atomic<std::uint64_t> memory_limit_bytes_;
  bool single_file_;
  AccessMode access_mode_;
  storage::fs::FileSystem* fs_;
  // Guards the slots that setters may change while searches and close read them.
  mutable PoisonableMutex slot_mutex_;
};

// A stored weight as callers see it: widened, rounded to six decimals (halves away from zero), so
// the float nearest 0.1 reads as 0.1.
inline double display_weight(float weight) noexcept { return std::round(static_cast<double>(weight) * 1e6) / 1e6; }

extern template class Database<f16>;
extern template class Database<float>;
extern template class Database<std::uint64_t>;

}  // namespace dazevizer::database
