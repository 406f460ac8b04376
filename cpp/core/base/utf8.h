// UTF-8 validation with a positioned description of the first fault, shared by the binary
// decoders ("invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternfolio {

// Returns nothing when `bytes` is valid UTF-8, otherwise the description of the first fault.
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

}  // namespace lanternfolio
