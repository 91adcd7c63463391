// Database<f16> with all its members, in a unit of its own.
#include "database/database_members.ipp"

namespace dazevizer::database {

template class Database<f16>;

}  // namespace dazevizer::database
