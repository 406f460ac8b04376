// Canonical records: RecordValue (Null, Bool, I64, F64, String, List, Map; at most
// kMaxRecordValueNesting lists and maps deep), Record (id, type, fields ordered by name, optional
// content) and RecordStore (the records of one corpus keyed by id). Validation reports the first
// non-finite F64 or over-deep container in depth-first order with its path ("tags[2].score").
// Plain owned values; no synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/records/identifiers.h"

namespace lanternfolio {

// The deepest chain of nested List and Map values one record value may hold. Every place a
// record is accepted, saved or loaded agrees on it: in its JSON form a value then spans at most
// 2 * 61 + 1 = 123 nesting levels, and the saved record state wraps each field value in five
// more, which is exactly the JSON reader's default limit of 128.
inline constexpr std::size_t kMaxRecordValueNesting = 61;

struct RecordNull {
  friend bool operator==(const RecordNull&, const RecordNull&) = default;
};

class RecordValue {
 public:
  using List = std::vector<RecordValue>;
  using Map = std::map<std::string, RecordValue, std::less<>>;
  // Alternatives in declaration order: Null, Bool, I64, F64, String, List, Map.
  using Storage = std::variant<RecordNull, bool, std::int64_t, double, std::string, List, Map>;
  enum class Kind { kNull = 0, kBool, kI64, kF64, kString, kList, kMap };

  RecordValue() = default;
  RecordValue(RecordNull) {}
  RecordValue(bool v) : value_(v) {}
  RecordValue(std::int64_t v) : value_(v) {}
  RecordValue(double v) : value_(v) {}
  RecordValue(std::string v) : value_(std::move(v)) {}
  RecordValue(const char* v) : value_(std::string(v)) {}
  RecordValue(List v) : value_(std::move(v)) {}
  RecordValue(Map v) : value_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Storage& storage() const { return value_; }
  Storage& storage() { return value_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }

  // InvalidRecordValue(path, "non-finite floating-point values are not canonical") for the
  // first non-finite F64 in depth-first order (list elements "{}[{}]", map entries "{}.{}"), or
  // InvalidRecordValue(path, "lists and maps may nest at most 61 levels deep") for the first
  // container beyond kMaxRecordValueNesting.
  Status validate(std::string_view path) const;
  // Null 0, Bool 1, I64 8, F64 8, String its bytes, List the sum, Map keys' bytes + values.
  std::size_t estimated_payload_bytes() const;

  friend bool operator==(const RecordValue& a, const RecordValue& b);

 private:
  // `nesting`: the containers enclosing this value.
  Status validate_at(std::string_view path, std::size_t nesting) const;

  Storage value_;
};

// A record's fields: unique names in ascending byte order, each with its value. One sorted
// array rather than a tree (a field costs its entry, not a node); it keeps the ordered map's
// results: iteration order, `emplace` keeps an existing value, `insert_or_assign` replaces it.
// Entries arriving in order append; fields from untrusted input are collected and ordered once
// (`from_entries`), so a record with many out-of-order names costs O(n log n).
class RecordFields {
 public:
  using value_type = std::pair<FieldName, RecordValue>;
  using const_iterator = std::vector<value_type>::const_iterator;

  RecordFields() = default;
  // Repeated names keep their first value, as a map built from the list would.
  RecordFields(std::initializer_list<value_type> entries);
  // Repeated names keep their last value.
  static RecordFields from_entries(std::vector<value_type> entries);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator find(std::string_view name) const;
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t capacity() const { return entries_.capacity(); }

  // Adds the field unless the name is present; returns whether it was added.
  bool emplace(FieldName name, RecordValue value);
  void insert_or_assign(FieldName name, RecordValue value);

  friend bool operator==(const RecordFields&, const RecordFields&) = default;

 private:
  // Where `name` is or would go.
  std::vector<value_type>::iterator position(std::string_view name);

  std::vector<value_type> entries_;
};

struct Record {
  RecordId id;
  RecordType record_type;
  RecordFields fields;
  std::optional<std::string> content;

  // Validates each field value in field-name order with the field name as path.
  Status validate() const;
  // Applies the identifier rules to the id, the record type and each field name, in that order
  // (InvalidIdentifier). Records decoded from JSON carry unchecked identifiers until this runs.
  Status validate_identifiers() const;
  friend bool operator==(const Record&, const Record&) = default;
};

class RecordStore {
 public:
  using Records = std::map<RecordId, Record, std::less<>>;

  RecordStore() = default;
  explicit RecordStore(CorpusId corpus_id) : corpus_id_(std::move(corpus_id)) {}
  RecordStore(CorpusId corpus_id, Records records)
      : corpus_id_(std::move(corpus_id)), records_(std::move(records)) {}

  const CorpusId& corpus_id() const { return corpus_id_; }
  const Records& records() const { return records_; }
  // Direct access for decoding and tests; callers keep the key == id invariant or rely on
  // validate() to report it.
  Records& mutable_records() { return records_; }

  const Record* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  std::size_t size() const { return records_.size(); }

  // Validates the record's values; on failure the store is unchanged. Otherwise stores it under
  // its id and returns the record it replaced, if any.
  Result<std::optional<Record>> upsert(Record record);
  // Removes and returns the record with this id, if present.
  std::optional<Record> remove(std::string_view id);
  // For each entry in key order: key must equal the record id ("record map key does not match
  // the embedded RecordId" at the key), then the record's values are validated.
  Status validate() const;
  // corpus id bytes + per record: id, record type, content bytes, and field name + value estimate.
  std::size_t estimated_payload_bytes() const;

  friend bool operator==(const RecordStore&, const RecordStore&) = default;

 private:
  CorpusId corpus_id_;
  Records records_;
};

}  // namespace lanternfolio
