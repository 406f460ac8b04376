// Typed decoding of a record-like value ("struct") from a JSON object or, where the shape allows
// it, from a positional JSON array. Object form: members matched by name, unknown members
// skipped (still validated), a repeated member fails with "duplicate field `{}`", the first
// absent required member (in field order) with "missing field `{}`". Array form: values in
// field order; fewer than the required count or more than the field count fails with
// "invalid length {}, expected struct {} with {} elements". Any other value fails with
// "invalid type: {}, expected struct {}". The caller initialises optional members' defaults
// before decoding. Header-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/str_cat.h"
#include "core/json/json_reader.h"

namespace lanternfolio {

// The mask with bit i set for each field i < count.
constexpr std::uint64_t json_prefix_mask(std::size_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// The mask with bit i set where `required[i]`.
template <std::size_t N>
constexpr std::uint64_t json_required_mask(const std::array<bool, N>& required) {
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i]) mask |= std::uint64_t{1} << i;
  }
  return mask;
}

// Field names in declaration order. Array form: the first `required` fields must be present,
// the rest are optional trailing fields. Object form: bit i of `required_mask` marks field i as
// required (by default the first `required` fields). `positional` = false refuses the array form.
template <std::size_t N>
struct JsonStructShape {
  std::string_view name;  // e.g. "Record": messages say "struct Record"
  std::array<std::string_view, N> fields;
  std::size_t required = N;
  std::uint64_t required_mask = json_prefix_mask(required);
  bool positional = true;
};

// Decodes one struct value. `on_field(std::size_t index)` must read exactly one value for the
// field with that index and return a JsonStatus.
template <std::size_t N, typename OnField>
JsonStatus read_struct(JsonReader& reader, const JsonStructShape<N>& shape, OnField&& on_field) {
  static_assert(N <= 64, "at most 64 fields");
  const JsonType type = reader.peek();
  if (type == JsonType::kObject) {
    LF_TRY(reader.begin_object());
    std::uint64_t seen = 0;
    while (true) {
      LF_ASSIGN_OR_RETURN(const auto key, reader.next_key());
      if (!key) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (shape.fields[i] == *key) {
          index = i;
          break;
        }
      }
      if (index == N) {
        LF_TRY(reader.skip_value());
        continue;
      }
      if (seen & (std::uint64_t{1} << index)) return std::unexpected(reader.duplicate_field(shape.fields[index]));
      seen |= std::uint64_t{1} << index;
      LF_TRY(on_field(index));
    }
    for (std::size_t i = 0; i < N; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((shape.required_mask & bit) && !(seen & bit)) return std::unexpected(reader.missing_field(shape.fields[i]));
    }
    return {};
  }
  if (type == JsonType::kArray && shape.positional) {
    const std::string expectation = cat("struct ", shape.name, " with ", N, " elements");
    LF_TRY(reader.begin_array());
    std::size_t count = 0;
    while (true) {
      LF_ASSIGN_OR_RETURN(const bool more, reader.next_element());
      if (!more) break;
      if (count < N) {
        LF_TRY(on_field(count));
      } else {
        LF_TRY(reader.skip_value());
      }
      ++count;
    }
    if (count < shape.required || count > N) return std::unexpected(reader.invalid_length(count, expectation));
    return {};
  }
  return std::unexpected(reader.invalid_type(cat("struct ", shape.name)));
}

// Parses a whole text as one value with `decode(JsonReader&) -> JsonResult<T>` and requires
// that only white space follows.
template <typename Decode>
auto parse_json_text(std::string_view text, Decode&& decode) -> decltype(decode(std::declval<JsonReader&>())) {
  JsonReader reader(text);
  auto value = decode(reader);
  if (!value) return value;
  LF_TRY(reader.finish());
  return value;
}

}  // namespace lanternfolio
