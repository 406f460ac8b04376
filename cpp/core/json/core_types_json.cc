#include "core/json/core_types_json.h"

#include "core/base/str_cat.h"
#include "core/json/json_struct.h"

namespace lanternfolio {
namespace {

const std::initializer_list<std::string_view> kMetricNames = {"DotProduct", "Cosine"};
const std::initializer_list<std::string_view> kEncodingNames = {"F32", "F16", "BF16", "I8ScalarQuantized",
                                                                    "BinaryQuantized"};
const std::initializer_list<std::string_view> kMetadataNames = {"String", "Integer", "Float", "Boolean",
                                                                    "TimestampMillis"};

std::size_t find_name(std::initializer_list<std::string_view> names, std::string_view name) {
  std::size_t i = 0;
  for (std::string_view candidate : names) {
    if (candidate == name) return i;
    ++i;
  }
  return names.size();
}

}  // namespace

JsonResult<std::size_t> read_unit_variant(JsonReader& reader, std::string_view type_name,
                                          std::initializer_list<std::string_view> names) {
  const std::string expected = cat("enum ", type_name);
  const JsonType type = reader.peek();
  if (type == JsonType::kString) {
    auto name = reader.read_string_view();
    if (!name) return std::unexpected(name.error());
    const std::size_t index = find_name(names, *name);
    if (index == names.size()) return std::unexpected(reader.unknown_variant(*name, one_of(names)));
    return index;
  }
  if (type != JsonType::kObject) return std::unexpected(reader.invalid_type(expected));
  if (auto s = reader.begin_object(); !s) return std::unexpected(s.error());
  auto key = reader.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(reader.error(cat("invalid type: map, expected ", expected)));
  const std::size_t index = find_name(names, **key);
  if (index == names.size()) return std::unexpected(reader.unknown_variant(**key, one_of(names)));
  if (auto s = reader.read_null("unit variant"); !s) return std::unexpected(s.error());
  auto end = reader.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(reader.error(cat("invalid type: map, expected ", expected)));
  return index;
}

JsonResult<VectorMetric> read_vector_metric(JsonReader& reader) {
  auto index = read_unit_variant(reader, "VectorMetric", kMetricNames);
  if (!index) return std::unexpected(index.error());
  return *index == 0 ? VectorMetric::kDotProduct : VectorMetric::kCosine;
}

JsonResult<VectorEncoding> read_vector_encoding(JsonReader& reader) {
  auto index = read_unit_variant(reader, "VectorEncoding", kEncodingNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<VectorEncoding>(*index);
}

void write_vector_metric(JsonWriter& writer, VectorMetric metric) { writer.string_value(serialized_name(metric)); }

void write_vector_encoding(JsonWriter& writer, VectorEncoding encoding) {
  writer.string_value(serialized_name(encoding));
}

JsonResult<MetadataValue> read_metadata_value(JsonReader& reader) {
  const JsonType type = reader.peek();
  if (type == JsonType::kString) {
    auto name = reader.read_string_view();
    if (!name) return std::unexpected(name.error());
    if (find_name(kMetadataNames, *name) == kMetadataNames.size()) {
      return std::unexpected(reader.unknown_variant(*name, one_of(kMetadataNames)));
    }
    return std::unexpected(reader.error("invalid type: unit variant, expected newtype variant"));
  }
  if (type != JsonType::kObject) return std::unexpected(reader.invalid_type("enum MetadataValue"));
  if (auto s = reader.begin_object(); !s) return std::unexpected(s.error());
  auto key = reader.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(reader.error("invalid type: map, expected enum MetadataValue"));
  const std::size_t index = find_name(kMetadataNames, **key);
  if (index == kMetadataNames.size()) return std::unexpected(reader.unknown_variant(**key, one_of(kMetadataNames)));
  MetadataValue value;
  switch (index) {
    case 0: {
      auto text = reader.read_string();
      if (!text) return std::unexpected(text.error());
      value = std::move(*text);
      break;
    }
    case 1: {
      auto number = reader.read_i64();
      if (!number) return std::unexpected(number.error());
      value = *number;
      break;
    }
    case 2: {
      auto number = reader.read_f64();
      if (!number) return std::unexpected(number.error());
      value = *number;
      break;
    }
    case 3: {
      auto flag = reader.read_bool();
      if (!flag) return std::unexpected(flag.error());
      value = *flag;
      break;
    }
    default: {
      auto number = reader.read_i64();
      if (!number) return std::unexpected(number.error());
      value = TimestampMillis{*number};
      break;
    }
  }
  auto end = reader.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(reader.error("invalid type: map, expected enum MetadataValue"));
  return value;
}

JsonResult<MetadataMap> read_metadata_map(JsonReader& reader) {
  if (auto s = reader.begin_object("a map"); !s) return std::unexpected(s.error());
  // Collected in document order and ordered once; a repeated name keeps its later value.
  std::vector<MetadataMap::value_type> entries;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::string name(**key);
    auto value = read_metadata_value(reader);
    if (!value) return std::unexpected(value.error());
    entries.emplace_back(std::move(name), std::move(*value));
  }
  return MetadataMap::from_entries(std::move(entries));
}

void write_metadata_value(JsonWriter& writer, const MetadataValue& value) {
  writer.begin_object();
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
  for (const auto& [key, value] : metadata) {
    writer.key(key);
    write_metadata_value(writer, value);
  }
  writer.end_object();
}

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
