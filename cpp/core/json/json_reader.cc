/*
 * Implements a pull parser that walks one borrowed JSON text with a single byte cursor pos_, plus
 * helpers that turn number tokens into doubles or 64-bit magnitudes and build positioned messages.
 * peek skips white space and classifies the next byte. Typed reads then scan exactly one token,
 * while begin_object/next_key and begin_array/next_element move through containers, with enter and
 * the closing-byte branches keeping depth_ and the single first_ flag in step. skip_value and
 * describe_value recurse through containers to validate or describe a value, and each failure is
 * built by error, which converts the cursor into a line and column. Unescaped strings live in
 * scratch_ only when the text holds escapes, so a view from one read can be overwritten by the
 * next.
 */
#include "core/json/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/str_cat.h"
#include "core/base/utf8.h"

namespace lanternfolio {
namespace {

// Only these four bytes are JSON white space; any other control byte, form feed included, makes
// peek report kInvalid.
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Maps one hex digit in either case to 0..15; the -1 lets read_hex4 reject anything else.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_json_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string JsonError::to_string() const { return cat(message, " at line ", line, " column ", column); }

// Example: {"A", "B"} gives "one of `A`, `B`"; an empty list gives "one of " alone.
std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out = "one of ";
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out += ", ";
    first = false;
    out += '`';
    out += name;
    out += '`';
  }
  return out;
}

JsonError JsonReader::error(std::string message) const {
  JsonError e;
  e.message = std::move(message);
  // Clamps the cursor to the text length so memchr never looks beyond the text.
  const std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
  std::size_t line = 1, line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* stop = base + end;
  while (p != stop) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  e.line = line;
  e.column = end - line_start;
  return e;
}

JsonError JsonReader::syntax_error(std::string_view message) const { return error(std::string(message)); }

JsonError JsonReader::eof_error(std::string_view what) const { return error(cat("EOF while parsing ", what)); }

JsonError JsonReader::missing_field(std::string_view name) const { return error(cat("missing field `", name, "`")); }

JsonError JsonReader::duplicate_field(std::string_view name) const {
  return error(cat("duplicate field `", name, "`"));
}

JsonError JsonReader::unknown_variant(std::string_view name, std::string_view expected) const {
  return error(cat("unknown variant `", name, "`, expected ", expected));
}

JsonError JsonReader::invalid_length(std::size_t length, std::string_view expected) const {
  return error(cat("invalid length ", length, ", expected ", expected));
}

JsonError JsonReader::invalid_value(std::string_view found, std::string_view expected) const {
  return error(cat("invalid value: ", found, ", expected ", expected));
}

inline void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Only the first byte is classified: 'n', 't' and 'f' are provisional until expect_literal checks
// the rest, and '-' or a digit means kNumber even when the token later turns out malformed.
JsonType JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return JsonType::kEnd;
  switch (text_[pos_]) {
    case 'n': return JsonType::kNull;
    case 't':
    case 'f': return JsonType::kBool;
    case '"': return JsonType::kString;
    case '[': return JsonType::kArray;
    case '{': return JsonType::kObject;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return JsonType::kNumber;
    default: return JsonType::kInvalid;
  }
}

// On a wrong byte the cursor moves past it, so the reported column points at that byte; at the end
// of the text the cursor stays put for an EOF message.
JsonStatus JsonReader::expect_literal(std::string_view rest) {
  // The first byte was already consumed.
  for (char c : rest) {
    if (pos_ >= text_.size()) return std::unexpected(eof_error("a value"));
    if (text_[pos_] != c) {
      ++pos_;
      return std::unexpected(syntax_error("expected ident"));
    }
    ++pos_;
  }
  return {};
}

// Consumes the opening bracket even when the depth limit is hit, so that error is positioned after
// the bracket.
JsonStatus JsonReader::enter() {
  if (depth_ >= max_depth_) {
    ++pos_;
    return std::unexpected(syntax_error("recursion limit exceeded"));
  }
  ++depth_;
  ++pos_;
  first_ = true;
  return {};
}

// Follows the JSON number grammar: an optional minus, then a lone 0 or a digit run, then an
// optional fraction and exponent, each needing at least one digit. For "012" the 0 followed by 1
// fails with the cursor after the 1, and a "-" at the end of the text is an EOF error. Callers
// reach this only after peek saw '-' or a digit, so text_[pos_] exists. On success pos_ ends just
// after the returned token.
JsonResult<std::string_view> JsonReader::scan_number(bool& is_integer) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  if (text_[i] == '-') {
    ++i;
    if (i >= n) {
      pos_ = i;
      return std::unexpected(eof_error("a value"));
    }
  }
  if (text_[i] == '0') {
    ++i;
    if (i < n && is_digit(text_[i])) {
      pos_ = i + 1;
      return std::unexpected(syntax_error("invalid number"));
    }
  } else if (is_digit(text_[i])) {
    while (i < n && is_digit(text_[i])) ++i;
  } else {
    pos_ = i + 1;
    return std::unexpected(syntax_error("invalid number"));
  }
  // The digits of a fraction or exponent: at least one.
  auto require_digits = [&]() -> JsonStatus {
    if (i >= n) {
      pos_ = i;
      return std::unexpected(eof_error("a value"));
    }
    if (!is_digit(text_[i])) {
      pos_ = i + 1;
      return std::unexpected(syntax_error("invalid number"));
    }
    while (i < n && is_digit(text_[i])) ++i;
    return {};
  };
  // A fraction or exponent marks the token as non-integer, so read_i64 and read_u64 refuse "1.0"
  // and "1e2".
  is_integer = true;
  if (i < n && text_[i] == '.') {
    is_integer = false;
    ++i;
    LF_TRY(require_digits());
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    is_integer = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    LF_TRY(require_digits());
  }
  pos_ = i;
  return text_.substr(start, i - start);
}

namespace {

// Converts a validated number token to a double; underflow gives a signed zero.
// Exact when the decimal mantissa fits in 53 bits and the power of ten is exactly representable
// (|e| <= 22): one correctly rounded multiplication or division then gives the nearest double.
bool fast_token_to_double(std::string_view token, double& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  const bool negative = token[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  // Leading zeros don't count toward digits: "0.000123" has mantissa 123, 3 counted digits and
  // exponent -6, giving 123 / 1e6.
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(token[i] - '0');
    if (mantissa != 0) ++digits;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(token[i] - '0');
      if (mantissa != 0) ++digits;
      --exponent;
    }
  }
  if (i != token.size() || digits > 19) return false;  // an exponent part, or too many digits
  // Example: "12.5" has mantissa 125 and exponent -1, within both limits, so the result is 125 /
  // 1e1 = 12.5. A mantissa above 2^53 or a divisor beyond 1e22 falls back to from_chars.
  if (mantissa > (std::uint64_t{1} << 53) || exponent < -22) return false;
  double value = static_cast<double>(mantissa);
  value = exponent < 0 ? value / kPowers[-exponent] : value;
  out = negative ? -value : value;
  return true;
}

// Tries the fast path, then std::from_chars, which must consume the whole token. from_chars
// reports result_out_of_range for both overflow and underflow, so the sign of the exponent
// decides: "1e-400" becomes 0.0 (-0.0 with a leading minus), and "1e400" fails.
bool token_to_double(std::string_view token, double& out) {
  if (fast_token_to_double(token, out)) return true;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  if (ec == std::errc()) return ptr == token.data() + token.size();
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: decide between underflow (to zero) and overflow (an error).
  const bool negative = token.front() == '-';
  const std::size_t epos = token.find_first_of("eE");
  bool underflow;
  if (epos != std::string_view::npos) {
    underflow = epos + 1 < token.size() && token[epos + 1] == '-';
  } else {
    // Without an exponent, only a token whose integer part is 0 counts as too small.
    underflow = token[negative ? 1 : 0] == '0';
  }
  if (!underflow) return false;
  out = negative ? -0.0 : 0.0;
  return true;
}

// Parses the digits of an integer token into magnitude; false when above 2^64 - 1.
bool token_magnitude(std::string_view digits, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, because value * 10 + d fits exactly when value <= (UINT64_MAX -
    // d) / 10. "18446744073709551615" passes; "18446744073709551616" fails on its last digit.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

}  // namespace

// Consumes the value at the cursor and names it the way invalid_type messages show it. Literals
// and numbers appear by kind and text, and strings are re-quoted. Containers appear only as
// "sequence" or "map" after skip_value has validated them, so a malformed value yields its own
// syntax error instead.
JsonResult<std::string> JsonReader::describe_value() {
  switch (peek()) {
    case JsonType::kEnd: return std::unexpected(eof_error("a value"));
    case JsonType::kInvalid:
      ++pos_;
      return std::unexpected(syntax_error("expected value"));
    case JsonType::kNull:
      ++pos_;
      LF_TRY(expect_literal("ull"));
      return std::string("null");
    case JsonType::kBool: {
      const bool value = text_[pos_] == 't';
      ++pos_;
      LF_TRY(expect_literal(value ? "rue" : "alse"));
      return std::string(value ? "boolean `true`" : "boolean `false`");
    }
    case JsonType::kNumber: {
      bool is_integer = false;
      LF_ASSIGN_OR_RETURN(auto token, scan_number(is_integer));
      return cat(is_integer ? "integer `" : "floating point `", token, "`");
    }
    case JsonType::kString: {
      LF_ASSIGN_OR_RETURN(auto text, scan_string());
      std::string out = "string ";
      append_json_quoted(out, text);
      return out;
    }
    case JsonType::kArray:
      LF_TRY(skip_value());
      return std::string("sequence");
    case JsonType::kObject:
      LF_TRY(skip_value());
      return std::string("map");
  }
  return std::string("value");
}

// The message is positioned after the described value, because describe_value has consumed it.
JsonError JsonReader::invalid_type(std::string_view expected) {
  auto found = describe_value();
  if (!found) return found.error();
  return error(cat("invalid type: ", *found, ", expected ", expected));
}

JsonStatus JsonReader::read_null(std::string_view expected) {
  if (peek() != JsonType::kNull) return std::unexpected(invalid_type(expected));
  ++pos_;
  return expect_literal("ull");
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  if (peek() != JsonType::kBool) return std::unexpected(invalid_type(expected));
  const bool value = text_[pos_] == 't';
  ++pos_;
  LF_TRY(expect_literal(value ? "rue" : "alse"));
  return value;
}

JsonResult<std::int64_t> JsonReader::read_i64(std::string_view expected) {
  if (peek() != JsonType::kNumber) return std::unexpected(invalid_type(expected));
  bool is_integer = false;
  LF_ASSIGN_OR_RETURN(auto token, scan_number(is_integer));
  // A number with a fraction or exponent is an invalid type here, not an invalid value, even when
  // it is whole.
  if (!is_integer) return std::unexpected(error(cat("invalid type: floating point `", token, "`, expected ", expected)));
  const bool negative = token.front() == '-';
  std::uint64_t magnitude = 0;
  // The magnitude is parsed without the sign, so both limits can be checked in unsigned
  // arithmetic.
  const bool fits = token_magnitude(token.substr(negative ? 1 : 0), magnitude);
  if (fits && !negative && magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(magnitude);
  }
  // Negative numbers may reach 2^63. 0 - magnitude wraps modulo 2^64, and the conversion gives the
  // negative value, so "-9223372036854775808" yields INT64_MIN.
  if (fits && negative && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    return static_cast<std::int64_t>(0 - magnitude);
  }
  return std::unexpected(invalid_value(cat("integer `", token, "`"), expected));
}

JsonResult<std::uint64_t> JsonReader::read_u64(std::string_view expected) {
  if (peek() != JsonType::kNumber) return std::unexpected(invalid_type(expected));
  bool is_integer = false;
  LF_ASSIGN_OR_RETURN(auto token, scan_number(is_integer));
  if (!is_integer) return std::unexpected(error(cat("invalid type: floating point `", token, "`, expected ", expected)));
  std::uint64_t magnitude = 0;
  const bool negative = token.front() == '-';
  if (!negative && token_magnitude(token, magnitude)) return magnitude;
  // Minus zero is the only negative token accepted; "-1" falls through to an invalid value
  // message.
  if (negative && token == "-0") return 0;
  return std::unexpected(invalid_value(cat("integer `", token, "`"), expected));
}

JsonResult<double> JsonReader::read_f64(std::string_view expected) {
  if (peek() != JsonType::kNumber) return std::unexpected(invalid_type(expected));
  bool is_integer = false;
  LF_ASSIGN_OR_RETURN(auto token, scan_number(is_integer));
  double value = 0.0;
  // A token that token_to_double cannot convert, such as "1e400", is reported as out of range.
  if (!token_to_double(token, value)) return std::unexpected(syntax_error("number out of range"));
  return value;
}

JsonStatus JsonReader::parse_escape(std::size_t& i) {
  // text_[i] is the byte after the backslash; appends the unescaped text to scratch_.
  const std::size_t n = text_.size();
  if (i >= n) {
    pos_ = n;
    return std::unexpected(eof_error("a string"));
  }
  const char c = text_[i++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default:
      pos_ = i;
      return std::unexpected(syntax_error("invalid escape"));
  }
  auto read_hex4 = [&](std::uint32_t& out) -> JsonStatus {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i >= n) {
        pos_ = n;
        return std::unexpected(eof_error("a string"));
      }
      const int h = hex_value(text_[i++]);
      if (h < 0) {
        pos_ = i;
        return std::unexpected(syntax_error("invalid escape"));
      }
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return {};
  };
  std::uint32_t cp = 0;
  LF_TRY(read_hex4(cp));
  // A trailing surrogate is valid only right after a leading one, and the branch below consumes it
  // in that case.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    pos_ = i;
    return std::unexpected(syntax_error("lone trailing surrogate in hex escape"));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (i + 1 >= n || text_[i] != '\\' || text_[i + 1] != 'u') {
      pos_ = i < n ? i + 1 : n;
      return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
    }
    i += 2;
    std::uint32_t low = 0;
    LF_TRY(read_hex4(low));
    if (low < 0xDC00 || low > 0xDFFF) {
      pos_ = i;
      return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

JsonResult<std::string_view> JsonReader::scan_string() {
  // text_[pos_] is the opening quote. Without escapes the result is a view into the text; from
  // the first escape on, the unescaped text is built in scratch_, copying the plain bytes
  // between escapes in runs.
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  std::size_t run = start;  // the first byte not yet copied to scratch_
  bool escaped = false;
  while (true) {
    while (i < n && s[i] >= 0x20 && s[i] != '"' && s[i] != '\\' && s[i] < 0x80) ++i;
    if (i >= n) {
      pos_ = n;
      return std::unexpected(eof_error("a string"));
    }
    const unsigned char c = s[i];
    if (c == '"') {
      pos_ = i + 1;
      if (!escaped) return text_.substr(start, i - start);
      scratch_.append(text_.data() + run, i - run);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      // scratch_ is cleared only at the first escape of this string, so a view returned by an
      // earlier escaped string gets overwritten here.
      if (!escaped) scratch_.clear();
      escaped = true;
      // Copies the plain run before the backslash; parse_escape then appends the decoded
      // character, and the run restarts after the escape.
      scratch_.append(text_.data() + run, i - run);
      ++i;
      LF_TRY(parse_escape(i));
      run = i;
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return std::unexpected(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Bytes of 0x80 and above are stepped over one whole sequence at a time; a width of zero is
    // reported as an invalid code point.
    const std::size_t width = utf8_sequence_length(s, i, n);
    if (width == 0) {
      pos_ = i + 1;
      return std::unexpected(syntax_error("invalid unicode code point"));
    }
    i += width;
  }
}

JsonResult<std::string_view> JsonReader::read_string_view(std::string_view expected) {
  if (peek() != JsonType::kString) return std::unexpected(invalid_type(expected));
  return scan_string();
}

// Copies the view, so the result stays valid after later reads.
JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  LF_ASSIGN_OR_RETURN(auto view, read_string_view(expected));
  return std::string(view);
}

JsonStatus JsonReader::begin_object(std::string_view expected) {
  if (peek() != JsonType::kObject) return std::unexpected(invalid_type(expected));
  return enter();
}

JsonStatus JsonReader::begin_array(std::string_view expected) {
  if (peek() != JsonType::kArray) return std::unexpected(invalid_type(expected));
  return enter();
}

// The first key follows the brace directly, and each later one needs a comma; a comma right before
// the brace is a trailing-comma error. The key may point into scratch_, so it is valid only until
// the next read.
JsonResult<std::optional<std::string_view>> JsonReader::next_key() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    // Setting first_ to false here lets one flag serve nested containers: the closed object was
    // itself a member of its parent, so the parent's next member needs a comma.
    first_ = false;
    return std::optional<std::string_view>();
  }
  if (!first_) {
    if (c != ',') {
      ++pos_;
      return std::unexpected(syntax_error("expected `,` or `}`"));
    }
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof_error("an object"));
    c = text_[pos_];
    if (c == '}') {
      ++pos_;
      return std::unexpected(syntax_error("trailing comma"));
    }
  }
  if (c != '"') {
    ++pos_;
    return std::unexpected(syntax_error("key must be a string"));
  }
  LF_ASSIGN_OR_RETURN(auto key, scan_string());
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("an object"));
  if (text_[pos_] != ':') {
    ++pos_;
    return std::unexpected(syntax_error("expected `:`"));
  }
  ++pos_;
  first_ = false;
  return std::optional<std::string_view>(key);
}

// Unlike next_key, a comma at the end of the text still returns true, and the following value read
// reports the EOF.
JsonResult<bool> JsonReader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("a list"));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (c != ',') {
      ++pos_;
      return std::unexpected(syntax_error("expected `,` or `]`"));
    }
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return std::unexpected(syntax_error("trailing comma"));
    }
  }
  first_ = false;
  return true;
}

// Each nested container passes through enter, so max_depth_ also bounds this recursion.
JsonStatus JsonReader::skip_container(char open) {
  LF_TRY(enter());
  if (open == '[') {
    while (true) {
      LF_ASSIGN_OR_RETURN(auto more, next_element());
      if (!more) return {};
      LF_TRY(skip_value());
    }
  }
  while (true) {
    LF_ASSIGN_OR_RETURN(auto key, next_key());
    if (!key) return {};
    LF_TRY(skip_value());
  }
}

JsonStatus JsonReader::skip_value() {
  switch (peek()) {
    case JsonType::kEnd: return std::unexpected(eof_error("a value"));
    case JsonType::kInvalid:
      ++pos_;
      return std::unexpected(syntax_error("expected value"));
    case JsonType::kNull:
      ++pos_;
      return expect_literal("ull");
    case JsonType::kBool: {
      const bool value = text_[pos_] == 't';
      ++pos_;
      return expect_literal(value ? "rue" : "alse");
    }
    case JsonType::kNumber: {
      bool is_integer = false;
      LF_TRY(scan_number(is_integer));
      return {};
    }
    case JsonType::kString: {
      LF_TRY(scan_string());
      return {};
    }
    case JsonType::kArray: return skip_container('[');
    case JsonType::kObject: return skip_container('{');
  }
  return {};
}

// Advances one byte so the column points at the first trailing character.
JsonStatus JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    return std::unexpected(syntax_error("trailing characters"));
  }
  return {};
}

}  // namespace lanternfolio
