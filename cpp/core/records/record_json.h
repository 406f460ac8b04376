// JSON forms of canonical records: RecordValue (externally tagged: "Null" or {"Bool": true},
// {"I64": 5}, {"F64": 0.1}, {"String": "x"}, {"List": [...]}, {"Map": {...}}), Record,
// RecordStore, ChunkIdentity and the chunk identity list ([[{"record_id":..,"chunk_key":..}, id],
// ...]). Writing is compact with keys in declaration order and maps in key order; reading takes
// objects or positional arrays and keeps identifier strings unchecked (from_trusted).
// Stateless functions; the read_* functions compose with other decoders on one JsonReader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/records/record.h"

namespace lanternfolio {

using ChunkIdentityList = std::vector<std::pair<ChunkIdentity, std::uint64_t>>;

JsonResult<RecordValue> read_record_value(JsonReader& reader);
JsonResult<RecordFields> read_record_fields(JsonReader& reader);
JsonResult<Record> read_record(JsonReader& reader);
JsonResult<RecordStore> read_record_store(JsonReader& reader);
JsonResult<ChunkIdentity> read_chunk_identity(JsonReader& reader);
// An array of two-element arrays [identity, chunk id], kept in list order.
JsonResult<ChunkIdentityList> read_chunk_identity_list(JsonReader& reader);

void write_record_value(JsonWriter& writer, const RecordValue& value);
void write_record(JsonWriter& writer, const Record& record);
void write_record_store(JsonWriter& writer, const RecordStore& store);
void write_chunk_identity(JsonWriter& writer, const ChunkIdentity& identity);
void write_chunk_identity(JsonWriter& writer, std::string_view record_id, std::string_view chunk_key);
// Whole-text forms: compact encoding, and decoding of exactly one value (white space around it
// allowed, anything else after it is "trailing characters").
std::string encode_record_value_json(const RecordValue& value);
std::string encode_record_json(const Record& record);
std::string encode_record_store_json(const RecordStore& store);
JsonResult<RecordValue> decode_record_value(std::string_view text);
JsonResult<Record> decode_record(std::string_view text);
JsonResult<RecordStore> decode_record_store(std::string_view text);
JsonResult<ChunkIdentity> decode_chunk_identity(std::string_view text);
JsonResult<ChunkIdentityList> decode_chunk_identity_list(std::string_view text);

}  // namespace lanternfolio
