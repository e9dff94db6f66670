#ifndef PLATFORM_KUBE_TESTING_RANDOM_TEXT_H_
#define PLATFORM_KUBE_TESTING_RANDOM_TEXT_H_

// Generated parser inputs for tests: texts made of pieces that matter to a
// grammar, so that a few thousand of them reach its edge cases.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace platform::kube::testing {

// `count` texts of 1 to `max_pieces` pieces each, the same for one seed.
inline std::vector<std::string> RandomTexts(const std::vector<std::string>& pieces, int count,
                                            int max_pieces, uint32_t seed = 1215) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % static_cast<uint32_t>(max_pieces)) + 1;
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace platform::kube::testing

#endif  // PLATFORM_KUBE_TESTING_RANDOM_TEXT_H_
