// JSON forms of the core value types: VectorMetric and VectorEncoding (their serialized name as
// a string, or the one-member object {"Name": null}), MetadataValue (the one-member object
// {"Variant": payload}) and metadata maps (an object; a repeated member keeps the later value).
// Stateless functions over a JsonReader / JsonWriter.
#pragma once

#include <string_view>

#include "core/base/metadata.h"
#include "core/base/types.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace lanternfolio {

JsonResult<VectorMetric> read_vector_metric(JsonReader& reader);
JsonResult<VectorEncoding> read_vector_encoding(JsonReader& reader);
void write_vector_metric(JsonWriter& writer, VectorMetric metric);
void write_vector_encoding(JsonWriter& writer, VectorEncoding encoding);

JsonResult<MetadataValue> read_metadata_value(JsonReader& reader);
JsonResult<MetadataMap> read_metadata_map(JsonReader& reader);
void write_metadata_value(JsonWriter& writer, const MetadataValue& value);
void write_metadata_map(JsonWriter& writer, const MetadataMap& metadata);

// Reads a unit-only enumeration named by one of `names`: a string, or {"Name": null}.
// `type_name` is used in "invalid type" expectations ("enum VectorMetric"). Returns the index.
JsonResult<std::size_t> read_unit_variant(JsonReader& reader, std::string_view type_name,
                                          std::initializer_list<std::string_view> names);

// Whole-text helpers (the text must hold exactly one value, optionally surrounded by white space).
JsonResult<VectorMetric> parse_vector_metric_json(std::string_view text);
JsonResult<VectorEncoding> parse_vector_encoding_json(std::string_view text);
JsonResult<MetadataValue> parse_metadata_value_json(std::string_view text);
JsonResult<MetadataMap> parse_metadata_map_json(std::string_view text);

}  // namespace lanternfolio
