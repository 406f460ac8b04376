/*
 * Serialises JSON into the writer's out_ string. append_json_string and append_json_double format
 * single scalars. Each JsonWriter method calls before_value first, which writes the separating
 * comma and, in pretty style, a newline with two spaces per open container. counts_ holds one
 * member count per open container: begin_* pushes a zero and end_* pops it. after_key_ lets the
 * value after key() follow the colon directly, so each begin needs its matching end and each key
 * needs exactly one value.
 */
#include "core/json/json_writer.h"

#include <charconv>
#include <cmath>

namespace lanternfolio {

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(value.data() + run, value.size() - run);
  out.push_back('"');
}

// Takes the shortest digits std::to_chars gives in scientific form, then places the decimal point.
// 1.5 ("1.5e+00": digits 15, k -1, kk 1) gives "1.5", and 100 ("1e+02": k 2, kk 3) gives "100.0".
// 0.001 (kk -2) gives "0.001", and 1e20 (kk 21) gives "1e20".
void append_json_double(std::string& out, double value) {
  if (value == 0.0) {
    // signbit keeps -0.0 distinct from 0.0.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  // buffer holds [-]d[.ddd]e(+|-)xx: split into the digit string and the exponent.
  const char* p = buffer;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int length = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exponent = 0;
  std::from_chars(*p == '+' ? p + 1 : p, end, exponent);
  // value = digits * 10^k, with kk the position of the decimal point relative to the digits.
  const int k = exponent - length + 1;
  const int kk = length + k;
  // A whole number whose integer part has at most 16 digits is written padded with k zeros and
  // keeps ".0", so it reads back as floating point.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out.push_back('e');
    char exp_buffer[8];
    // kk - 1 is the scientific exponent, written with no plus sign or leading zeros.
    auto [exp_end, exp_ec] = std::to_chars(exp_buffer, exp_buffer + sizeof exp_buffer, kk - 1);
    (void)exp_ec;
    out.append(exp_buffer, exp_end);
  }
}

void JsonWriter::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

// A value right after key() is not a new member, so it gets no comma or newline. At top level,
// with counts_ empty, nothing is written before it.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (style_ == JsonStyle::kPretty) newline_indent(counts_.size());
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == JsonStyle::kPretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  counts_.push_back(0);
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  counts_.push_back(0);
}

void JsonWriter::end_object() {
  const std::size_t count = counts_.back();
  counts_.pop_back();
  // An empty container closes on the same line, giving {} or [].
  if (style_ == JsonStyle::kPretty && count > 0) newline_indent(counts_.size());
  out_.push_back('}');
}

void JsonWriter::end_array() {
  const std::size_t count = counts_.back();
  counts_.pop_back();
  if (style_ == JsonStyle::kPretty && count > 0) newline_indent(counts_.size());
  out_.push_back(']');
}

void JsonWriter::null_value() {
  before_value();
  out_ += "null";
}

void JsonWriter::bool_value(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::i64_value(std::int64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
}

void JsonWriter::u64_value(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
}

void JsonWriter::f64_value(double value) {
  before_value();
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  append_json_double(out_, value);
}

void JsonWriter::string_value(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

}  // namespace lanternfolio
