// Database<std::uint64_t> with all its members, in a unit of its own.
#include "database/database_members.ipp"

namespace dazevizer::database {

template class Database<std::uint64_t>;

}  // namespace dazevizer::database
