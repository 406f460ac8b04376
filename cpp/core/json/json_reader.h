// JsonReader: a strict RFC 8259 pull parser over one immutable text with typed reads and
// positioned messages ("... at line {} column {}"). No document tree is built: callers walk
// objects and arrays with begin_*/next_* and read scalars directly. Nesting depth is bounded.
// Lone surrogate \u escapes are rejected. The reader borrows the text (which must outlive it);
// string views it returns stay valid until the next read. One reader per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace lanternfolio {

// A JSON decoding failure: the message and the position of the fault (line from 1, column
// counted in bytes from 1; column 0 means before the first byte of the line).
struct JsonError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <typename T>
using JsonResult = Expected<T, JsonError>;
using JsonStatus = Expected<void, JsonError>;

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid, kEnd };

inline constexpr std::size_t kDefaultJsonMaxDepth = 128;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, std::size_t max_depth = kDefaultJsonMaxDepth)
      : text_(text), max_depth_(max_depth) {}

  // Skips white space and reports the kind of the next value (kEnd at the end of the text,
  // kInvalid for a byte that cannot start a value). Consumes nothing else.
  JsonType peek();

  // Typed scalar reads. `expected` names the wanted shape in "invalid type" messages.
  JsonStatus read_null(std::string_view expected = "unit");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  // Integers refuse a fraction or exponent and values outside the type's range.
  JsonResult<std::int64_t> read_i64(std::string_view expected = "i64");
  JsonResult<std::uint64_t> read_u64(std::string_view expected = "u64");
  // Any JSON number, rounded to the nearest double (integers included).
  JsonResult<double> read_f64(std::string_view expected = "f64");
  // The unescaped string; the view is valid until the next read from this reader.
  JsonResult<std::string_view> read_string_view(std::string_view expected = "a string");
  JsonResult<std::string> read_string(std::string_view expected = "a string");

  // Objects: begin_object, then next_key until it yields nothing (the closing brace is then
  // consumed); after each key the caller reads or skips exactly one value.
  JsonStatus begin_object(std::string_view expected = "a map");
  // The next member name (view valid until the next read), or nothing at the closing brace.
  JsonResult<std::optional<std::string_view>> next_key();
  // Arrays: begin_array, then next_element until it yields false (closing bracket consumed).
  JsonStatus begin_array(std::string_view expected = "a sequence");
  JsonResult<bool> next_element();

  // Reads and validates one value of any kind, discarding it.
  JsonStatus skip_value();
  // Requires that only white space remains.
  JsonStatus finish();

  // Error builders, positioned at the current cursor (after the bytes consumed so far).
  JsonError error(std::string message) const;
  JsonError missing_field(std::string_view name) const;
  JsonError duplicate_field(std::string_view name) const;
  JsonError unknown_variant(std::string_view name, std::string_view expected) const;
  JsonError invalid_length(std::size_t length, std::string_view expected) const;
  JsonError invalid_value(std::string_view found, std::string_view expected) const;
  // Consumes the value at the cursor to describe it: "invalid type: {found}, expected {}".
  // A malformed value yields its syntax error instead.
  JsonError invalid_type(std::string_view expected);

  std::size_t offset() const { return pos_; }
  std::size_t depth() const { return depth_; }

 private:
  void skip_ws();
  JsonError syntax_error(std::string_view message) const;
  JsonError eof_error(std::string_view what) const;
  JsonStatus enter();
  JsonStatus expect_literal(std::string_view rest);
  // Scans a number token (grammar only); returns its text and whether it is an integer.
  JsonResult<std::string_view> scan_number(bool& is_integer);
  JsonResult<std::string_view> scan_string();
  JsonStatus parse_escape(std::size_t& i);
  JsonStatus skip_container(char open);
  JsonResult<std::string> describe_value();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool first_ = true;  // the current container has no member yet
  std::string scratch_;
};

// Builds "one of `A`, `B`, ..." for unknown-variant messages.
std::string one_of(std::initializer_list<std::string_view> names);

}  // namespace lanternfolio
