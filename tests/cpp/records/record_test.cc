/*
 * Tests Record validation, RecordFields and RecordStore. validate rejects NaN and infinities,
 * reporting a path made of field names, [index] and .key steps. It also rejects lists and maps
 * nested beyond kMaxRecordValueNesting. validate_identifiers checks the id, then the type, then
 * field names. RecordFields behaves as a byte-ordered map. A RecordStore upsert returns the
 * replaced record and leaves the store unchanged when validation fails.
 */
#include "core/records/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/records/record_json.h"

namespace lanternfolio {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Record make_record(std::string id, RecordFields fields = {}, std::optional<std::string> content = std::nullopt) {
  return Record{RecordId::from_trusted(std::move(id)), RecordType::from_trusted("Article"), std::move(fields),
                std::move(content)};
}

FieldName field(std::string name) { return FieldName::from_trusted(std::move(name)); }

TEST(RecordValidation, ReportsFirstNonFiniteWithPath) {
  const std::string reason = "non-finite floating-point values are not canonical";
  RecordValue::Map entry{{"score", RecordValue(kNaN)}, {"a", RecordValue(1.0)}};
  RecordValue tags(RecordValue::List{RecordValue(std::int64_t{1}), RecordValue("x"), RecordValue(entry)});
  Record r = make_record("r", {{field("tags"), tags}});
  // The path walks field "tags", list index 2, then map key "score". The map's other entry, "a",
  // is finite, so "score" is the first failure.
  EXPECT_EQ(r.validate().error(), LanternFolioError::invalid_record_value("tags[2].score", reason));

  RecordValue data(RecordValue::Map{{"items", RecordValue(RecordValue::List{RecordValue(kNaN)})}});
  // Fields are visited in byte order, so "data" is checked before the infinite "z". Its nested NaN
  // is reported first, with path data.items[0].
  Record r2 = make_record("r", {{field("data"), data}, {field("z"), RecordValue(INFINITY)}});
  EXPECT_EQ(r2.validate().error().to_string(),
            "invalid canonical record value at 'data.items[0]': non-finite floating-point values are not canonical");
  // Field order decides which failure comes first.
  Record r3 = make_record("r", {{field("b"), RecordValue(-INFINITY)}, {field("a"), RecordValue(kNaN)}});
  // Field "a" sorts before "b", so its NaN is reported ahead of b's -infinity. arg(0) holds the
  // path.
  EXPECT_EQ(r3.validate().error().arg(0), "a");
  // 1e308 is large but finite, so it passes.
  EXPECT_TRUE(make_record("r", {{field("x"), RecordValue(1e308)}}).validate().has_value());
}

// Each pass wraps the current value one level deeper, in a one-element list or in a map under key
// "k". The leaf is the integer 1.
RecordValue nested(std::size_t levels, bool lists) {
  RecordValue value(std::int64_t{1});
  for (std::size_t i = 0; i < levels; ++i) {
    value = lists ? RecordValue(RecordValue::List{std::move(value)}) : RecordValue(RecordValue::Map{{"k", std::move(value)}});
  }
  return value;
}

TEST(RecordValidation, ListsAndMapsNestAtMostTheLimit) {
  for (bool lists : {true, false}) {
    EXPECT_TRUE(make_record("r", {{field("v"), nested(kMaxRecordValueNesting, lists)}}).validate().has_value());
    const auto error = make_record("r", {{field("v"), nested(kMaxRecordValueNesting + 1, lists)}}).validate();
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().kind(), ErrorKind::kInvalidRecordValue);
    EXPECT_EQ(error.error().arg(1), "lists and maps may nest at most 61 levels deep");
    // The path leads to the container one level too deep.
    EXPECT_EQ(error.error().arg(0).size(), lists ? 1 + 3 * kMaxRecordValueNesting : 1 + 2 * kMaxRecordValueNesting);
  }
}

TEST(RecordIdentifiers, EachRuleInOrder) {
  // validate_identifiers runs the id check, then the type check, then the field-name check, and
  // stops at the first failure.
  EXPECT_TRUE(make_record("r", {{field("ok"), RecordValue()}}).validate_identifiers().has_value());
  EXPECT_EQ(make_record("").validate_identifiers().error().to_string(),
            "invalid RecordId '': must contain 1-512 UTF-8 bytes");
  Record typed = make_record("r", {{field("1x"), RecordValue()}});
  typed.record_type = RecordType::from_trusted("a b");
  // This record also has the bad field "1x", but the type is checked first, so only the type error
  // is reported.
  EXPECT_EQ(typed.validate_identifiers().error().to_string(),
            "invalid RecordType 'a b': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
  EXPECT_EQ(make_record("r", {{field("1x"), RecordValue()}}).validate_identifiers().error().to_string(),
            "invalid FieldName '1x': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
}

// The fields keep the ordered map's rules: byte order of names, emplace keeps, insert_or_assign
// replaces, a list keeps the first of a repeated name, decoding keeps the last.
TEST(RecordFields, KeepTheOrderedMapRules) {
  auto listed = [](const RecordFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) out += name.str() + "=" + std::to_string(*value.get_if<std::int64_t>()) + ";";
    return out;
  };
  auto v = [](std::int64_t x) { return RecordValue(x); };
  // In a list, the first "b" (value 1) is kept and the later one is dropped. Uppercase "B" sorts
  // before lowercase names in byte order.
  RecordFields fields{{field("b"), v(1)}, {field("a"), v(2)}, {field("b"), v(3)}, {field("B"), v(4)}};
  EXPECT_EQ(listed(fields), "B=4;a=2;b=1;");
  // emplace on an existing name returns false and keeps the old value 2.
  EXPECT_FALSE(fields.emplace(field("a"), v(5)));
  EXPECT_TRUE(fields.emplace(field("c"), v(6)));
  EXPECT_TRUE(fields.emplace(field("ab"), v(7)));
  fields.insert_or_assign(field("b"), v(8));
  // "0" sorts before "B", so it becomes the first entry.
  fields.insert_or_assign(field("0"), v(9));
  EXPECT_EQ(listed(fields), "0=9;B=4;a=2;ab=7;b=8;c=6;");
  EXPECT_EQ(fields.find("ab")->second, v(7));
  // A lookup for "aa", which would fall between "a" and "ab", returns end().
  EXPECT_EQ(fields.find("aa"), fields.end());
  EXPECT_EQ(fields.find("d"), fields.end());

  const auto decoded = decode_record(R"(["r", "T", {"z": {"I64": 1}, "y": {"I64": 2}, "z": {"I64": 3}, "a": {"I64": 4}}])");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  // Decoding keeps the last "z" (value 3), unlike the list constructor, which keeps the first.
  EXPECT_EQ(listed(decoded->fields), "a=4;y=2;z=3;");
  // Equality compares contents, so construction order does not matter.
  EXPECT_EQ(decoded->fields, (RecordFields{{field("z"), v(3)}, {field("a"), v(4)}, {field("y"), v(2)}}));
}

TEST(RecordStore, UpsertReplacesAndRejectsWithoutChange) {
  RecordStore store(CorpusId::from_trusted("news"));
  // upsert returns an expected wrapping an optional. The first insert has no previous record, and
  // the second returns the replaced record with content "one".
  auto first = store.upsert(make_record("a1", {}, "one"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  auto second = store.upsert(make_record("a1", {}, "two"));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->content, "one");
  EXPECT_EQ(store.size(), 1u);
  // An invalid record fails validation and leaves the stored "two" in place.
  auto bad = store.upsert(make_record("a1", {{field("f"), RecordValue(kNaN)}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(store.find("a1")->content, "two");
}

TEST(RecordStore, ValidateChecksKeysThenValues) {
  RecordStore store(CorpusId::from_trusted("c"));
  store.mutable_records().emplace(RecordId::from_trusted("k"), make_record("other"));
  // The key/id mismatch is checked before values; store2 shows that values are checked once keys
  // agree.
  EXPECT_EQ(store.validate().error().to_string(),
            "invalid canonical record value at 'k': record map key does not match the embedded RecordId");
  RecordStore store2(CorpusId::from_trusted("c"));
  store2.mutable_records().emplace(RecordId::from_trusted("k"), make_record("k", {{field("f"), RecordValue(kNaN)}}));
  EXPECT_EQ(store2.validate().error().arg(0), "f");
}

// Strings count their bytes, bool counts 1, null counts 0 and I64 counts 8. The nested value is
// key "ab" (2) + true (1) + null (0) + 1 (8) = 11.
TEST(RecordStore, EstimatedPayloadBytes) {
  RecordValue nested(RecordValue::Map{{"ab", RecordValue(RecordValue::List{RecordValue(true), RecordValue(),
                                                                           RecordValue(std::int64_t{1})})}});
  EXPECT_EQ(nested.estimated_payload_bytes(), 2u + 1u + 0u + 8u);
  RecordStore store(CorpusId::from_trusted("news"));  // 4
  ASSERT_TRUE(store.upsert(make_record("a1", {{field("year"), RecordValue(std::int64_t{2024})}}, "hello")));
  // 2 (id) + 7 (Article) + 5 (content) + 4 (year) + 8
  EXPECT_EQ(store.estimated_payload_bytes(), 4u + 2u + 7u + 5u + 4u + 8u);
}

}  // namespace
}  // namespace lanternfolio
