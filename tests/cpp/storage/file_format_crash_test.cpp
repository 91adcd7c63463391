// Crash safety of the flush: a failure or a power cut at every file-system call of a flush, then
// the open the engine will do (load, then replay the log's committed entries). The result must be
// the state before the flush with every logged write applied: no flushed vector is ever lost, and
// a read-only open gives that state too or refuses the torn pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <variant>

#include "storage/file_format/paths.hpp"
#include "storage/file_format_test_support.hpp"
#include "storage/wal/reader.hpp"
#include "storage/wal/wal.hpp"

namespace dazevizer::storage::file_format_test {
namespace {

using file_format::AccessMode;
using Entry = WalEntry<float>;
constexpr std::uint64_t kDim = 4;

// Applies one logged write the way the engine's replay does: only when it still makes sense, and
// dropping whatever the table refuses, so that replaying an entry twice changes nothing.
void apply(MemTable<float>& table, const Entry& entry) {
  struct Visitor {
    MemTable<float>& t;
    void operator()(const wal::TxBegin&) const {}
    void operator()(const wal::TxCommit&) const {}
    void operator()(const wal::Insert<float>& e) const {
      (void)t.apply_logged_insert(e.id, e.vector, J(e.payload));
    }
    void operator()(const wal::Link& e) const {
      if (t.contains(e.src) && t.contains(e.dst)) (void)t.link(e.src, e.dst, e.label, e.weight);
    }
    void operator()(const wal::Delete& e) const {
      if (t.contains(e.id)) (void)t.delete_node(e.id);
    }
    void operator()(const wal::Unlink& e) const {
      if (t.contains(e.src)) (void)t.unlink(e.src, e.dst);
    }
    void operator()(const wal::UnlinkLabel& e) const {
      if (t.contains(e.src)) (void)t.unlink_label(e.src, e.dst, e.label);
    }
    void operator()(const wal::UpdatePayload& e) const {
      if (t.contains(e.id)) (void)t.update_payload(e.id, J(e.payload));
    }
    void operator()(const wal::UpdateVector<float>& e) const {
      if (t.contains(e.id)) (void)t.update_vector(e.id, e.vector);
    }
  };
  std::visit(Visitor{table}, entry);
}

std::vector<float> vec(std::uint64_t seed) { return row<float>(seed, kDim); }

// The stored part of a text index; it is not in the log, so only a flush keeps it.
struct TextState {
  index::TextIndex::KeywordMap keywords;
  index::TextIndex::PostingMap postings;
  bool operator==(const TextState&) const = default;
};

TextState text_state(const MemTable<float>& table) {
  return {table.text_index().keywords(), table.text_index().postings()};
}

// What an open must show besides the state.
struct Sidecars {
  bool text = false;
  std::vector<TextState> text_allowed;
};

enum class IndexUse {
  None,     // no Tarvik index at either flush
  Kept,     // an index at the first flush, kept up to date by the logged writes
  Dropped,  // an index at the first flush, dropped before the flush under test
};

struct Scenario {
  const char* name;
  bool single_file;
  bool free_slots;             // the flushed table has free slots that inserts reuse
  std::vector<Entry> entries;  // logged after the first flush, before the flush under test
  IndexUse index = IndexUse::None;
  bool text = false;  // text indexed before the first flush, and more before the flush under test
};

std::vector<Scenario> scenarios() {
  const std::vector<Entry> appends = {wal::Insert<float>{10, vec(10), "10"}, wal::Insert<float>{11, vec(11), "[11]"},
                                      wal::Link{10, 1, "new", 1.0f}};
  const std::vector<Entry> mixed = {
      wal::UpdateVector<float>{1, vec(101)},     // a flushed row changes: the vector file is rewritten
      wal::Insert<float>{20, vec(20), "\"a\""},  // reuses a free slot
      wal::Insert<float>{21, vec(21), "{}"},
      wal::Insert<float>{22, vec(22), "22"},  // appends
      wal::Delete{3},
      wal::Link{1, 20, "x", 0.5f},
      wal::UnlinkLabel{1, 3, "knows"},
      wal::UpdatePayload{4, R"({"p":4})"},
  };
  // Changes that leave the main and vector files the same size: rows rewritten in place, and a
  // delete plus an insert of an equal-length payload that reuses the slot.
  const std::vector<Entry> same_size = {
      wal::UpdateVector<float>{1, vec(101)},
      wal::UpdateVector<float>{4, vec(104)},
      wal::Delete{6},
      wal::Insert<float>{30, vec(30), R"({"n":9})"},
  };
  using enum IndexUse;
  return {
      {"append", false, false, appends},
      {"rewrite", false, true, mixed},
      {"single file", true, true, mixed},
      {"append with an index", false, false, appends, Kept},
      {"rewrite with an index", false, true, mixed, Kept},
      {"vector updates with an index", false, false, same_size, Kept},
      {"vector updates, index dropped", false, false, same_size, Dropped},
      {"single file with an index", true, false, same_size, Kept},
      {"rewrite with text", false, true, mixed, None, true},
      {"vector updates with an index and text", false, false, same_size, Kept, true},
  };
}

// One run: a flushed table, logged writes applied, then the flush under test with a fault armed.
struct FlushRun {
  FaultFs fs;
  MemTable<float> table = MemTable<float>(kDim);
  std::optional<Wal> wal;
  State flushed;   // as the first flush left it
  State expected;  // with every logged write applied
  TextState flushed_text;
  TextState expected_text;
  bool log_forced = false;
  const Scenario& scenario;

  explicit FlushRun(const Scenario& s) : scenario(s) {
    make_data_dir(fs);
    memtable_test::insert_nodes(table, 1, 6);
    EXPECT_TRUE(table.link(1, 3, "knows", 2.0f).has_value());
    if (s.free_slots) {
      EXPECT_TRUE(table.delete_node(5).has_value());
      EXPECT_TRUE(table.delete_node(2).has_value());
    }
    if (s.index != IndexUse::None) {
      // Enough nodes that the logged writes stay below the share of changes that drops an index.
      memtable_test::insert_nodes(table, 40, 30);
      memtable_test::install_index(table);
    }
    if (s.text) {
      table.mutable_text_index().add_keyword(1, "alpha");
      table.mutable_text_index().add_text(4, "flushed words");
    }
    save_ok(fs, table, s.single_file);
    flushed = state(table);
    flushed_text = text_state(table);
    auto opened = Wal::open_with_sync(fs, kDb, SyncMode::Normal);
    EXPECT_TRUE(opened.has_value());
    wal.emplace(std::move(*opened));
    for (const Entry& e : s.entries) {
      EXPECT_TRUE(wal->append(e).has_value());
      apply(table, e);
    }
    if (s.index == IndexUse::Kept) {
      EXPECT_TRUE(table.tarvik_index().has_value());
    }
    if (s.index == IndexUse::Dropped) table.drop_tarvik();
    if (s.text) {
      table.mutable_text_index().add_keyword(4, "beta");
      table.mutable_text_index().add_text(1, "later words");
    }
    expected = state(table);
    expected_text = text_state(table);
  }

  // What may be found after a power cut: every logged write applied; or, while the log was not yet
  // forced ("normal" mode leaves it in the OS cache), the flushed state, as the vector-file flush
  // changes no file before it forces the log and a single-file flush replaces the main file whole.
  std::vector<State> durable() const {
    if (log_forced) return {expected};
    return {expected, flushed};
  }

  Sidecars sidecars() const { return {scenario.text, {flushed_text, expected_text}}; }

  // The flush as the engine runs it: force the log, save, clear the log only after success. The
  // clear belongs to the log and has crash tests of its own; faults here are aimed at the save.
  Result<void> flush() {
    auto saved = save();
    if (!saved) return saved;
    return wal->clear();
  }

  Result<void> save() {
    auto forced_log = [this, force = file_format::force_of(*wal)]() -> Result<file_format::Placements> {
      auto forced = force();
      log_forced = forced.has_value();
      return forced;
    };
    // The engine clears the log once the data files are saved, even when the text sidecar failed.
    file_format::SavedMainFile saved_main;
    auto saved = file_format::save(fs, table, kDb, scenario.single_file, forced_log, saved_main);
    if (!saved) return fail(std::move(saved.error()));
    return {};
  }
};

// An installed index after the replay names only live nodes and every live node, each in its slot
// and coded from the vector the node holds: a stale one would return deleted nodes from a search.
void expect_index_is_live(const MemTable<float>& table, const std::string& where) {
  if (!table.tarvik_index()) return;
  const index::Tarvik& t = *table.tarvik_index();
  std::set<std::uint64_t> named;
  for (std::uint32_t i = 0; i < t.node_count(); ++i) {
    if (t.tombstoned(i)) continue;
    const std::uint64_t id = t.id_of(i);
    ASSERT_TRUE(table.contains(id)) << where << ": the installed index names deleted node " << id;
    EXPECT_EQ(t.slot_of(i), table.id_to_slot().at(id)) << where << ": node " << id;
    index::Bq2Store code(t.dim());
    code.push_from_vector(*table.vec_pool().get(table.id_to_slot().at(id)));
    EXPECT_TRUE(std::ranges::equal(code.pos_code(0), t.codes().pos_code(i)) &&
                std::ranges::equal(code.strong_code(0), t.codes().strong_code(i)))
        << where << ": node " << id << " is indexed with another vector";
    named.insert(id);
  }
  EXPECT_EQ(named.size(), table.payloads().size()) << where << ": the installed index misses live nodes";
}

// Whichever text an open finds, it is what a flush wrote: the first flush's or the new one's.
void expect_text_is_flushed(const MemTable<float>& table, const std::vector<TextState>& allowed,
                            const std::string& where) {
  const TextState found = text_state(table);
  EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), found) != allowed.end())
      << where << ": the text index holds " << found.keywords.size() << " keywords and " << found.postings.size()
      << " terms, not what a flush wrote";
}

// The open the engine will do: load, then replay the committed entries of the log.
Result<State> reopen(FaultFs& fs, AccessMode access, const Sidecars& sidecars = {}, const std::string& where = {}) {
  file_format::LoadOptions options;
  options.access_mode = access;
  options.load_text_index = sidecars.text;
  auto table = file_format::load<float>(fs, kDb, kDim, options);
  if (!table) return fail(std::move(table.error()));
  auto log = read_entries<float>(fs, kDb);
  if (!log) return fail(std::move(log.error()));
  for (const Entry& e : log->entries) apply(*table, e);
  expect_index_is_live(*table, where);
  if (sidecars.text) expect_text_is_flushed(*table, sidecars.text_allowed, where);
  return state(*table);
}

void expect_one_of(const State& found, const std::vector<State>& allowed, const std::string& where) {
  EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), found) != allowed.end())
      << where << ": found " << ::testing::PrintToString(found) << "\n expected "
      << ::testing::PrintToString(allowed.front());
}

void expect_recovers(FaultFs& fs, const std::vector<State>& allowed, const std::string& where,
                     const Sidecars& sidecars = {}) {
  auto read_only = reopen(fs, AccessMode::ReadOnly, sidecars, where + " (read-only)");
  if (read_only) {
    expect_one_of(*read_only, allowed, where + " (read-only)");
  } else {
    EXPECT_EQ(read_only.error().text(), kTornPairRefusedText) << where;
  }
  auto read_write = reopen(fs, AccessMode::ReadWrite, sidecars, where + " (read-write)");
  ASSERT_TRUE(read_write.has_value()) << where << ": " << read_write.error().display();
  expect_one_of(*read_write, allowed, where + " (read-write)");
}

// The repaired table is flushed and opened again, still whole.
void expect_reflush_keeps_state(FaultFs& fs, const std::vector<State>& allowed, const std::string& where) {
  auto table = file_format::load<float>(fs, kDb, kDim, {});
  ASSERT_TRUE(table.has_value()) << where;
  auto log = read_entries<float>(fs, kDb);
  ASSERT_TRUE(log.has_value());
  for (const Entry& e : log->entries) apply(*table, e);
  const State repaired = state(*table);
  expect_one_of(repaired, allowed, where);
  save_ok(fs, *table);
  auto reopened = file_format::load<float>(fs, kDb, kDim, {});
  ASSERT_TRUE(reopened.has_value()) << where;
  EXPECT_EQ(state(*reopened), repaired) << where << " (after a second flush)";
}

// Every file of the data directory with its bytes.
std::map<std::string, std::string> data_files(const FaultFs& fs) {
  std::map<std::string, std::string> files;
  for (const std::string& name : fs.list_dir("data")) files[name] = fs.file_bytes("data/" + name).value_or("<dir>");
  return files;
}

std::uint64_t calls_of_a_clean_flush(const Scenario& s) {
  FlushRun run(s);
  const std::uint64_t before = run.fs.call_count();
  EXPECT_TRUE(run.save().has_value());
  return run.fs.call_count() - before;
}

TEST(FlushCrashTest, PowerCutAtEveryCall) {
  for (const Scenario& s : scenarios()) {
    const std::uint64_t calls = calls_of_a_clean_flush(s);
    ASSERT_GT(calls, 10u);
    for (std::uint64_t k = 1; k <= calls + 1; ++k) {
      const std::string where = std::string(s.name) + ", power cut at call " + std::to_string(k);
      FlushRun run(s);
      run.fs.power_cut_at_call(k);
      (void)run.flush();
      run.wal.reset();
      run.fs.reboot();
      expect_recovers(run.fs, run.durable(), where, run.sidecars());
      expect_reflush_keeps_state(run.fs, run.durable(), where);
    }
  }
}

TEST(FlushCrashTest, FailureAtEveryCallThenCrashOrRetry) {
  for (const Scenario& s : scenarios()) {
    const std::uint64_t calls = calls_of_a_clean_flush(s);
    for (std::uint64_t k = 1; k <= calls; ++k) {
      const std::string where = std::string(s.name) + ", failure at call " + std::to_string(k);
      {
        // The process dies after the failed flush; what it wrote stays in the OS cache.
        FlushRun run(s);
        run.fs.fail_call(k, /*torn_prefix=*/5);
        (void)run.flush();
        run.wal.reset();
        expect_recovers(run.fs, {run.expected}, where, run.sidecars());
        // And the power goes too before anyone opens it.
        run.fs.power_cut();
        expect_recovers(run.fs, run.durable(), where + " and a power cut", run.sidecars());
      }
      {
        // The database lives on: the same table flushes again and the files hold its state.
        FlushRun run(s);
        run.fs.fail_call(k, /*torn_prefix=*/5);
        if (run.flush()) continue;
        if (!run.wal->is_open()) {
          // The failure struck the log's fsync: records it acknowledged may be lost, so every later
          // flush refuses before touching a data file, until the database is opened again.
          const auto files = data_files(run.fs);
          auto again = run.flush();
          ASSERT_FALSE(again.has_value()) << where;
          EXPECT_EQ(again.error().kind(), ErrorKind::WalClosed) << where;
          EXPECT_EQ(data_files(run.fs), files) << where;
          continue;
        }
        ASSERT_TRUE(run.flush().has_value()) << where << ", retry";
        EXPECT_EQ(state(run.table), run.expected) << where;
        run.wal.reset();
        run.fs.power_cut();
        expect_recovers(run.fs, {run.expected}, where + ", retried", run.sidecars());
      }
    }
  }
}

// The writer closed with an acknowledged record it may have lost: a flush that went ahead would save
// the table as if the log covered it, and a torn pair would then be repaired from a log without it.
TEST(FlushCrashTest, AFailedAppendWhoseCutBackFailsRefusesEveryFlushUntilReopen) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    FlushRun run(s);
    // After the look at the log's name, the record's write tears, then the cut fails.
    run.fs.fail_call(2, /*torn_prefix=*/5, /*count=*/2);
    ASSERT_FALSE(run.wal->append(Entry{wal::Delete{1}}).has_value());
    ASSERT_FALSE(run.wal->is_open());
    const auto files = data_files(run.fs);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto flushed = run.flush();
      ASSERT_FALSE(flushed.has_value());
      EXPECT_EQ(flushed.error().kind(), ErrorKind::WalClosed);
    }
    EXPECT_EQ(data_files(run.fs), files);
    run.wal.reset();
    run.fs.power_cut();
    expect_recovers(run.fs, run.durable(), s.name, run.sidecars());
  }
}

}  // namespace
}  // namespace dazevizer::storage::file_format_test
