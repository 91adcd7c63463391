// Release of the mapped vector pages after a flush: a private mapping's changed pages would be lost
// on Linux, so the pool gives the advice only while no mapped row has changed.
#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage {

template <class T>
void MemTable<T>::advise_cold_vectors_dontneed() {
  vec_pool_.advise_dontneed();
}

template void MemTable<f16>::advise_cold_vectors_dontneed();
template void MemTable<float>::advise_cold_vectors_dontneed();
template void MemTable<std::uint64_t>::advise_cold_vectors_dontneed();

}  // namespace dazevizer::storage
