// Every name the system gives a file of one database: the main file at the database path and its
// companions, each the path with a suffix appended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dazevizer::storage {

// The main file, vector file, flush marker, sidecars with their meta records, element-type record,
// generation manifest, log and lock file of the database at `db_path`.
std::vector<std::string> database_files(std::string_view db_path);

// database_files, each followed by its temporary ("<name>.tmp").
std::vector<std::string> database_file_names(std::string_view db_path);

}  // namespace dazevizer::storage
