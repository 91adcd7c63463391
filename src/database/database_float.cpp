// Database<float> with all its members, in a unit of its own.
#include "database/database_members.ipp"

namespace dazevizer::database {

template class Database<float>;

}  // namespace dazevizer::database
