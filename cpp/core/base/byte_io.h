// Bounds-checked little-endian byte cursor and its writing mirror, shared by the binary file
// formats. Every read returns a Result and never moves past the end; the messages for running
// out of bytes and for offset overflow are the format's own, given at construction.
// Values are assembled byte by byte; bytes are never reinterpreted as structs. Signed varints
// are zigzag then LEB128 (least significant 7-bit group first), 1 to 10 bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace lanternfolio {

struct ByteFormatMessages {
  std::string_view ended;            // e.g. "chunk file ended unexpectedly"
  std::string_view offset_overflow;  // e.g. "chunk reader offset overflow"
};

class ByteReader {
 public:
  ByteReader(std::span<const std::uint8_t> bytes, ByteFormatMessages messages, std::size_t offset = 0)
      : bytes_(bytes), messages_(messages), offset_(offset) {}

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return offset_ <= bytes_.size() ? bytes_.size() - offset_ : 0; }
  bool at_end() const { return offset_ >= bytes_.size(); }

  // The next n bytes, or the format's "ended" / "offset overflow" error.
  Result<std::span<const std::uint8_t>> read_exact(std::size_t n) {
    std::size_t end;
    if (__builtin_add_overflow(offset_, n, &end)) return fail_format(messages_.offset_overflow);
    if (end > bytes_.size()) return fail_format(messages_.ended);
    auto out = bytes_.subspan(offset_, n);
    offset_ = end;
    return out;
  }

  Result<std::uint8_t> read_u8() { return read_le<std::uint8_t>(); }
  Result<std::uint32_t> read_u32() { return read_le<std::uint32_t>(); }
  Result<std::uint64_t> read_u64() { return read_le<std::uint64_t>(); }
  Result<std::int64_t> read_i64() {
    LF_ASSIGN_OR_RETURN(const std::uint64_t v, read_le<std::uint64_t>());
    return static_cast<std::int64_t>(v);
  }
  Result<double> read_f64() {
    LF_ASSIGN_OR_RETURN(const std::uint64_t v, read_le<std::uint64_t>());
    return std::bit_cast<double>(v);
  }
  // One zigzag LEB128 varint; a tenth byte with its top bit set fails with
  // "variable-length integer is too long", running out of bytes with the format's "ended" text.
  // Only the lowest bit of a tenth byte counts.
  Result<std::int64_t> read_var_i64() {
    std::uint64_t u = 0;
    bool complete = false;
    for (unsigned i = 0; i < 9; ++i) {
      LF_ASSIGN_OR_RETURN(const std::uint8_t byte, read_u8());
      u |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    if (!complete) {
      LF_ASSIGN_OR_RETURN(const std::uint8_t last, read_u8());
      if (last & 0x80) return fail_format("variable-length integer is too long");
      u |= static_cast<std::uint64_t>(last & 1) << 63;
    }
    return static_cast<std::int64_t>((u >> 1) ^ (std::uint64_t{0} - (u & 1)));
  }

 private:
  template <typename T>
  Result<T> read_le() {
    LF_ASSIGN_OR_RETURN(const auto span, read_exact(sizeof(T)));
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(span[i]) << (8 * i));
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  ByteFormatMessages messages_;
  std::size_t offset_;
};

class ByteWriter {
 public:
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void write_bytes(std::span<const std::uint8_t> data) { append(data.data(), data.size()); }
  void write_bytes(std::string_view data) { append(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()); }
  void write_u8(std::uint8_t v) { bytes_.push_back(v); }
  void write_u32(std::uint32_t v) { write_le(v); }
  void write_u64(std::uint64_t v) { write_le(v); }
  void write_i64(std::int64_t v) { write_le(static_cast<std::uint64_t>(v)); }
  void write_f64(double v) { write_le(std::bit_cast<std::uint64_t>(v)); }
  void write_var_i64(std::int64_t v) {
    std::uint64_t u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    while (u >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>((u & 0x7F) | 0x80));
      u >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(u));
  }

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  // resize + memcpy rather than vector::insert, on which GCC 12 at -O2/-O3 reports a false
  // -Wstringop-overflow.
  void append(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t old_size = bytes_.size();
    bytes_.resize(old_size + size);
    std::memcpy(bytes_.data() + old_size, data, size);
  }
  template <typename T>
  void write_le(T v) {
    std::uint8_t le[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes_.insert(bytes_.end(), le, le + sizeof(T));
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace lanternfolio
