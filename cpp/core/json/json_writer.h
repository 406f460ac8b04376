// JsonWriter: appends JSON text to an owned string, compact (no white space) or pretty
// (two-space indentation, "key": value, members on their own lines, empty containers as {}
// and [], no trailing newline). Separators are inserted automatically; the caller must pair
// begin/end calls and give a key before each object member. Strings are escaped (quote,
// backslash, short escapes for \b \f \n \r \t, \u00xx for other control bytes; other bytes,
// including non-ASCII UTF-8, are copied). Doubles use the shortest text that reads back to the
// same value ("0.1", "2.0", "1e20"); non-finite doubles are written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanternfolio {

enum class JsonStyle { kCompact, kPretty };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::kCompact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null_value();
  void bool_value(bool value);
  void i64_value(std::int64_t value);
  void u64_value(std::uint64_t value);
  void f64_value(double value);
  void string_value(std::string_view value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t level);

  JsonStyle style_;
  std::string out_;
  std::vector<std::size_t> counts_;  // members written so far, per open container
  bool after_key_ = false;
};

// Appends `value` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view value);
// Appends the shortest round-trip decimal form of a finite double.
void append_json_double(std::string& out, double value);

}  // namespace lanternfolio
