// A published generation stays valid until the next flush of the writable handle.
#include <gtest/gtest.h>

#include "storage/file_format_test_support.hpp"
#include "storage/snapshot.hpp"
#include "vector/vector.hpp"

namespace dazevizer::storage::file_format_test {
namespace {

TEST(GenerationFlushTest, AnyLaterFlushInvalidatesTheManifest) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  const std::string dtype(VectorType<float>::name);
  save_ok(fs, table);
  ASSERT_TRUE(snapshot::write_manifest(fs, kDb, "g1", dtype, table.dim(), table.payloads().size()).has_value());
  ASSERT_TRUE(snapshot::check_generation(fs, kDb, dtype).has_value());

  save_ok(fs, table);  // nothing changed, yet the marker's generation moves on
  auto stale = snapshot::check_generation(fs, kDb, dtype);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), ErrorKind::ImmutableGenerationInvalid);
  EXPECT_EQ(stale.error().text(), "data/db.idb.flush_ok 大小或校验和不匹配: data/db.idb.manifest.json");

  ASSERT_TRUE(snapshot::write_manifest(fs, kDb, "g2", dtype, table.dim(), table.payloads().size()).has_value());
  EXPECT_TRUE(snapshot::check_generation(fs, kDb, dtype).has_value());
}

}  // namespace
}  // namespace dazevizer::storage::file_format_test
