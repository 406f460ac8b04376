/*
 * Converts vector metrics, vector encodings, metadata values and metadata maps between JSON text
 * and the core types. Enumerations are read through read_unit_variant, which turns either form of
 * a name into its index in a name list, and each reader then maps that index to a value. Writers
 * emit their form directly. Metadata maps read each member through read_metadata_value and hand
 * the collected pairs to MetadataMap::from_entries.
 */
#include "core/json/core_types_json.h"

#include "core/base/str_cat.h"
#include "core/json/json_struct.h"
#include "core/json/json_variant.h"

namespace lanternfolio {
namespace {

// Positions in these lists are the indices that read_unit_variant and read_tagged_variant return,
// so reordering a list changes what the readers decode.
const std::initializer_list<std::string_view> kMetricNames = {"DotProduct", "Cosine"};
// read_vector_encoding casts the index straight to VectorEncoding, so this order must follow the
// enumerators' values.
const std::initializer_list<std::string_view> kEncodingNames = {"F32", "F16", "BF16", "I8ScalarQuantized",
                                                                    "BinaryQuantized"};
// Indices 0 to 3 select the switch cases in read_metadata_value, and index 4 falls to its default
// case.
const std::initializer_list<std::string_view> kMetadataNames = {"String", "Integer", "Float", "Boolean",
                                                                    "TimestampMillis"};

}  // namespace

JsonResult<std::size_t> read_unit_variant(JsonReader& reader, std::string_view type_name,
                                          std::initializer_list<std::string_view> names) {
  // The first callback handles the bare string form and returns the index. The second handles the
  // object form and requires the member's value to be null, so {"Cosine": null} gives 1 but
  // {"Cosine": 3} fails.
  return read_tagged_variant<std::size_t>(
      reader, cat("enum ", type_name), names, [](std::size_t index) -> JsonResult<std::size_t> { return index; },
      [&](std::size_t index) -> JsonResult<std::size_t> {
        LF_TRY(reader.read_null("unit variant"));
        return index;
      });
}

JsonResult<VectorMetric> read_vector_metric(JsonReader& reader) {
  LF_ASSIGN_OR_RETURN(const std::size_t index, read_unit_variant(reader, "VectorMetric", kMetricNames));
  // Only two names exist, so any index other than 0 is 1, which is Cosine.
  return index == 0 ? VectorMetric::kDotProduct : VectorMetric::kCosine;
}

JsonResult<VectorEncoding> read_vector_encoding(JsonReader& reader) {
  LF_ASSIGN_OR_RETURN(const std::size_t index, read_unit_variant(reader, "VectorEncoding", kEncodingNames));
  return static_cast<VectorEncoding>(index);
}

void write_vector_metric(JsonWriter& writer, VectorMetric metric) { writer.string_value(serialized_name(metric)); }

void write_vector_encoding(JsonWriter& writer, VectorEncoding encoding) {
  writer.string_value(serialized_name(encoding));
}

JsonResult<MetadataValue> read_metadata_value(JsonReader& reader) {
  return read_tagged_variant<MetadataValue>(
      reader, "enum MetadataValue", kMetadataNames,
      [&](std::size_t) -> JsonResult<MetadataValue> {
        // A bare string such as "Integer" names a variant with no payload, which a metadata value
        // cannot be.
        return std::unexpected(reader.error("invalid type: unit variant, expected newtype variant"));
      },
      [&](std::size_t index) -> JsonResult<MetadataValue> {
        switch (index) {
          case 0: {
            LF_ASSIGN_OR_RETURN(std::string text, reader.read_string());
            return MetadataValue(std::move(text));
          }
          case 1: {
            LF_ASSIGN_OR_RETURN(const std::int64_t number, reader.read_i64());
            return MetadataValue(number);
          }
          case 2: {
            LF_ASSIGN_OR_RETURN(const double number, reader.read_f64());
            return MetadataValue(number);
          }
          case 3: {
            LF_ASSIGN_OR_RETURN(const bool flag, reader.read_bool());
            return MetadataValue(flag);
          }
          // Index 4 is TimestampMillis, whose payload is an integer count of milliseconds, so
          // {"TimestampMillis": 1000} gives TimestampMillis{1000}.
          default: {
            LF_ASSIGN_OR_RETURN(const std::int64_t number, reader.read_i64());
            return MetadataValue(TimestampMillis{number});
          }
        }
      });
}

JsonResult<MetadataMap> read_metadata_map(JsonReader& reader) {
  LF_TRY(reader.begin_object("a map"));
  // Collected in document order and ordered once; a repeated name keeps its later value.
  std::vector<MetadataMap::value_type> entries;
  while (true) {
    LF_ASSIGN_OR_RETURN(const auto key, reader.next_key());
    // An empty key means the object has no more members.
    if (!key) break;
    std::string name(*key);
    LF_ASSIGN_OR_RETURN(MetadataValue value, read_metadata_value(reader));
    entries.emplace_back(std::move(name), std::move(value));
  }
  return MetadataMap::from_entries(std::move(entries));
}

void write_metadata_value(JsonWriter& writer, const MetadataValue& value) {
  writer.begin_object();
  // Each case writes the one-member object that read_metadata_value accepts, keyed by the same
  // name as in kMetadataNames; for example, an integer 5 becomes {"Integer":5}.
  switch (metadata_kind(value)) {
    case MetadataKind::kString:
      writer.key("String");
      writer.string_value(std::get<std::string>(value));
      break;
    case MetadataKind::kInteger:
      writer.key("Integer");
      writer.i64_value(std::get<std::int64_t>(value));
      break;
    case MetadataKind::kFloat:
      writer.key("Float");
      writer.f64_value(std::get<double>(value));
      break;
    case MetadataKind::kBoolean:
      writer.key("Boolean");
      writer.bool_value(std::get<bool>(value));
      break;
    case MetadataKind::kTimestampMillis:
      writer.key("TimestampMillis");
      writer.i64_value(std::get<TimestampMillis>(value).millis);
      break;
  }
  writer.end_object();
}

void write_metadata_map(JsonWriter& writer, const MetadataMap& metadata) {
  writer.begin_object();
  // Members come out in the map's iteration order.
  for (const auto& [key, value] : metadata) {
    writer.key(key);
    write_metadata_value(writer, value);
  }
  writer.end_object();
}

// Each whole-text helper only adapts its reader to parse_json_text.
JsonResult<VectorMetric> parse_vector_metric_json(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_vector_metric(r); });
}
JsonResult<VectorEncoding> parse_vector_encoding_json(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_vector_encoding(r); });
}
JsonResult<MetadataValue> parse_metadata_value_json(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_metadata_value(r); });
}
JsonResult<MetadataMap> parse_metadata_map_json(std::string_view text) {
  return parse_json_text(text, [](JsonReader& r) { return read_metadata_map(r); });
}

}  // namespace lanternfolio
