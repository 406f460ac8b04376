// MetadataFilterIndex: an inverted index from metadata values to the offsets of the active
// chunks, used to narrow a filtered search to the offsets that can satisfy its Filter. Per
// field it keeps the offsets that have the field, exact-value postings, and numeric postings
// ordered by totalOrder for range planning. Derived state, never persisted. A field entry,
// once created, stays until the index is rebuilt. Mutations need exclusive access; the const
// operations may run concurrently and return fresh values (no references into the index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/base/error.h"
#include "core/base/metadata.h"
#include "core/filter/filter.h"
#include "core/filter/offset_bitmap.h"
#include "core/filter/offset_set.h"

namespace lanternfolio {

class MetadataFilterIndex {
 public:
  // Adds the offset with its metadata. Non-finite floats enter only the field's present set.
  void insert(std::size_t offset, const MetadataMap& metadata);
  // Removes the offset; `metadata` must be what was inserted. Missing entries are skipped.
  void remove(std::size_t offset, const MetadataMap& metadata);

  // Ascending offsets whose `field` holds `value` (same variant, equal value); empty for a
  // non-finite Float or an unknown field.
  std::vector<std::size_t> equals_set(std::string_view field, const MetadataValue& value) const;

  // A planned filter: the offsets that can satisfy it, as a bitmap over [0, largest indexed
  // offset + 1). `exact` means every member satisfies the filter (Filter::matches is true and
  // cannot fail), so a search need not look at the members' metadata; otherwise the plan is
  // wider than the filter (an And with an unplannable child, a Ne on a non-finite value) and
  // each member must be checked.
  struct Plan {
    OffsetBitmap offsets;
    bool exact = true;
  };

  // The plan of `filter`, or nullopt when the index cannot plan it (the caller then scans every
  // active chunk). Fails with InvalidRangeFilter for a range with a String or Boolean bound,
  // even when no chunk has the field. Costs O(largest offset / 64 + sparse postings read).
  [[nodiscard]] Result<std::optional<Plan>> plan(const Filter& filter) const;
  // The same set as ascending offsets.
  [[nodiscard]] Result<std::optional<std::vector<std::size_t>>> candidate_set(const Filter& filter) const;

  // 8 per offset; per field: name bytes + 8 per present offset; per value key: key bytes
  // (String length, 1 for Boolean, else 8) + 8 per offset; per number key: 8 + 8 per offset.
  std::size_t estimated_payload_bytes() const { return estimated_bytes_; }

  // Number of offsets in the index.
  std::size_t size() const { return all_.size(); }
  // Heap bytes of the postings (for measurements; excludes map node overhead).
  std::size_t postings_heap_bytes() const;

 private:
  // Key form of a MetadataValue: kind, then the 64-bit payload (integer, millis, truth value,
  // or the bits of a finite double with -0.0 folded to +0.0), or the text for String. The
  // text views the value it was made from.
  struct IndexedValue {
    MetadataKind kind;
    std::int64_t number = 0;
    std::string_view text;
  };

  // Exact-value postings, one map per kind so that numeric keys stay 8 bytes wide. A key is
  // present exactly while its set is not empty.
  struct ValuePostings {
    absl::btree_map<std::string, OffsetSet, std::less<>> strings;
    absl::btree_map<std::int64_t, OffsetSet> integers;
    absl::btree_map<std::int64_t, OffsetSet> floats;
    absl::btree_map<std::int64_t, OffsetSet> timestamps;
    OffsetSet booleans[2];

    const OffsetSet* find(const IndexedValue& key) const;
    OffsetSet* find(const IndexedValue& key) {
      return const_cast<OffsetSet*>(static_cast<const ValuePostings&>(*this).find(key));
    }
    // The set for the key, created empty when missing.
    OffsetSet& find_or_create(const IndexedValue& key);
    void erase_if_empty(const IndexedValue& key);
  };

  struct FieldIndex {
    OffsetSet present;
    // Present offsets whose value has no numeric key (String, Boolean, non-finite Float):
    // present minus these is the union of `numbers`. Empty for a purely numeric field.
    OffsetSet non_numeric;
    ValuePostings values;
    // Keyed by total_order_key of a finite double (-0.0 folded to +0.0).
    absl::btree_map<std::int64_t, OffsetSet> numbers;
    // The same keys by offset (kNoNumber where an offset has none), kept from the moment the
    // field holds kColumnKeys distinct numbers: a range with many keys both inside and outside
    // its bounds (a time window over unique timestamps) is then one pass over the offsets
    // instead of a walk over the keys of one side.
    std::vector<std::int64_t> column;
  };

  // Below every key of a finite number (it is the key of the lowest -NaN).
  static constexpr std::int64_t kNoNumber = std::numeric_limits<std::int64_t>::min();
  // From this many distinct keys on, a key's postings are sparse enough that walking a range's
  // members costs per member, not per bitmap word.
  static constexpr std::size_t kColumnKeys = 256;
  // Offsets one pass over a column reads in the time a range walks one member (measured: 15-30).
  static constexpr std::size_t kColumnOffsetsPerMember = 16;

  static std::optional<IndexedValue> indexed_value(const MetadataValue& value);
  static std::optional<std::int64_t> indexed_number(const MetadataValue& value);
  static std::size_t key_bytes(const IndexedValue& key);
  // Records the offset's numeric key (or kNoNumber) in the field's column, creating the column
  // from `numbers` once the field has kColumnKeys distinct keys.
  static void set_column(FieldIndex& field, std::size_t offset, std::int64_t key);
  // Of evenly spaced offsets of `column` holding a number: how many lie in [lower, upper].
  struct RangeSample {
    std::size_t inside = 0;
    std::size_t outside = 0;
  };
  static RangeSample sample_column(const std::vector<std::int64_t>& column, std::int64_t lower, std::int64_t upper);
  // Offsets whose key in `column` lies in [lower, upper], over this index's universe.
  OffsetBitmap column_range(const std::vector<std::int64_t>& column, std::int64_t lower, std::int64_t upper) const;

  const FieldIndex* find_field(std::string_view field) const;
  // The postings of (field, value), or nullptr when there are none.
  const OffsetSet* value_postings(std::string_view field, const MetadataValue& value) const;
  // Bitmaps over the plan universe: empty, every indexed offset, one postings set.
  OffsetBitmap empty_bitmap() const { return OffsetBitmap(universe()); }
  OffsetBitmap bitmap_of(const OffsetSet& set) const;
  std::size_t universe() const { return all_.empty() ? 0 : all_.back() + 1; }
  Result<std::optional<Plan>> plan_range(const Filter::Range& range) const;
  OffsetBitmap in_set(const Filter::In& filter) const;

  OffsetSet all_;
  std::map<std::string, FieldIndex, std::less<>> fields_;
  std::size_t estimated_bytes_ = 0;
};

}  // namespace lanternfolio
