// What dazevizer can do so far, shown from C++.
#include <cstdio>

#include "error.hpp"

int main() {
  using dazevizer::IlvarenError;
  std::printf("dazevizer demo\n");
  std::printf("errors carry bilingual texts: %s\n", IlvarenError::node_not_found(42).display().c_str());
  return 0;
}
