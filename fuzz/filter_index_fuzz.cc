// Property fuzz target for the metadata filter index: random chunk metadata and a random Filter,
// both drawn from the input bytes over a small vocabulary (so values collide and ranges hit).
// Some chunks are removed again. Whenever candidate_set plans the filter, its answer must be
// ascending, distinct, made of live offsets only, and contain every live chunk that `matches`
// accepts, except chunks holding an infinite or NaN Float (never indexed, so Eq, In and finite
// ranges cannot find them by design); equals_set must list exactly the live chunks holding the
// value.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/filter/filter.h"
#include "core/filter/metadata_filter_index.h"

namespace {

using lanternfolio::Filter;
using lanternfolio::MetadataMap;
using lanternfolio::MetadataValue;

void check(bool condition) {
  if (!condition) std::abort();
}

// Reads bytes in order; zero once the input is exhausted, so every input is a complete case.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::size_t below(std::size_t n) { return next() % n; }
  bool done() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::string field(Bytes& in) {
  static const char* const kFields[] = {"a", "b", "c", ""};
  return kFields[in.below(4)];
}

MetadataValue value(Bytes& in) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static const char* const kStrings[] = {"", "x", "y", "\xc3\xa9"};
  static const std::int64_t kIntegers[] = {0, 1, -1, 2, 9007199254740993LL, std::numeric_limits<std::int64_t>::min()};
  static const double kFloats[] = {0.0, -0.0, 1.0, 2.5, -1.0, std::nan(""), kInf, -kInf, 9007199254740992.0, 1e-310};
  switch (in.below(5)) {
    case 0: return std::string(kStrings[in.below(4)]);
    case 1: return kIntegers[in.below(6)];
    case 2: return kFloats[in.below(10)];
    case 3: return (in.next() & 1) != 0;
    default: return lanternfolio::TimestampMillis{static_cast<std::int64_t>(in.below(4)) - 1};
  }
}

Filter filter(Bytes& in, int depth) {
  const std::size_t kind = in.below(depth > 3 ? 5 : 7);
  switch (kind) {
    case 0: return Filter::eq(field(in), value(in));
    case 1: return Filter::ne(field(in), value(in));
    case 2: {
      std::vector<MetadataValue> values(in.below(4));
      for (auto& v : values) v = value(in);
      return Filter::in(field(in), std::move(values));
    }
    case 3: {
      std::string name = field(in);
      const std::uint8_t bounds = in.next();
      std::optional<MetadataValue> lower;
      std::optional<MetadataValue> upper;
      if ((bounds & 1) != 0) lower = value(in);
      if ((bounds & 2) != 0) upper = value(in);
      return Filter::range(std::move(name), std::move(lower), std::move(upper));
    }
    case 4: return Filter::exists(field(in));
    default: {
      std::vector<Filter> children(in.below(4));
      for (auto& child : children) child = filter(in, depth + 1);
      return kind == 5 ? Filter::all_of(std::move(children)) : Filter::any_of(std::move(children));
    }
  }
}

bool has_non_finite(const MetadataMap& metadata) {
  for (const auto& [name, stored] : metadata) {
    if (const auto* number = std::get_if<double>(&stored); number != nullptr && !std::isfinite(*number)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  // Offsets are spaced by a stride so that some cases span several 65,536-offset blocks.
  const std::size_t chunk_count = in.below(33);
  const std::size_t stride = 1 + (in.next() & 0x80 ? 40000 : in.below(3));
  std::vector<MetadataMap> metadata(chunk_count);
  for (auto& map : metadata) {
    const std::size_t fields = in.below(4);
    for (std::size_t f = 0; f < fields; ++f) map.insert_or_assign(field(in), value(in));
  }
  const Filter query = filter(in, 0);

  lanternfolio::MetadataFilterIndex index;
  for (std::size_t i = 0; i < chunk_count; ++i) index.insert(i * stride, metadata[i]);
  std::vector<bool> live(chunk_count, true);
  for (std::size_t i = 0; i < chunk_count && !in.done(); ++i) {
    if ((in.next() & 3) == 0) {
      index.remove(i * stride, metadata[i]);
      live[i] = false;
    }
  }
  std::size_t live_count = 0;
  for (bool l : live) live_count += l ? 1 : 0;
  check(index.size() == live_count);

  auto candidates = index.candidate_set(query);
  if (candidates && *candidates) {
    const std::vector<std::size_t>& set = **candidates;
    for (std::size_t k = 0; k < set.size(); ++k) {
      check(k == 0 || set[k - 1] < set[k]);
      check(set[k] % stride == 0 && set[k] / stride < chunk_count && live[set[k] / stride]);
    }
    for (std::size_t i = 0; i < chunk_count; ++i) {
      if (!live[i] || has_non_finite(metadata[i])) continue;
      auto matched = query.matches(metadata[i]);
      if (matched && *matched) check(std::binary_search(set.begin(), set.end(), i * stride));
    }
  }

  // equals_set for one drawn (field, value) against a direct scan (a non-finite Float is never
  // indexed, so its answer is empty).
  const std::string probe_field = field(in);
  const MetadataValue probe_value = value(in);
  const auto* probe_float = std::get_if<double>(&probe_value);
  const bool indexable = probe_float == nullptr || std::isfinite(*probe_float);
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; i < chunk_count && indexable; ++i) {
    if (!live[i]) continue;
    auto it = metadata[i].find(probe_field);
    if (it != metadata[i].end() && lanternfolio::metadata_values_equal(it->second, probe_value)) {
      expected.push_back(i * stride);
    }
  }
  check(index.equals_set(probe_field, probe_value) == expected);
  return 0;
}
