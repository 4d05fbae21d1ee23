// Reproducible incompressible test content.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace tarnwall::test {

// Size pseudo-random bytes; the same Seed gives the same bytes.
inline std::string RandomBytes(std::size_t Size, unsigned Seed = 12345) {
  std::mt19937 rng(Seed);
  std::string bytes(Size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

} // namespace tarnwall::test
