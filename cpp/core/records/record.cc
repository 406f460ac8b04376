/*
 * Implements record values, field arrays, records and the record store. RecordFields keeps its
 * entries sorted by name, so find, emplace and insert_or_assign binary-search one vector, and
 * from_entries sorts once. Value validation recurses depth-first and builds a path string only for
 * children that can fail. The store validates a record before storing it, so a failing upsert
 * leaves the store unchanged.
 */
#include "core/records/record.h"

#include <algorithm>
#include <cmath>

#include "core/base/keep_last.h"
#include "core/base/str_cat.h"

namespace lanternfolio {

// Variant equality compares the alternative first, so an I64 and an F64 holding the same number
// are unequal.
bool operator==(const RecordValue& a, const RecordValue& b) { return a.value_ == b.value_; }

RecordFields::RecordFields(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  // Each entry goes through emplace, which refuses a name already present, and entries in
  // ascending order take position's append fast path.
  for (const value_type& entry : entries) emplace(entry.first, entry.second);
}

RecordFields RecordFields::from_entries(std::vector<value_type> entries) {
  sort_keeping_last(entries);
  entries.shrink_to_fit();
  RecordFields fields;
  fields.entries_ = std::move(entries);
  return fields;
}

std::vector<RecordFields::value_type>::iterator RecordFields::position(std::string_view name) {
  // When the name sorts after the last entry the answer is end() with no search, so names arriving
  // in ascending order append without a binary search; an equal last name falls through to
  // lower_bound.
  if (entries_.empty() || entries_.back().first.view() < name) return entries_.end();
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const value_type& entry, std::string_view key) { return entry.first.view() < key; });
}

RecordFields::const_iterator RecordFields::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const value_type& entry, std::string_view key) { return entry.first.view() < key; });
  // lower_bound gives the first entry not below the name, which is a match only when equal.
  return it != entries_.end() && it->first.view() == name ? it : entries_.end();
}

bool RecordFields::emplace(FieldName name, RecordValue value) {
  auto it = position(name.view());
  if (it != entries_.end() && it->first == name) return false;
  entries_.emplace(it, std::move(name), std::move(value));
  return true;
}

void RecordFields::insert_or_assign(FieldName name, RecordValue value) {
  auto it = position(name.view());
  if (it != entries_.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::move(name), std::move(value));
  }
}

Status RecordValue::validate(std::string_view path) const { return validate_at(path, 0); }

Status RecordValue::validate_at(std::string_view path, std::size_t nesting) const {
  const Kind own = kind();
  // Checked before the switch, so even an empty container fails here: the top-level value has
  // nesting 0, so a chain of 61 containers ends at nesting 60 and passes, and a 62nd fails.
  if ((own == Kind::kList || own == Kind::kMap) && nesting >= kMaxRecordValueNesting) {
    return fail(LanternFolioError::invalid_record_value(
        path, cat("lists and maps may nest at most ", kMaxRecordValueNesting, " levels deep")));
  }
  switch (own) {
    case Kind::kF64:
      if (!std::isfinite(std::get<double>(value_))) {
        return fail(LanternFolioError::invalid_record_value(path, "non-finite floating-point values are not canonical"));
      }
      return {};
    case Kind::kList: {
      const auto& list = std::get<List>(value_);
      for (std::size_t i = 0; i < list.size(); ++i) {
        // Only build the child path for containers and floats, which are the only values that
        // can fail.
        const Kind child = list[i].kind();
        if (child != Kind::kF64 && child != Kind::kList && child != Kind::kMap) continue;
        LF_TRY(list[i].validate_at(cat(path, "[", i, "]"), nesting + 1));
      }
      return {};
    }
    case Kind::kMap:
      for (const auto& [key, value] : std::get<Map>(value_)) {
        const Kind child = value.kind();
        if (child != Kind::kF64 && child != Kind::kList && child != Kind::kMap) continue;
        // Map children extend the path with a dot, e.g. field tags and key score give tags.score.
        LF_TRY(value.validate_at(cat(path, ".", key), nesting + 1));
      }
      return {};
    // Null, Bool, I64 and String values cannot fail.
    default:
      return {};
  }
}

std::size_t RecordValue::estimated_payload_bytes() const {
  switch (kind()) {
    case Kind::kNull: return 0;
    case Kind::kBool: return 1;
    case Kind::kI64:
    case Kind::kF64: return 8;
    case Kind::kString: return std::get<std::string>(value_).size();
    case Kind::kList: {
      std::size_t total = 0;
      for (const auto& element : std::get<List>(value_)) total += element.estimated_payload_bytes();
      return total;
    }
    case Kind::kMap: {
      std::size_t total = 0;
      for (const auto& [key, value] : std::get<Map>(value_)) total += key.size() + value.estimated_payload_bytes();
      return total;
    }
  }
  return 0;
}

Status Record::validate() const {
  // Stops at the first failing field, visiting fields in ascending name order.
  for (const auto& [name, value] : fields) LF_TRY(value.validate(name.view()));
  return {};
}

Status Record::validate_identifiers() const {
  // Calls the trait checks directly because identifiers built with from_trusted skipped them.
  LF_TRY(detail::RecordIdTraits::check(id.view()));
  LF_TRY(detail::RecordTypeTraits::check(record_type.view()));
  for (const auto& [name, value] : fields) LF_TRY(detail::FieldNameTraits::check(name.view()));
  return {};
}

const Record* RecordStore::find(std::string_view id) const {
  // The lookup builds a temporary RecordId from a copy of the text.
  auto it = records_.find(RecordId::from_trusted(std::string(id)));
  return it == records_.end() ? nullptr : &it->second;
}

Result<std::optional<Record>> RecordStore::upsert(Record record) {
  LF_TRY(record.validate());
  // The key is copied before the record is moved into the map.
  RecordId key = record.id;
  auto it = records_.find(key);
  if (it == records_.end()) {
    records_.emplace(std::move(key), std::move(record));
    return std::optional<Record>();
  }
  // The old record is moved out before being overwritten, so the caller receives it.
  std::optional<Record> previous(std::move(it->second));
  it->second = std::move(record);
  return previous;
}

std::optional<Record> RecordStore::remove(std::string_view id) {
  auto it = records_.find(RecordId::from_trusted(std::string(id)));
  if (it == records_.end()) return std::nullopt;
  std::optional<Record> removed(std::move(it->second));
  records_.erase(it);
  return removed;
}

Status RecordStore::validate() const {
  for (const auto& [key, record] : records_) {
    // Catches entries placed through mutable_records under a key that differs from the record's
    // own id.
    if (key != record.id) {
      return fail(LanternFolioError::invalid_record_value(key.view(), "record map key does not match the embedded RecordId"));
    }
    LF_TRY(record.validate());
  }
  return {};
}

std::size_t RecordStore::estimated_payload_bytes() const {
  // Counts the corpus id once, then each record's id, type, content and field names plus value
  // estimates; map keys are not counted again.
  std::size_t total = corpus_id_.size();
  for (const auto& [key, record] : records_) {
    total += record.id.size() + record.record_type.size();
    if (record.content) total += record.content->size();
    for (const auto& [name, value] : record.fields) total += name.size() + value.estimated_payload_bytes();
  }
  return total;
}

}  // namespace lanternfolio
