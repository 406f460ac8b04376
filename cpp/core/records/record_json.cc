/*
 * Converts record values, records, record stores and chunk identity lists between their in-memory
 * types and JSON. The read_* functions consume from one shared JsonReader and nest:
 * read_record_store reads each map entry with read_record, which passes its fields object to
 * read_record_fields, which reads every value through read_record_value. That recursion carries a
 * count of enclosing lists and maps so depth stays bounded. The write_* functions mirror this on a
 * JsonWriter, emitting struct keys in the order the shapes list them, and the encode_* and
 * decode_* wrappers run one writer or one whole-text parse around them.
 */
#include "core/records/record_json.h"

#include "core/base/str_cat.h"
#include "core/json/json_struct.h"
#include "core/json/json_variant.h"

namespace lanternfolio {
namespace {

// The position of each name is cast directly to RecordValue::Kind when a tag is read, so this
// order must stay the same as that enum's.
const std::initializer_list<std::string_view> kValueNames = {"Null", "Bool", "I64", "F64", "String", "List", "Map"};

// read_record's callback receives the index of a name in this list: 0 id, 1 record_type, 2 fields,
// and 3 content, which it handles in its default branch.
const JsonStructShape<4> kRecordShape{"Record", {"id", "record_type", "fields", "content"}, 3};
// Index 0 is read as the corpus id; any other index is treated as the records map.
const JsonStructShape<2> kStoreShape{"RecordStore", {"corpus_id", "records"}, 2};
// Index 0 is stored as record_id and any other index as chunk_key.
const JsonStructShape<2> kIdentityShape{"ChunkIdentity", {"record_id", "chunk_key"}, 2};

// A field value sits five JSON levels deep in the saved record state (state, store, records,
// record, fields); its own form must fit in what remains of the reader's default depth.
static_assert(5 + 2 * kMaxRecordValueNesting + 1 <= kDefaultJsonMaxDepth);

// `nesting`: the List and Map values enclosing this one.
JsonResult<RecordValue> read_record_value_at(JsonReader& reader, std::size_t nesting);

}  // namespace

// A top-level value has no enclosing list or map, so nesting starts at zero.
JsonResult<RecordValue> read_record_value(JsonReader& reader) { return read_record_value_at(reader, 0); }

namespace {

JsonResult<RecordValue> read_record_value_at(JsonReader& reader, std::size_t nesting) {
  // The first callback handles a tag written as a bare string and the second a single-key object
  // whose value holds the payload; both receive the tag's index in kValueNames.
  return read_tagged_variant<RecordValue>(
      reader, "enum RecordValue", kValueNames,
      [&](std::size_t index) -> JsonResult<RecordValue> {
        // Only Null may appear as a bare string, which is how write_record_value emits it; a bare
        // "Bool" or any other tag is rejected here.
        if (index == 0) return RecordValue();
        return std::unexpected(reader.error("invalid type: unit variant, expected newtype variant"));
      },
      [&](std::size_t index) -> JsonResult<RecordValue> {
        const auto kind = static_cast<RecordValue::Kind>(index);
        // Checked before anything is read, so a List or Map that already has
        // kMaxRecordValueNesting containers around it fails, while a scalar at that depth is
        // accepted; this keeps recursion within the depth the static_assert budgets for.
        if ((kind == RecordValue::Kind::kList || kind == RecordValue::Kind::kMap) && nesting >= kMaxRecordValueNesting) {
          return std::unexpected(
              reader.error(cat("record value lists and maps may nest at most ", kMaxRecordValueNesting, " levels deep")));
        }
        switch (kind) {
          case RecordValue::Kind::kNull:
            // The tagged form {"Null": null} is also accepted and gives the same value as the bare
            // "Null".
            LF_TRY(reader.read_null("unit variant"));
            return RecordValue();
          case RecordValue::Kind::kBool: {
            LF_ASSIGN_OR_RETURN(const bool v, reader.read_bool());
            return RecordValue(v);
          }
          case RecordValue::Kind::kI64: {
            LF_ASSIGN_OR_RETURN(const std::int64_t v, reader.read_i64());
            return RecordValue(v);
          }
          case RecordValue::Kind::kF64: {
            LF_ASSIGN_OR_RETURN(const double v, reader.read_f64());
            return RecordValue(v);
          }
          case RecordValue::Kind::kString: {
            LF_ASSIGN_OR_RETURN(std::string v, reader.read_string());
            return RecordValue(std::move(v));
          }
          case RecordValue::Kind::kList: {
            LF_TRY(reader.begin_array());
            RecordValue::List list;
            while (true) {
              LF_ASSIGN_OR_RETURN(const bool more, reader.next_element());
              if (!more) break;
              // Each element is one level deeper than the list holding it.
              LF_ASSIGN_OR_RETURN(RecordValue element, read_record_value_at(reader, nesting + 1));
              list.push_back(std::move(element));
            }
            return RecordValue(std::move(list));
          }
          case RecordValue::Kind::kMap: {
            LF_TRY(reader.begin_object());
            RecordValue::Map map;
            while (true) {
              LF_ASSIGN_OR_RETURN(const auto entry_key, reader.next_key());
              if (!entry_key) break;
              std::string name(*entry_key);
              LF_ASSIGN_OR_RETURN(RecordValue entry, read_record_value_at(reader, nesting + 1));
              // When a key repeats inside one map, the entry read last replaces the earlier one.
              map.insert_or_assign(std::move(name), std::move(entry));
            }
            return RecordValue(std::move(map));
          }
        }
        // Reached only if the kind matches none of the cases above; the result is then a null
        // value.
        return RecordValue();
      });
}

}  // namespace

// Collects every key and value pair in input order before building RecordFields in one step;
// repeated keys are passed on as they come, so how they resolve is up to
// RecordFields::from_entries.
JsonResult<RecordFields> read_record_fields(JsonReader& reader) {
  LF_TRY(reader.begin_object("a map"));
  std::vector<RecordFields::value_type> entries;
  while (true) {
    LF_ASSIGN_OR_RETURN(const auto key, reader.next_key());
    if (!key) break;
    // Field names are taken as written, without validation, as are the ids, types and keys
    // elsewhere in this file.
    FieldName name = FieldName::from_trusted(std::string(*key));
    LF_ASSIGN_OR_RETURN(RecordValue value, read_record_value(reader));
    entries.emplace_back(std::move(name), std::move(value));
  }
  return RecordFields::from_entries(std::move(entries));
}

// Fills a default-built Record one member at a time as read_struct reports each key's index in
// kRecordShape.
JsonResult<Record> read_record(JsonReader& reader) {
  Record record;
  LF_TRY(read_struct(reader, kRecordShape, [&](std::size_t field) -> JsonStatus {
    switch (field) {
      case 0: {
        LF_ASSIGN_OR_RETURN(std::string text, reader.read_string());
        record.id = RecordId::from_trusted(std::move(text));
        return {};
      }
      case 1: {
        LF_ASSIGN_OR_RETURN(std::string text, reader.read_string());
        record.record_type = RecordType::from_trusted(std::move(text));
        return {};
      }
      case 2: {
        LF_ASSIGN_OR_RETURN(RecordFields fields, read_record_fields(reader));
        record.fields = std::move(fields);
        return {};
      }
      default: {
        // content is optional: null clears it, and any other value must be a string, failing with
        // "option" as the expectation.
        if (reader.peek() == JsonType::kNull) {
          record.content.reset();
          return reader.read_null();
        }
        LF_ASSIGN_OR_RETURN(std::string text, reader.read_string("option"));
        record.content = std::move(text);
        return {};
      }
    }
  }));
  return record;
}

// Collects the corpus id and records into locals and builds the RecordStore only after the whole
// object has been read, so a failure returns no partial store.
JsonResult<RecordStore> read_record_store(JsonReader& reader) {
  CorpusId corpus_id;
  RecordStore::Records records;
  LF_TRY(read_struct(reader, kStoreShape, [&](std::size_t field) -> JsonStatus {
    if (field == 0) {
      LF_ASSIGN_OR_RETURN(std::string text, reader.read_string());
      corpus_id = CorpusId::from_trusted(std::move(text));
      return {};
    }
    // Clearing first means that, if this field is read more than once, only the entries of its
    // last occurrence are kept.
    records.clear();
    LF_TRY(reader.begin_object("a map"));
    while (true) {
      LF_ASSIGN_OR_RETURN(const auto key, reader.next_key());
      // The end of the records object completes this field.
      if (!key) return {};
      RecordId id = RecordId::from_trusted(std::string(*key));
      LF_ASSIGN_OR_RETURN(Record record, read_record(reader));
      // A repeated id keeps the record read last. The map key is not compared with the id inside
      // the record, so the two may differ.
      records.insert_or_assign(std::move(id), std::move(record));
    }
  }));
  return RecordStore(std::move(corpus_id), std::move(records));
}

// Reads the two string members of a chunk identity; the index only decides which member the text
// goes to.
JsonResult<ChunkIdentity> read_chunk_identity(JsonReader& reader) {
  ChunkIdentity identity;
  LF_TRY(read_struct(reader, kIdentityShape, [&](std::size_t field) -> JsonStatus {
    LF_ASSIGN_OR_RETURN(std::string text, reader.read_string());
    if (field == 0) {
      identity.record_id = RecordId::from_trusted(std::move(text));
    } else {
      identity.chunk_key = ChunkKey::from_trusted(std::move(text));
    }
    return {};
  }));
  return identity;
}

// Reads an array whose elements are two-element arrays, identity then unsigned chunk id, keeping
// them in input order; duplicate entries are kept side by side.
JsonResult<ChunkIdentityList> read_chunk_identity_list(JsonReader& reader) {
  LF_TRY(reader.begin_array());
  ChunkIdentityList list;
  constexpr std::string_view kTuple = "a tuple of size 2";
  while (true) {
    LF_ASSIGN_OR_RETURN(const bool more, reader.next_element());
    if (!more) break;
    LF_TRY(reader.begin_array(kTuple));
    std::size_t count = 0;
    ChunkIdentity identity;
    // Reset for every tuple so no value carries over from the previous element.
    std::uint64_t chunk_id = 0;
    while (true) {
      LF_ASSIGN_OR_RETURN(const bool next, reader.next_element());
      if (!next) break;
      if (count == 0) {
        LF_ASSIGN_OR_RETURN(identity, read_chunk_identity(reader));
      } else if (count == 1) {
        LF_ASSIGN_OR_RETURN(chunk_id, reader.read_u64());
      } else {
        // Extra elements are skipped rather than failing at once, so count reaches the tuple's
        // real length for the error below: [identity, 7, 9] reports length 3.
        LF_TRY(reader.skip_value());
      }
      ++count;
    }
    // Also rejects short tuples: [] reports length 0 and [identity] reports 1.
    if (count != 2) return std::unexpected(reader.invalid_length(count, kTuple));
    list.emplace_back(std::move(identity), chunk_id);
  }
  return list;
}

// Writes the externally tagged form read_record_value accepts: Null as the bare string "Null",
// every other kind as a one-key object naming the kind, with lists and maps written recursively.
void write_record_value(JsonWriter& writer, const RecordValue& value) {
  using Kind = RecordValue::Kind;
  const auto& storage = value.storage();
  if (value.kind() == Kind::kNull) {
    writer.string_value("Null");
    return;
  }
  writer.begin_object();
  switch (value.kind()) {
    // Handled by the early return above; listed so the switch names every kind.
    case Kind::kNull: break;
    case Kind::kBool:
      writer.key("Bool");
      writer.bool_value(std::get<bool>(storage));
      break;
    case Kind::kI64:
      writer.key("I64");
      writer.i64_value(std::get<std::int64_t>(storage));
      break;
    case Kind::kF64:
      writer.key("F64");
      writer.f64_value(std::get<double>(storage));
      break;
    case Kind::kString:
      writer.key("String");
      writer.string_value(std::get<std::string>(storage));
      break;
    case Kind::kList:
      writer.key("List");
      writer.begin_array();
      for (const auto& element : std::get<RecordValue::List>(storage)) write_record_value(writer, element);
      writer.end_array();
      break;
    case Kind::kMap:
      writer.key("Map");
      writer.begin_object();
      // Entries are written in the Map's own iteration order.
      for (const auto& [key, entry] : std::get<RecordValue::Map>(storage)) {
        writer.key(key);
        write_record_value(writer, entry);
      }
      writer.end_object();
      break;
  }
  writer.end_object();
}

// Writes keys in kRecordShape order and always writes content, as null when it is absent, so the
// output carries all four keys.
void write_record(JsonWriter& writer, const Record& record) {
  writer.begin_object();
  writer.key("id");
  writer.string_value(record.id.view());
  writer.key("record_type");
  writer.string_value(record.record_type.view());
  writer.key("fields");
  writer.begin_object();
  for (const auto& [name, value] : record.fields) {
    writer.key(name.view());
    write_record_value(writer, value);
  }
  writer.end_object();
  writer.key("content");
  if (record.content) {
    writer.string_value(*record.content);
  } else {
    writer.null_value();
  }
  writer.end_object();
}

// Writes the corpus id, then the records as an object keyed by record id in the order
// store.records() iterates.
void write_record_store(JsonWriter& writer, const RecordStore& store) {
  writer.begin_object();
  writer.key("corpus_id");
  writer.string_value(store.corpus_id().view());
  writer.key("records");
  writer.begin_object();
  for (const auto& [id, record] : store.records()) {
    writer.key(id.view());
    write_record(writer, record);
  }
  writer.end_object();
  writer.end_object();
}

// Delegates to the string-view overload, so callers holding only the two strings produce the same
// JSON.
void write_chunk_identity(JsonWriter& writer, const ChunkIdentity& identity) {
  write_chunk_identity(writer, identity.record_id.view(), identity.chunk_key.view());
}

void write_chunk_identity(JsonWriter& writer, std::string_view record_id, std::string_view chunk_key) {
  writer.begin_object();
  writer.key("record_id");
  writer.string_value(record_id);
  writer.key("chunk_key");
  writer.string_value(chunk_key);
  writer.end_object();
}

// Each encoder builds one writer, writes the single value and takes the finished text.
std::string encode_record_value_json(const RecordValue& value) {
  JsonWriter writer;
  write_record_value(writer, value);
  return writer.take();
}

std::string encode_record_json(const Record& record) {
  JsonWriter writer;
  write_record(writer, record);
  return writer.take();
}

std::string encode_record_store_json(const RecordStore& store) {
  JsonWriter writer;
  write_record_store(writer, store);
  return writer.take();
}

// Each decoder wraps the matching read_* function, so that function's rules on keys, tags and
// lengths apply to the whole text.
JsonResult<RecordValue> decode_record_value(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_record_value(r); });
}
JsonResult<Record> decode_record(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_record(r); });
}
JsonResult<RecordStore> decode_record_store(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_record_store(r); });
}
JsonResult<ChunkIdentity> decode_chunk_identity(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_chunk_identity(r); });
}
JsonResult<ChunkIdentityList> decode_chunk_identity_list(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_chunk_identity_list(r); });
}

}  // namespace lanternfolio
