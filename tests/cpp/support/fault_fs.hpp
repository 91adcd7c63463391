// Shared set-ups on the fault-injecting file system.
#pragma once

#include <gtest/gtest.h>

#include "storage/fs/fault.hpp"

namespace dazevizer::testing {

// A FaultFs holding a durable, empty "data" directory.
inline void make_data_dir(storage::fs::FaultFs& fs) {
  ASSERT_TRUE(fs.mkdir("data").has_value());
  ASSERT_TRUE(fs.sync_dir(".").has_value());
}

}  // namespace dazevizer::testing
