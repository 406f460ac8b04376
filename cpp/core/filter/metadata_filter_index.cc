/*
 * Keeps inverted postings over chunk metadata so that a Filter can be answered as a set of chunk
 * offsets without visiting each chunk. insert and remove maintain these structures per field name
 * and adjust estimated_bytes_ in step: the offsets where the field is present, postings per exact
 * value split by kind, postings per finite numeric value keyed by total_order_key, the offsets
 * whose value is not a finite number, and a dense column of one key per offset once the field has
 * enough distinct numeric keys. remove finds postings through the metadata it is given, so it
 * needs the metadata that was inserted at that offset. plan turns the filter tree into an
 * OffsetBitmap plus a flag saying whether the bitmap equals the filter's answer or is only a
 * superset. It returns an empty optional when a range cannot be keyed, and candidate_set turns the
 * plan into a vector.
 */
#include "core/filter/metadata_filter_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/base/total_order.h"

namespace lanternfolio {
namespace {

// Flat cost charged to estimated_bytes_ for each posting entry and each numeric key.
constexpr std::size_t kOffsetBytes = 8;

// -0.0 and +0.0 share one key.
double fold_zero(double value) { return value == 0.0 ? 0.0 : value; }

}  // namespace

std::optional<MetadataFilterIndex::IndexedValue> MetadataFilterIndex::indexed_value(const MetadataValue& value) {
  const MetadataKind kind = metadata_kind(value);
  switch (kind) {
    // The key only views the caller's string, so an IndexedValue must not outlive the
    // MetadataValue it came from.
    case MetadataKind::kString: return IndexedValue{kind, 0, std::string_view(std::get<std::string>(value))};
    case MetadataKind::kInteger: return IndexedValue{kind, std::get<std::int64_t>(value), {}};
    case MetadataKind::kFloat: {
      const double number = std::get<double>(value);
      // NaN and infinities get no value postings at all.
      if (!std::isfinite(number)) return std::nullopt;
      // The bit pattern of the folded double is the key, so equal finite values share a key.
      return IndexedValue{kind, std::bit_cast<std::int64_t>(fold_zero(number)), {}};
    }
    // Booleans become 0 or 1, which later index the two fixed slots.
    case MetadataKind::kBoolean: return IndexedValue{kind, std::get<bool>(value) ? 1 : 0, {}};
    case MetadataKind::kTimestampMillis: return IndexedValue{kind, std::get<TimestampMillis>(value).millis, {}};
  }
  return std::nullopt;
}

std::optional<std::int64_t> MetadataFilterIndex::indexed_number(const MetadataValue& value) {
  const std::optional<double> number = metadata_number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // Integer 3, Float 3.0 and TimestampMillis 3 share one numeric key here, unlike their value
  // keys, which lets a range mix kinds as matches does.
  return total_order_key(fold_zero(*number));
}

std::size_t MetadataFilterIndex::key_bytes(const IndexedValue& key) {
  switch (key.kind) {
    // Charged once, when a value's postings set is first created; for strings this counts the
    // copied key bytes.
    case MetadataKind::kString: return key.text.size();
    case MetadataKind::kBoolean: return 1;
    default: return 8;
  }
}

const OffsetSet* MetadataFilterIndex::ValuePostings::find(const IndexedValue& key) const {
  auto look = [&](const auto& map, const auto& k) -> const OffsetSet* {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
  };
  switch (key.kind) {
    case MetadataKind::kString: return look(strings, key.text);
    case MetadataKind::kInteger: return look(integers, key.number);
    case MetadataKind::kFloat: return look(floats, key.number);
    case MetadataKind::kTimestampMillis: return look(timestamps, key.number);
    // Boolean slots are fixed, so an empty slot stands for absence.
    case MetadataKind::kBoolean: return booleans[key.number].empty() ? nullptr : &booleans[key.number];
  }
  return nullptr;
}

OffsetSet& MetadataFilterIndex::ValuePostings::find_or_create(const IndexedValue& key) {
  switch (key.kind) {
    case MetadataKind::kString: {
      auto it = strings.find(key.text);
      // The view is copied into an owned string only when a new entry is created.
      if (it == strings.end()) it = strings.emplace(std::string(key.text), OffsetSet{}).first;
      return it->second;
    }
    case MetadataKind::kInteger: return integers[key.number];
    case MetadataKind::kFloat: return floats[key.number];
    case MetadataKind::kTimestampMillis: return timestamps[key.number];
    case MetadataKind::kBoolean: break;
  }
  return booleans[key.number];
}

void MetadataFilterIndex::ValuePostings::erase_if_empty(const IndexedValue& key) {
  auto drop = [](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it != map.end() && it->second.empty()) map.erase(it);
  };
  switch (key.kind) {
    case MetadataKind::kString: drop(strings, key.text); break;
    case MetadataKind::kInteger: drop(integers, key.number); break;
    case MetadataKind::kFloat: drop(floats, key.number); break;
    case MetadataKind::kTimestampMillis: drop(timestamps, key.number); break;
    // Boolean slots are never erased.
    case MetadataKind::kBoolean: break;
  }
}

void MetadataFilterIndex::insert(std::size_t offset, const MetadataMap& metadata) {
  // Bytes are charged only when the set reports a newly added offset, so inserting an offset twice
  // charges once.
  if (all_.insert(offset)) estimated_bytes_ += kOffsetBytes;
  for (const auto& [name, value] : metadata) {
    auto field_it = fields_.find(name);
    if (field_it == fields_.end()) {
      field_it = fields_.emplace(name, FieldIndex{}).first;
      // A field name's bytes are charged once, when the field first appears.
      estimated_bytes_ += name.size();
    }
    FieldIndex& field = field_it->second;
    if (field.present.insert(offset)) estimated_bytes_ += kOffsetBytes;
    if (std::optional<IndexedValue> key = indexed_value(value)) {
      OffsetSet& set = field.values.find_or_create(*key);
      // An empty set here has just been created or has no members yet, so the key bytes are
      // charged now.
      if (set.empty()) estimated_bytes_ += key_bytes(*key);
      if (set.insert(offset)) estimated_bytes_ += kOffsetBytes;
    }
    // Each value lands in exactly one of numbers or non_numeric, so present minus non_numeric
    // gives the field's finite-numeric offsets; plan_range builds its complement on this.
    if (std::optional<std::int64_t> key = indexed_number(value)) {
      auto [it, created] = field.numbers.try_emplace(*key);
      // A new numeric key costs kOffsetBytes, the same amount remove gives back when that key's
      // set empties.
      if (created) estimated_bytes_ += kOffsetBytes;
      if (it->second.insert(offset)) estimated_bytes_ += kOffsetBytes;
      set_column(field, offset, *key);
    } else {
      field.non_numeric.insert(offset);
      set_column(field, offset, kNoNumber);
    }
  }
}

// The column is built lazily: it stays empty and writes are skipped until the field holds
// kColumnKeys distinct numeric keys, then it is filled from all numeric postings at once and
// updated on each later write.
void MetadataFilterIndex::set_column(FieldIndex& field, std::size_t offset, std::int64_t key) {
  std::vector<std::int64_t>& column = field.column;
  if (column.empty()) {
    if (field.numbers.size() < kColumnKeys) return;
    std::vector<std::size_t> offsets;
    for (const auto& [number, set] : field.numbers) {
      offsets.clear();
      set.append_to(offsets);
      for (std::size_t o : offsets) {
        // Grows to the highest offset seen, padding offsets that have no number with kNoNumber.
        if (o >= column.size()) column.resize(o + 1, kNoNumber);
        column[o] = number;
      }
    }
  }
  if (offset >= column.size()) {
    // kNoNumber past the end is skipped, because the missing tail already reads as no number.
    if (key == kNoNumber) return;
    column.resize(offset + 1, kNoNumber);
  }
  column[offset] = key;
}

OffsetBitmap MetadataFilterIndex::column_range(const std::vector<std::int64_t>& column, std::int64_t lower,
                                               std::int64_t upper) const {
  OffsetBitmap out = empty_bitmap();
  // One unsigned compare per offset: key - lower <= upper - lower exactly when the key lies in
  // [lower, upper] (lower <= upper, both finite keys, so kNoNumber never does).
  const std::uint64_t width = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower);
  // Offsets beyond the column hold no number, and offsets beyond the universe cannot be in the
  // bitmap.
  const std::size_t n = std::min(column.size(), out.universe());
  const std::int64_t* keys = column.data();
  std::uint64_t* words = out.words();
  for (std::size_t base = 0; base < n; base += 64) {
    // Each word collects up to 64 offsets; the last word may be partial.
    const std::size_t count = std::min<std::size_t>(64, n - base);
    std::uint64_t bits = 0;
    for (std::size_t b = 0; b < count; ++b) {
      const std::uint64_t shifted = static_cast<std::uint64_t>(keys[base + b]) - static_cast<std::uint64_t>(lower);
      bits |= static_cast<std::uint64_t>(shifted <= width) << b;
    }
    // Whole words are stored; words past n keep their state from empty_bitmap.
    words[base >> 6] = bits;
  }
  return out;
}

MetadataFilterIndex::RangeSample MetadataFilterIndex::sample_column(const std::vector<std::int64_t>& column,
                                                                    std::int64_t lower, std::int64_t upper) {
  constexpr std::size_t kSamples = 1024;
  RangeSample sample;
  const std::uint64_t width = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower);
  // Example: a 10,000-offset column gives stride 9, so about 1,111 evenly spaced offsets starting
  // at 4 are read; below 2,048 offsets every offset is read.
  const std::size_t stride = std::max<std::size_t>(1, column.size() / kSamples);
  for (std::size_t o = stride / 2; o < column.size(); o += stride) {
    const std::int64_t key = column[o];
    // Offsets without a number count on neither side.
    if (key == kNoNumber) continue;
    if (static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(lower) <= width) ++sample.inside;
    else ++sample.outside;
  }
  return sample;
}

void MetadataFilterIndex::remove(std::size_t offset, const MetadataMap& metadata) {
  // Each step mirrors insert, giving back the same byte charges when sets or keys empty.
  if (all_.erase(offset)) estimated_bytes_ -= kOffsetBytes;
  for (const auto& [name, value] : metadata) {
    auto field_it = fields_.find(name);
    if (field_it == fields_.end()) continue;
    FieldIndex& field = field_it->second;
    if (field.present.erase(offset)) estimated_bytes_ -= kOffsetBytes;
    if (std::optional<IndexedValue> key = indexed_value(value)) {
      OffsetSet* set = field.values.find(*key);
      if (set != nullptr && set->erase(offset)) {
        estimated_bytes_ -= kOffsetBytes;
        if (set->empty()) {
          estimated_bytes_ -= key_bytes(*key);
          field.values.erase_if_empty(*key);
        }
      }
    }
    // The non-numeric mark and the column slot are reset whatever the kind of the value; the
    // column keeps its length.
    field.non_numeric.erase(offset);
    if (offset < field.column.size()) field.column[offset] = kNoNumber;
    if (std::optional<std::int64_t> key = indexed_number(value)) {
      auto it = field.numbers.find(*key);
      if (it != field.numbers.end() && it->second.erase(offset)) {
        estimated_bytes_ -= kOffsetBytes;
        if (it->second.empty()) {
          // The numeric key's own charge from insert is returned along with its last posting.
          estimated_bytes_ -= kOffsetBytes;
          field.numbers.erase(it);
        }
      }
    }
  }
}

const MetadataFilterIndex::FieldIndex* MetadataFilterIndex::find_field(std::string_view field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

const OffsetSet* MetadataFilterIndex::value_postings(std::string_view field, const MetadataValue& value) const {
  const FieldIndex* index = find_field(field);
  if (index == nullptr) return nullptr;
  std::optional<IndexedValue> key = indexed_value(value);
  // A non-finite Float has no value key and so no postings.
  if (!key) return nullptr;
  return index->values.find(*key);
}

std::vector<std::size_t> MetadataFilterIndex::equals_set(std::string_view field, const MetadataValue& value) const {
  const OffsetSet* set = value_postings(field, value);
  return set == nullptr ? std::vector<std::size_t>{} : set->to_vector();
}

OffsetBitmap MetadataFilterIndex::bitmap_of(const OffsetSet& set) const {
  OffsetBitmap bits = empty_bitmap();
  set.unite_into(bits);
  return bits;
}

// Unites the postings of each listed value; values without a key or without postings add nothing,
// so an empty list plans to an empty bitmap, as matches gives.
OffsetBitmap MetadataFilterIndex::in_set(const Filter::In& filter) const {
  OffsetBitmap out = empty_bitmap();
  const FieldIndex* index = find_field(filter.field);
  if (index == nullptr) return out;
  for (const MetadataValue& value : filter.values) {
    std::optional<IndexedValue> key = indexed_value(value);
    if (!key) continue;
    if (const OffsetSet* set = index->values.find(*key)) set->unite_into(out);
  }
  return out;
}

Result<std::optional<MetadataFilterIndex::Plan>> MetadataFilterIndex::plan_range(const Filter::Range& range) const {
  std::optional<double> lower;
  std::optional<double> upper;
  if (range.lower) {
    lower = metadata_number(*range.lower);
    // Bounds are checked before the field is looked up, so a String bound fails here even for a
    // field no chunk holds.
    if (!lower) return fail(LanternFolioError::invalid_range_filter(range.field));
    lower = fold_zero(*lower);
  }
  if (range.upper) {
    upper = metadata_number(*range.upper);
    if (!upper) return fail(LanternFolioError::invalid_range_filter(range.field));
    upper = fold_zero(*upper);
  }
  // An infinite or NaN bound is not keyed, so the range is reported as unplannable with an empty
  // optional.
  if ((lower && !std::isfinite(*lower)) || (upper && !std::isfinite(*upper))) return std::optional<Plan>{};
  OffsetBitmap out = empty_bitmap();
  const FieldIndex* index = find_field(range.field);
  // An inverted range such as [10, 1] plans to nothing, as an unknown field does.
  if (index == nullptr || (lower && upper && total_order_key(*lower) > total_order_key(*upper))) {
    return std::optional<Plan>(Plan{std::move(out), true});
  }
  // Finite stored numbers inside the bounds, which is what `matches` accepts among them. An
  // offset holds one value per field, so the postings of distinct keys are disjoint and the
  // keys inside are also the field's numeric offsets minus the keys outside; a wide range over
  // many distinct keys is cheaper that way. The side with fewer keys is found by stepping both
  // in turn: a few steps without work settle most ranges; past them both forms are built in
  // step and the one whose side ends first is the answer. A field with many keys also keeps a
  // key per offset, and a range with many members on both sides reads that instead.
  const auto& numbers = index->numbers;
  // first up to last are the keys inside the bounds; an open side reaches to that end of the map.
  const auto first = lower ? numbers.lower_bound(total_order_key(*lower)) : numbers.begin();
  const auto last = upper ? numbers.upper_bound(total_order_key(*upper)) : numbers.end();
  // The outside keys are those before first and those from last on; the walk starts at last when
  // nothing precedes first.
  const auto outside_begin = numbers.begin() == first ? last : numbers.begin();
  // Stepping past the key just before first jumps straight to last, skipping the inside block.
  auto next_outside = [&](auto it) { return ++it == first ? last : it; };
  // Offsets that hold a finite number for this field.
  auto complement = [&] {
    OffsetBitmap bits = empty_bitmap();
    index->present.unite_into(bits);
    index->non_numeric.subtract_from(bits);
    return bits;
  };
  constexpr int kProbeSteps = 64;
  auto in = first;
  auto out_it = outside_begin;
  // Example: with 5 keys inside and 200 outside, in reaches last after 5 steps and the inside
  // postings are united directly.
  for (int step = 0; step < kProbeSteps && in != last && out_it != numbers.end(); ++step) {
    ++in;
    out_it = next_outside(out_it);
  }
  if (in == last) {
    for (auto it = first; it != last; ++it) it->second.unite_into(out);
    return std::optional<Plan>(Plan{std::move(out), true});
  }
  if (out_it != numbers.end() && !index->column.empty()) {
    // Many keys on both sides, and a key per offset at hand. A member of these sparse postings
    // costs a tree step and a scattered bit (~20-40 ns), an offset of the column ~1.5 ns: a
    // sample of the column tells which side is smaller and whether walking it beats one pass.
    const std::int64_t low = lower ? total_order_key(*lower) : total_order_key(-std::numeric_limits<double>::infinity());
    const std::int64_t high = upper ? total_order_key(*upper) : total_order_key(std::numeric_limits<double>::infinity());
    const RangeSample sample = sample_column(index->column, low, high);
    // The finite-numeric offsets, the population the sample's proportions are scaled to.
    const std::size_t numeric = index->present.size() - index->non_numeric.size();
    const double smaller = static_cast<double>(std::min(sample.inside, sample.outside)) /
                           static_cast<double>(std::max<std::size_t>(1, sample.inside + sample.outside));
    // Example: a sample of 100 inside and 900 outside gives smaller 0.1; with 50,000 numeric
    // offsets the column scan wins once 5,000 times kColumnOffsetsPerMember reaches the universe
    // size.
    if (smaller * static_cast<double>(numeric) * static_cast<double>(kColumnOffsetsPerMember) >=
        static_cast<double>(universe())) {
      return std::optional<Plan>(Plan{column_range(index->column, low, high), true});
    }
    // Walk the inside keys when the sample puts no more offsets inside than outside.
    if (sample.inside <= sample.outside) {
      for (auto it = first; it != last; ++it) it->second.unite_into(out);
      return std::optional<Plan>(Plan{std::move(out), true});
    }
    // Otherwise remove the outside postings from the numeric offsets.
    OffsetBitmap others = complement();
    for (auto it = outside_begin; it != numbers.end(); it = next_outside(it)) it->second.subtract_from(others);
    return std::optional<Plan>(Plan{std::move(others), true});
  }
  OffsetBitmap others = complement();
  // The outside keys ran out within the probe steps, so subtracting those few is cheapest.
  if (out_it == numbers.end()) {
    for (auto it = outside_begin; it != numbers.end(); it = next_outside(it)) it->second.subtract_from(others);
    return std::optional<Plan>(Plan{std::move(others), true});
  }
  in = first;
  out_it = outside_begin;
  while (in != last) {
    // The outside keys ended first, so others already has every outside key removed.
    if (out_it == numbers.end()) return std::optional<Plan>(Plan{std::move(others), true});
    in->second.unite_into(out);
    ++in;
    out_it->second.subtract_from(others);
    out_it = next_outside(out_it);
  }
  // The inside keys ended first, so out holds the postings of every inside key.
  return std::optional<Plan>(Plan{std::move(out), true});
}

Result<std::optional<MetadataFilterIndex::Plan>> MetadataFilterIndex::plan(const Filter& filter) const {
  using Answer = Result<std::optional<Plan>>;
  struct Visitor {
    const MetadataFilterIndex& self;
    static Answer planned(OffsetBitmap offsets, bool exact = true) {
      return std::optional<Plan>(Plan{std::move(offsets), exact});
    }
    Answer operator()(const Filter::Eq& f) const {
      const OffsetSet* set = self.value_postings(f.field, f.value);
      // A value that is never indexed or never stored plans to an empty, exact result.
      return planned(set == nullptr ? self.empty_bitmap() : self.bitmap_of(*set));
    }
    Answer operator()(const Filter::Ne& f) const {
      // Starts from every inserted offset, including chunks without the field, because matches
      // treats absence as not equal.
      OffsetBitmap out = self.bitmap_of(self.all_);
      if (const OffsetSet* equal = self.value_postings(f.field, f.value)) equal->subtract_from(out);
      // A non-finite Float is not indexed, so chunks holding that very value stay in the plan
      // although `matches` rejects them (infinity equals itself).
      return planned(std::move(out), indexed_value(f.value).has_value());
    }
    Answer operator()(const Filter::In& f) const { return planned(self.in_set(f)); }
    Answer operator()(const Filter::Range& f) const { return self.plan_range(f); }
    Answer operator()(const Filter::Exists& f) const {
      const FieldIndex* index = self.find_field(f.field);
      return planned(index == nullptr ? self.empty_bitmap() : self.bitmap_of(index->present));
    }
    Answer operator()(const Filter::And& f) const {
      // Every child is planned in order (so that its error surfaces); an unplannable child is
      // left out of the intersection, which makes the plan wider than the filter. Eq and
      // Exists children narrow the result straight from their postings.
      std::optional<OffsetBitmap> result;
      std::vector<const OffsetSet*> probes;
      bool exact = true;
      bool some_empty = false;
      for (const Filter& child : f.children) {
        // Eq children are only collected, not planned; they cannot fail, so no error is skipped.
        if (const auto* eq = std::get_if<Filter::Eq>(&child.node)) {
          const OffsetSet* set = self.value_postings(eq->field, eq->value);
          if (set == nullptr) some_empty = true; else probes.push_back(set);
          continue;
        }
        if (const auto* exists = std::get_if<Filter::Exists>(&child.node)) {
          const FieldIndex* index = self.find_field(exists->field);
          // An empty present set settles the And as well, without any intersection.
          if (index == nullptr || index->present.empty()) some_empty = true; else probes.push_back(&index->present);
          continue;
        }
        LF_ASSIGN_OR_RETURN(std::optional<Plan> answer, self.plan(child));
        // A dropped child leaves a superset, so exact turns false.
        if (!answer) {
          exact = false;
        } else {
          exact = exact && answer->exact;
          if (result) result->intersect_with(answer->offsets); else result = std::move(answer->offsets);
        }
      }
      // Every other child has been planned by now, so any error would already have returned.
      if (some_empty) return planned(self.empty_bitmap());
      if (!result) {
        // Without any narrowing child the answer is every offset, exact only if no child was
        // dropped; an And without children plans to everything, matching its true result.
        if (probes.empty()) return planned(self.bitmap_of(self.all_), exact);
        // Start from the smallest postings set.
        auto smallest = std::min_element(probes.begin(), probes.end(),
                                         [](const OffsetSet* a, const OffsetSet* b) { return a->size() < b->size(); });
        result = self.bitmap_of(**smallest);
        probes.erase(smallest);
      }
      // The remaining postings narrow the bitmap in place.
      for (const OffsetSet* probe : probes) probe->intersect_into(*result);
      return planned(std::move(*result), exact);
    }
    Answer operator()(const Filter::Or& f) const {
      // Every child is planned in order, even after one that cannot be planned, so that an
      // error in any child surfaces; one unplannable child makes the whole Or unplannable.
      OffsetBitmap result = self.empty_bitmap();
      bool exact = true;
      bool plannable = true;
      for (const Filter& child : f.children) {
        LF_ASSIGN_OR_RETURN(std::optional<Plan> answer, self.plan(child));
        if (!answer) {
          plannable = false;
          continue;
        }
        // Once a child is unplannable, later children are still planned for their errors but their
        // offsets are ignored.
        if (!plannable) continue;
        exact = exact && answer->exact;
        result.unite_with(answer->offsets);
      }
      if (!plannable) return std::optional<Plan>{};
      // An Or without children stays exact and empty, matching its false result.
      return planned(std::move(result), exact);
    }
  };
  return std::visit(Visitor{*this}, filter.node);
}

Result<std::optional<std::vector<std::size_t>>> MetadataFilterIndex::candidate_set(const Filter& filter) const {
  LF_ASSIGN_OR_RETURN(std::optional<Plan> planned, plan(filter));
  // An empty optional means the filter could not be turned into offsets.
  if (!planned) return std::optional<std::vector<std::size_t>>{};
  // The exact flag is dropped, so the vector may hold offsets that the filter rejects.
  return std::optional<std::vector<std::size_t>>(planned->offsets.to_vector());
}

// Measured from the containers themselves, apart from the incremental estimated_bytes_; each map
// entry counts its set's heap bytes plus sizeof(OffsetSet).
std::size_t MetadataFilterIndex::postings_heap_bytes() const {
  std::size_t bytes = all_.heap_bytes();
  for (const auto& [name, field] : fields_) {
    bytes += field.present.heap_bytes() + field.non_numeric.heap_bytes();
    auto add = [&](const auto& map) {
      for (const auto& [key, set] : map) bytes += set.heap_bytes() + sizeof(OffsetSet);
    };
    add(field.values.strings);
    add(field.values.integers);
    add(field.values.floats);
    add(field.values.timestamps);
    bytes += field.values.booleans[0].heap_bytes() + field.values.booleans[1].heap_bytes();
    for (const auto& [key, set] : field.numbers) bytes += set.heap_bytes() + sizeof(OffsetSet);
    // Capacity rather than size, since reserved column slots are allocated too.
    bytes += field.column.capacity() * sizeof(std::int64_t);
  }
  return bytes;
}

}  // namespace lanternfolio
