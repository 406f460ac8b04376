// Canonical records: RecordValue (Null, Bool, I64, F64, String, List, Map; nests to any depth),
// Record (id, type, fields ordered by name, optional content) and RecordStore (the records of
// one corpus keyed by id). Validation reports the first non-finite F64 in depth-first order
// with its path ("tags[2].score"). Plain owned values; no synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/records/identifiers.h"

namespace lanternfolio {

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
  // first non-finite F64 in depth-first order (list elements "{}[{}]", map entries "{}.{}").
  Status validate(std::string_view path) const;
  // Null 0, Bool 1, I64 8, F64 8, String its bytes, List the sum, Map keys' bytes + values.
  std::size_t estimated_payload_bytes() const;

  friend bool operator==(const RecordValue& a, const RecordValue& b);

 private:
  Storage value_;
};

using RecordFields = std::map<FieldName, RecordValue, std::less<>>;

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
