// Settings of one keyword index, fixed when the index is created: stop words (compared with the
// lower-cased token) and the BM25 parameters k1 (term-frequency saturation) and b (length
// normalisation). A plain value; copied into each index.
#pragma once

#include <set>
#include <string>

namespace lanternfolio {

struct HybridConfiguration {
  std::set<std::string> stop_words;
  float k1 = 1.2f;
  float b = 0.75f;
};

}  // namespace lanternfolio
