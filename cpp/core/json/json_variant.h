// Typed decoding of an externally tagged enumeration: a bare string naming a variant, or a
// one-member object {"Variant": payload}. An unknown name fails with "unknown variant `{}`,
// expected one of ..."; an empty object or one with a second member with "invalid type: map,
// expected {}"; any other value with "invalid type: {}, expected {}". Header-only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "core/base/str_cat.h"
#include "core/json/json_reader.h"

namespace lanternfolio {

// The index of `name` in `names`, or names.size().
inline std::size_t variant_index(std::initializer_list<std::string_view> names, std::string_view name) {
  std::size_t i = 0;
  for (std::string_view candidate : names) {
    if (candidate == name) return i;
    ++i;
  }
  return names.size();
}

// Reads one value of the enumeration whose variants are `names`; `expected` names it in
// messages ("enum RecordValue"). A bare string yields `on_unit(index)`; an object yields
// `on_payload(index)`, which must read exactly the payload. Both return JsonResult<T>.
template <typename T, typename OnUnit, typename OnPayload>
JsonResult<T> read_tagged_variant(JsonReader& reader, std::string_view expected,
                                  std::initializer_list<std::string_view> names, OnUnit&& on_unit,
                                  OnPayload&& on_payload) {
  const JsonType type = reader.peek();
  if (type == JsonType::kString) {
    LF_ASSIGN_OR_RETURN(const std::string_view name, reader.read_string_view());
    const std::size_t index = variant_index(names, name);
    if (index == names.size()) return std::unexpected(reader.unknown_variant(name, one_of(names)));
    return on_unit(index);
  }
  if (type != JsonType::kObject) return std::unexpected(reader.invalid_type(expected));
  LF_TRY(reader.begin_object());
  LF_ASSIGN_OR_RETURN(const auto key, reader.next_key());
  if (!key) return std::unexpected(reader.error(cat("invalid type: map, expected ", expected)));
  const std::size_t index = variant_index(names, *key);
  if (index == names.size()) return std::unexpected(reader.unknown_variant(*key, one_of(names)));
  LF_ASSIGN_OR_RETURN(T value, on_payload(index));
  LF_ASSIGN_OR_RETURN(const auto end, reader.next_key());
  if (end) return std::unexpected(reader.error(cat("invalid type: map, expected ", expected)));
  return value;
}

}  // namespace lanternfolio
