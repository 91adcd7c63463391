// The bulk build's last pass on its own, for graphs made by other means (the tests' hand-made rows).
// Internal to the index.
#pragma once

#include "index/tarvik/tarvik.hpp"

namespace dazevizer::index {

// Links every node that layer 0 does not lead to from node 0 (a bulk-built index's entry) from a
// reached row with a free cell, nearest first; a node stays out only while every reached row is full.
void link_unreached_nodes(Tarvik& index);

}  // namespace dazevizer::index
