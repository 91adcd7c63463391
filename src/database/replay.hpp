// Replay: applying the committed entries of the log to a freshly loaded table at open. Idempotent:
// an entry is applied only where it still makes sense against the table (the data files may hold
// its effect already, after a flush whose log reset failed), and every refusal is dropped.
#pragma once

#include "storage/memtable/memtable.hpp"
#include "storage/wal/entry.hpp"

namespace dazevizer::database {

// Applies one entry to `table`, which nothing else can reach yet. Refuses nothing: only memory running
// out stops it (std::bad_alloc, which fails the open). Writes at most one debug event (an insert of a
// live id). Inserts raise the next-id counter even when refused.
template <class T>
void replay_entry(storage::MemTable<T>& table, storage::WalEntry<T>&& entry);

}  // namespace dazevizer::database
