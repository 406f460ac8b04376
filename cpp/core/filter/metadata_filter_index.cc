#include "core/filter/metadata_filter_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/base/total_order.h"
#include "core/filter/sorted_offsets.h"

namespace lanternfolio {
namespace {

constexpr std::size_t kOffsetBytes = 8;

// -0.0 and +0.0 share one key.
double fold_zero(double value) { return value == 0.0 ? 0.0 : value; }

}  // namespace

std::optional<MetadataFilterIndex::IndexedValue> MetadataFilterIndex::indexed_value(const MetadataValue& value) {
  const MetadataKind kind = metadata_kind(value);
  switch (kind) {
    case MetadataKind::kString: return IndexedValue{kind, 0, std::string_view(std::get<std::string>(value))};
    case MetadataKind::kInteger: return IndexedValue{kind, std::get<std::int64_t>(value), {}};
    case MetadataKind::kFloat: {
      const double number = std::get<double>(value);
      if (!std::isfinite(number)) return std::nullopt;
      return IndexedValue{kind, std::bit_cast<std::int64_t>(fold_zero(number)), {}};
    }
    case MetadataKind::kBoolean: return IndexedValue{kind, std::get<bool>(value) ? 1 : 0, {}};
    case MetadataKind::kTimestampMillis: return IndexedValue{kind, std::get<TimestampMillis>(value).millis, {}};
  }
  return std::nullopt;
}

std::optional<std::int64_t> MetadataFilterIndex::indexed_number(const MetadataValue& value) {
  const std::optional<double> number = metadata_number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return total_order_key(fold_zero(*number));
}

std::size_t MetadataFilterIndex::key_bytes(const IndexedValue& key) {
  switch (key.kind) {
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
    case MetadataKind::kBoolean: return booleans[key.number].empty() ? nullptr : &booleans[key.number];
  }
  return nullptr;
}

OffsetSet& MetadataFilterIndex::ValuePostings::find_or_create(const IndexedValue& key) {
  switch (key.kind) {
    case MetadataKind::kString: {
      auto it = strings.find(key.text);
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
    case MetadataKind::kBoolean: break;
  }
}

void MetadataFilterIndex::insert(std::size_t offset, const MetadataMap& metadata) {
  if (all_.insert(offset)) estimated_bytes_ += kOffsetBytes;
  for (const auto& [name, value] : metadata) {
    auto field_it = fields_.find(name);
    if (field_it == fields_.end()) {
      field_it = fields_.emplace(name, FieldIndex{}).first;
      estimated_bytes_ += name.size();
    }
    FieldIndex& field = field_it->second;
    if (field.present.insert(offset)) estimated_bytes_ += kOffsetBytes;
    if (std::optional<IndexedValue> key = indexed_value(value)) {
      OffsetSet& set = field.values.find_or_create(*key);
      if (set.empty()) estimated_bytes_ += key_bytes(*key);
      if (set.insert(offset)) estimated_bytes_ += kOffsetBytes;
    }
    if (std::optional<std::int64_t> key = indexed_number(value)) {
      auto [it, created] = field.numbers.try_emplace(*key);
      if (created) estimated_bytes_ += kOffsetBytes;
      if (it->second.insert(offset)) estimated_bytes_ += kOffsetBytes;
    }
  }
}

void MetadataFilterIndex::remove(std::size_t offset, const MetadataMap& metadata) {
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
    if (std::optional<std::int64_t> key = indexed_number(value)) {
      auto it = field.numbers.find(*key);
      if (it != field.numbers.end() && it->second.erase(offset)) {
        estimated_bytes_ -= kOffsetBytes;
        if (it->second.empty()) {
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
  if (!key) return nullptr;
  return index->values.find(*key);
}

std::vector<std::size_t> MetadataFilterIndex::equals_set(std::string_view field, const MetadataValue& value) const {
  const OffsetSet* set = value_postings(field, value);
  return set == nullptr ? std::vector<std::size_t>{} : set->to_vector();
}

std::vector<std::size_t> MetadataFilterIndex::in_set(const Filter::In& filter) const {
  std::vector<std::size_t> out;
  const FieldIndex* index = find_field(filter.field);
  if (index == nullptr) return out;
  // One offset has one value per field, so distinct keys have disjoint postings; a repeated
  // value in the list is looked up only once.
  std::vector<const OffsetSet*> postings;
  std::size_t total = 0;
  for (const MetadataValue& value : filter.values) {
    std::optional<IndexedValue> key = indexed_value(value);
    if (!key) continue;
    const OffsetSet* set = index->values.find(*key);
    if (set == nullptr || std::find(postings.begin(), postings.end(), set) != postings.end()) continue;
    postings.push_back(set);
    total += set->size();
  }
  out.reserve(total);
  for (const OffsetSet* set : postings) set->append_to(out);
  if (postings.size() > 1) normalize_offsets(out);
  return out;
}

Result<MetadataFilterIndex::Plan> MetadataFilterIndex::plan_range(const Filter::Range& range) const {
  std::optional<double> lower;
  std::optional<double> upper;
  if (range.lower) {
    lower = metadata_number(*range.lower);
    if (!lower) return fail(LanternFolioError::invalid_range_filter(range.field));
    lower = fold_zero(*lower);
  }
  if (range.upper) {
    upper = metadata_number(*range.upper);
    if (!upper) return fail(LanternFolioError::invalid_range_filter(range.field));
    upper = fold_zero(*upper);
  }
  if ((lower && !std::isfinite(*lower)) || (upper && !std::isfinite(*upper))) return Plan{};
  if (lower && upper && total_order_key(*lower) > total_order_key(*upper)) return Plan{std::vector<std::size_t>{}};
  const FieldIndex* index = find_field(range.field);
  if (index == nullptr) return Plan{std::vector<std::size_t>{}};

  auto first = lower ? index->numbers.lower_bound(total_order_key(*lower)) : index->numbers.begin();
  auto last = upper ? index->numbers.upper_bound(total_order_key(*upper)) : index->numbers.end();
  std::vector<std::size_t> out;
  bool ascending = true;
  for (auto it = first; it != last; ++it) {
    // Postings of different keys are disjoint; when each starts after the previous one ends
    // (values growing with the offsets) the concatenation is already in order.
    if (!out.empty() && it->second.front() < out.back()) ascending = false;
    it->second.append_to(out);
  }
  if (!ascending) normalize_offsets(out);
  return Plan{std::move(out)};
}

Result<MetadataFilterIndex::Plan> MetadataFilterIndex::plan(const Filter& filter) const {
  struct Visitor {
    const MetadataFilterIndex& self;
    Result<Plan> operator()(const Filter::Eq& f) const { return Plan{self.equals_set(f.field, f.value)}; }
    Result<Plan> operator()(const Filter::Ne& f) const {
      std::vector<std::size_t> out;
      const OffsetSet* equal = self.value_postings(f.field, f.value);
      out.reserve(self.all_.size() - (equal == nullptr ? 0 : std::min(equal->size(), self.all_.size())));
      if (equal == nullptr) {
        self.all_.append_to(out);
      } else {
        self.all_.append_difference_to(*equal, out);
      }
      return Plan{std::move(out)};
    }
    Result<Plan> operator()(const Filter::In& f) const { return Plan{self.in_set(f)}; }
    Result<Plan> operator()(const Filter::Range& f) const { return self.plan_range(f); }
    Result<Plan> operator()(const Filter::Exists& f) const {
      const FieldIndex* index = self.find_field(f.field);
      return Plan{index == nullptr ? std::vector<std::size_t>{} : index->present.to_vector()};
    }
    Result<Plan> operator()(const Filter::And& f) const {
      // Every child is planned in order (so that its error surfaces); unplannable children
      // are ignored. Eq and Exists children are not copied: their postings are probed, so an
      // And of a selective child with a broad one costs about the selective child's size.
      std::vector<std::vector<std::size_t>> answers;
      std::vector<const OffsetSet*> probes;
      bool some_empty = false;
      for (const Filter& child : f.children) {
        if (const auto* eq = std::get_if<Filter::Eq>(&child.node)) {
          const OffsetSet* set = self.value_postings(eq->field, eq->value);
          if (set == nullptr) some_empty = true; else probes.push_back(set);
          continue;
        }
        if (const auto* exists = std::get_if<Filter::Exists>(&child.node)) {
          const FieldIndex* index = self.find_field(exists->field);
          if (index == nullptr || index->present.empty()) some_empty = true; else probes.push_back(&index->present);
          continue;
        }
        LF_ASSIGN_OR_RETURN(Plan answer, self.plan(child));
        if (answer) answers.push_back(std::move(*answer));
      }
      if (some_empty) return Plan{std::vector<std::size_t>{}};
      if (answers.empty() && probes.empty()) return Plan{self.all_.to_vector()};
      // Start from the smallest source and narrow it by the others, smallest first.
      std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
      std::sort(probes.begin(), probes.end(), [](const OffsetSet* a, const OffsetSet* b) { return a->size() < b->size(); });
      std::vector<std::size_t> result;
      std::size_t next_answer = 0;
      std::size_t next_probe = 0;
      if (answers.empty() || (!probes.empty() && probes.front()->size() < answers.front().size())) {
        result = probes.front()->to_vector();
        next_probe = 1;
      } else {
        result = std::move(answers.front());
        next_answer = 1;
      }
      for (; next_answer < answers.size() && !result.empty(); ++next_answer) {
        result = intersect_offsets(result, answers[next_answer]);
      }
      for (; next_probe < probes.size() && !result.empty(); ++next_probe) {
        const OffsetSet& probe = *probes[next_probe];
        std::erase_if(result, [&](std::size_t offset) { return !probe.contains(offset); });
      }
      return Plan{std::move(result)};
    }
    Result<Plan> operator()(const Filter::Or& f) const {
      // Every child is planned in order, even after one that cannot be planned, so that an
      // error in any child surfaces; one unplannable child makes the whole Or unplannable.
      std::vector<std::size_t> result;
      bool ascending = true;
      bool plannable = true;
      for (const Filter& child : f.children) {
        LF_ASSIGN_OR_RETURN(Plan answer, self.plan(child));
        if (!answer) {
          plannable = false;
          result.clear();
        }
        if (!plannable || answer->empty()) continue;
        if (!result.empty() && answer->front() <= result.back()) ascending = false;
        result.insert(result.end(), answer->begin(), answer->end());
      }
      if (!plannable) return Plan{};
      if (!ascending) normalize_offsets(result);
      return Plan{std::move(result)};
    }
  };
  return std::visit(Visitor{*this}, filter.node);
}

Result<std::optional<std::vector<std::size_t>>> MetadataFilterIndex::candidate_set(const Filter& filter) const {
  return plan(filter);
}

std::size_t MetadataFilterIndex::postings_heap_bytes() const {
  std::size_t bytes = all_.heap_bytes();
  for (const auto& [name, field] : fields_) {
    bytes += field.present.heap_bytes();
    auto add = [&](const auto& map) {
      for (const auto& [key, set] : map) bytes += set.heap_bytes() + sizeof(OffsetSet);
    };
    add(field.values.strings);
    add(field.values.integers);
    add(field.values.floats);
    add(field.values.timestamps);
    bytes += field.values.booleans[0].heap_bytes() + field.values.booleans[1].heap_bytes();
    for (const auto& [key, set] : field.numbers) bytes += set.heap_bytes() + sizeof(OffsetSet);
  }
  return bytes;
}

}  // namespace lanternfolio
