/*
 * Lists the names of one database's files: the path itself and its companions, built by the
 * file_format, snapshot, log and lock helpers, plus a second list that adds each name's ".tmp"
 * temporary.
 */
#include "storage/database_files.hpp"

#include "storage/file_format/element_type.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/lock_file.hpp"
#include "storage/snapshot.hpp"
#include "storage/wal/wal.hpp"

namespace dazevizer::storage {

std::vector<std::string> database_files(std::string_view db_path) {
  namespace ff = file_format;
  return {
      std::string(db_path),
      ff::vector_path(db_path),
      ff::marker_path(db_path),
      ff::tarvik_path(db_path),
      ff::tarvik_meta_path(db_path),
      ff::text_path(db_path),
      ff::text_meta_path(db_path),
      ff::element_type_path(db_path),
      ff::with_suffix(db_path, snapshot::kManifestSuffix),
      wal_path(db_path),
      lock_path(db_path),
  };
}

std::vector<std::string> database_file_names(std::string_view db_path) {
  std::vector<std::string> names;
  for (const std::string& file : database_files(db_path)) {
    // Each name is followed at once by its temporary, so the result holds twice as many entries as
    // database_files, in the same order.
    names.push_back(file);
    names.push_back(file_format::with_suffix(file, ".tmp"));
  }
  return names;
}

}  // namespace dazevizer::storage
