// For the native tests: the ids a test expects, in order.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvel::testing {

// from, from + 1, ..., to - 1
inline std::vector<std::size_t> iota(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

}  // namespace quorvel::testing
