/*
 * Tests the JSON form of record values, records, stores and chunk identities. Encoding is compact
 * and writes fields in byte order. Each value is wrapped in a single-key tag object such as
 * {"I64":2024}. Decoding also accepts bare unit-variant strings, positional arrays in place of
 * objects, and unknown object keys. Failures report a message with line and column. Nested lists
 * and maps are refused beyond kMaxRecordValueNesting levels, both on decode and on encode round
 * trips.
 */
#include "core/records/record_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace lanternfolio {
namespace {

FieldName field(std::string name) { return FieldName::from_trusted(std::move(name)); }

TEST(RecordJson, StoreExampleEncodesCompactly) {
  RecordStore store(CorpusId::from_trusted("news"));
  ASSERT_TRUE(store.upsert(Record{RecordId::from_trusted("a1"), RecordType::from_trusted("Article"),
                                  {{field("year"), RecordValue(std::int64_t{2024})}}, std::nullopt}));
  // The expected text has no whitespace, and a null content is written as an explicit null rather
  // than omitted.
  const std::string text = encode_record_store_json(store);
  EXPECT_EQ(text,
            R"({"corpus_id":"news","records":{"a1":{"id":"a1","record_type":"Article","fields":{"year":{"I64":2024}},"content":null}}})");
  auto back = decode_record_store(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, store);
}

TEST(RecordJson, ValuesRoundTrip) {
  // INT64_MIN and a string holding a quote and a newline check that integer extremes and escapes
  // survive the round trip.
  RecordValue::Map inner{{"z", RecordValue(std::int64_t{std::numeric_limits<std::int64_t>::min()})},
                         {"a", RecordValue(RecordValue::List{RecordValue(), RecordValue(false), RecordValue("q\"\n")})}};
  Record record{RecordId::from_trusted("r\xC3\xA9"),
                RecordType::from_trusted("T"),
                {{field("max"), RecordValue(std::int64_t{std::numeric_limits<std::int64_t>::max()})},
                 {field("f"), RecordValue(0.1)},
                 {field("whole"), RecordValue(2.0)},
                 {field("nested"), RecordValue(RecordValue::List{RecordValue(inner), RecordValue(RecordValue::List{})})},
                 {field("empty"), RecordValue(RecordValue::Map{})}},
                "body"};
  const std::string text = encode_record_json(record);
  auto back = decode_record(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, record);
  // Comparing raw bytes with memcmp proves the decoded 0.1 is bit-identical, not just close.
  const double f = *back->fields.find("f")->second.get_if<double>();
  const double tenth = 0.1;
  EXPECT_EQ(std::memcmp(&f, &tenth, sizeof f), 0);
  // A whole-valued double keeps its ".0" and F64 tag, so it cannot decode back as an integer.
  EXPECT_NE(text.find(R"("whole":{"F64":2.0})"), std::string::npos);
  EXPECT_NE(text.find(R"("empty":{"Map":{}})"), std::string::npos);
  // Fields are written in byte order whatever the input order.
  EXPECT_LT(text.find("\"empty\""), text.find("\"f\""));
  EXPECT_LT(text.find("\"f\""), text.find("\"max\""));
}

TEST(RecordJson, DecodingForms) {
  // Null may be given as the bare string "Null" or as {"Null": null}; both yield the default
  // value.
  EXPECT_EQ(*decode_record_value(R"("Null")"), RecordValue());
  EXPECT_EQ(*decode_record_value(R"({"Null": null})"), RecordValue());
  // An F64 tag accepts an integer literal and widens it, so 3 becomes 3.0.
  EXPECT_EQ(*decode_record_value(R"({"F64": 3})"), RecordValue(3.0));
  // A three-element positional record is accepted with content left empty. Two elements are
  // refused (see DecodingFailures), so only the fourth element is optional.
  auto positional = decode_record(R"(["a", "T", {"x": {"Bool": true}}])");
  ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
  EXPECT_FALSE(positional->content.has_value());
  auto with_content = decode_record(R"(["a", "T", {}, "text"])");
  ASSERT_TRUE(with_content.has_value());
  EXPECT_EQ(with_content->content, "text");
  // Unknown keys are skipped and keys may come in any order. Decoding does not run identifier
  // checks, so an empty id and "bad type!" are kept as given.
  auto object = decode_record(R"({"fields": {}, "unknown": [1, {"a": null}], "record_type": "bad type!", "id": ""})");
  ASSERT_TRUE(object.has_value()) << object.error().to_string();
  EXPECT_EQ(object->record_type.str(), "bad type!");
  // The store's map key "k" is kept even though the embedded id is "other"; that mismatch is
  // caught only by RecordStore::validate.
  auto store = decode_record_store(R"(["c", {"k": ["other", "T", {}, null]}])");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->records().begin()->first.str(), "k");
  auto identity = decode_chunk_identity(R"(["r", "k"])");
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->to_string(), "r/k");
  // Each list entry is a [identity, id] pair whose identity may be an object or an array. The id
  // reads the full u64 range, up to 18446744073709551615.
  auto list = decode_chunk_identity_list(R"([[{"record_id":"r","chunk_key":"b"},7],[["r","a"],18446744073709551615]])");
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].second, UINT64_MAX);
  EXPECT_EQ((*list)[0].first.chunk_key.str(), "b");
}

// Even levels open a List and odd levels open a Map under key "k". For example, levels = 3 gives
// {"List":[{"Map":{"k":{"List":[leaf]}}]}, and the closing loop walks back down from i = 2 so each
// bracket matches its opener.
std::string nested_json(std::size_t levels, std::string_view leaf) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? R"({"Map":{"k":)" : R"({"List":[)";
  text += leaf;
  for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "}}" : "]}";
  return text;
}

TEST(RecordJson, NestingLimitFitsTheSavedRecordState) {
  for (std::string_view leaf : {R"("Null")", R"({"I64":1})"}) {
    const std::string deepest = nested_json(kMaxRecordValueNesting, leaf);
    auto value = decode_record_value(deepest);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    // Re-encoding gives back the exact input, so the encoder emits this same compact tagged form
    // even at full depth.
    EXPECT_EQ(encode_record_value_json(*value), deepest);
    // Inside a store, as a record field, it still decodes; the saved record state adds one
    // more level around the store and stays within the reader's limit by construction.
    const std::string store = R"({"corpus_id":"c","records":{"r":{"id":"r","record_type":"T","fields":{"v":)" +
                              deepest + R"(},"content":null}}})";
    EXPECT_TRUE(decode_record_store(store).has_value()) << leaf;

    // One level past the limit is refused with a message that names 61 levels.
    const std::string too_deep = nested_json(kMaxRecordValueNesting + 1, leaf);
    auto refused = decode_record_value(too_deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "record value lists and maps may nest at most 61 levels deep");
  }
  // Far deeper input meets the same message, not the reader's recursion limit.
  EXPECT_EQ(decode_record_value(nested_json(300, R"("Null")")).error().message,
            "record value lists and maps may nest at most 61 levels deep");
}

TEST(RecordJson, DecodingFailures) {
  const std::string expected_names = "one of `Null`, `Bool`, `I64`, `F64`, `String`, `List`, `Map`";
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Columns point at the end of the offending token; for example, "Bool" is six characters and
  // fails at column 6. Bool is a unit variant only in name here: it needs a payload. An object
  // with two tags is refused as a map, 1.0 is refused for I64, and 2^63 is one past the I64 range.
  const Case value_cases[] = {
      {R"("Bool")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"("Nil")", "unknown variant `Nil`, expected " + expected_names + " at line 1 column 5"},
      {R"({"Int": 5})", "unknown variant `Int`, expected " + expected_names + " at line 1 column 7"},
      {R"({"I64": 1, "F64": 2})", "invalid type: map, expected enum RecordValue at line 1 column 17"},
      {R"(5)", "invalid type: integer `5`, expected enum RecordValue at line 1 column 1"},
      {R"({"I64": 1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 11"},
      {R"({"I64": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"List": [{"Bool": 1}]})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
  };
  for (const auto& c : value_cases) {
    auto result = decode_record_value(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
  // Content may be omitted, but fields may not. A repeated key fails at its second occurrence.
  // Positional records need exactly four elements. Text left after the record, even on a later
  // line, is reported at that line.
  const Case record_cases[] = {
      {R"({"id": "a", "record_type": "T"})", "missing field `fields` at line 1 column 31"},
      {R"({"id": "a", "id": "b", "record_type": "T", "fields": {}})", "duplicate field `id` at line 1 column 17"},
      {R"(["a", "T"])", "invalid length 2, expected struct Record with 4 elements at line 1 column 10"},
      {R"(["a", "T", {}, null, 1])", "invalid length 5, expected struct Record with 4 elements at line 1 column 23"},
      {R"("a")", "invalid type: string \"a\", expected struct Record at line 1 column 3"},
      {R"({"id": "a", "record_type": "T", "fields": {}, "content": 3})",
       "invalid type: integer `3`, expected option at line 1 column 58"},
      {"{\"id\": \"a\", \"record_type\": \"T\",\n\"fields\": {}} []", "trailing characters at line 2 column 15"},
  };
  for (const auto& c : record_cases) {
    auto result = decode_record(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
  EXPECT_EQ(decode_record_store(R"({"records": {}})").error().to_string(),
            "missing field `corpus_id` at line 1 column 15");
  // A positional store needs exactly two elements: the corpus id and the records map.
  EXPECT_EQ(decode_record_store("[]").error().to_string(),
            "invalid length 0, expected struct RecordStore with 2 elements at line 1 column 2");
  EXPECT_EQ(decode_chunk_identity("7").error().to_string(),
            "invalid type: integer `7`, expected struct ChunkIdentity at line 1 column 1");
  EXPECT_EQ(decode_chunk_identity_list(R"([[["r","k"]]])").error().to_string(),
            "invalid length 1, expected a tuple of size 2 at line 1 column 12");
  // Chunk ids are unsigned, so -1 fails as an out-of-range u64.
  EXPECT_EQ(decode_chunk_identity_list(R"([[["r","k"], -1]])").error().to_string(),
            "invalid value: integer `-1`, expected u64 at line 1 column 15");
}

}  // namespace
}  // namespace lanternfolio
