// Typed decoding of a record-like value ("struct") from a JSON object or from a positional
// JSON array. Object form: members matched by name, unknown members skipped (still validated),
// a repeated member fails with "duplicate field `{}`", an absent required member with
// "missing field `{}`" (first missing in field order). Array form: values in field order; fewer
// than the required count or more than the field count fails with
// "invalid length {}, expected struct {} with {} elements". Optional members must be the
// trailing fields; the caller initialises their defaults before decoding. Header-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/str_cat.h"
#include "core/json/json_reader.h"

namespace lanternfolio {

// Field names in declaration order; the first `required` of them are required, the rest are
// optional in the array form. In the object form, `required_mask` bit i marks field i as
// required (defaults to the first `required` fields).
template <std::size_t N>
struct JsonStructShape {
  std::string_view name;  // e.g. "Record": messages say "struct Record"
  std::array<std::string_view, N> fields;
  std::size_t required = N;
};

// Decodes one struct value. `on_field(std::size_t index)` must read exactly one value for the
// field with that index and return a JsonStatus.
template <std::size_t N, typename OnField>
JsonStatus read_struct(JsonReader& reader, const JsonStructShape<N>& shape, OnField&& on_field) {
  static_assert(N <= 64, "at most 64 fields");
  const JsonType type = reader.peek();
  if (type == JsonType::kObject) {
    if (auto s = reader.begin_object(); !s) return s;
    std::uint64_t seen = 0;
    while (true) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (shape.fields[i] == **key) {
          index = i;
          break;
        }
      }
      if (index == N) {
        if (auto s = reader.skip_value(); !s) return s;
        continue;
      }
      if (seen & (std::uint64_t{1} << index)) return std::unexpected(reader.duplicate_field(shape.fields[index]));
      seen |= std::uint64_t{1} << index;
      if (auto s = on_field(index); !s) return s;
    }
    for (std::size_t i = 0; i < shape.required; ++i) {
      if (!(seen & (std::uint64_t{1} << i))) return std::unexpected(reader.missing_field(shape.fields[i]));
    }
    return {};
  }
  if (type == JsonType::kArray) {
    const std::string expectation = cat("struct ", shape.name, " with ", N, " elements");
    if (auto s = reader.begin_array(); !s) return s;
    std::size_t count = 0;
    while (true) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (count < N) {
        if (auto s = on_field(count); !s) return s;
      } else {
        if (auto s = reader.skip_value(); !s) return s;
      }
      ++count;
    }
    if (count < shape.required || count > N) return std::unexpected(reader.invalid_length(count, expectation));
    return {};
  }
  return std::unexpected(reader.invalid_type(cat("struct ", shape.name)));
}

// Decodes an object whose members are named in `fields`, where `required[i]` marks the members
// that must be present (not necessarily a prefix). Unknown members are skipped, a repeated one
// fails with "duplicate field `{}`", and the first absent required member (in field order)
// with "missing field `{}`". A non-object fails with "invalid type: {}, expected struct {name}".
template <std::size_t N, typename OnField>
JsonStatus read_object_fields(JsonReader& reader, std::string_view name, const std::array<std::string_view, N>& fields,
                              const std::array<bool, N>& required, OnField&& on_field) {
  if (reader.peek() != JsonType::kObject) return std::unexpected(reader.invalid_type(cat("struct ", name)));
  if (auto s = reader.begin_object(); !s) return s;
  std::array<bool, N> seen{};
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i] == **key) {
        index = i;
        break;
      }
    }
    if (index == N) {
      if (auto s = reader.skip_value(); !s) return s;
      continue;
    }
    if (seen[index]) return std::unexpected(reader.duplicate_field(fields[index]));
    seen[index] = true;
    if (auto s = on_field(index); !s) return s;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !seen[i]) return std::unexpected(reader.missing_field(fields[i]));
  }
  return {};
}

// Parses a whole text as one value with `decode(JsonReader&) -> JsonResult<T>` and requires
// that only white space follows.
template <typename Decode>
auto parse_json_text(std::string_view text, Decode&& decode) -> decltype(decode(std::declval<JsonReader&>())) {
  JsonReader reader(text);
  auto value = decode(reader);
  if (!value) return value;
  if (auto s = reader.finish(); !s) return std::unexpected(s.error());
  return value;
}

}  // namespace lanternfolio
