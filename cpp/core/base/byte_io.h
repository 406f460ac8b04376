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

// The little-endian encodings every byte writer offers, over the writer's own
// `append(const std::uint8_t*, std::size_t)`.
template <typename Writer>
class ByteWrites {
 public:
  void write_bytes(std::span<const std::uint8_t> data) { writer().append(data.data(), data.size()); }
  void write_bytes(std::string_view data) {
    writer().append(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  void write_u8(std::uint8_t v) { writer().append(&v, 1); }
  void write_u32(std::uint32_t v) { write_le(v); }
  void write_u64(std::uint64_t v) { write_le(v); }
  void write_i64(std::int64_t v) { write_le(static_cast<std::uint64_t>(v)); }
  void write_f64(double v) { write_le(std::bit_cast<std::uint64_t>(v)); }
  // Zigzag, then 7 bits a byte, low first.
  void write_var_i64(std::int64_t v) {
    std::uint64_t u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    std::uint8_t out[10];
    std::size_t n = 0;
    while (u >= 0x80) {
      out[n++] = static_cast<std::uint8_t>((u & 0x7F) | 0x80);
      u >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(u);
    writer().append(out, n);
  }

 private:
  Writer& writer() { return static_cast<Writer&>(*this); }
  template <typename T>
  void write_le(T v) {
    std::uint8_t le[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    writer().append(le, sizeof(T));
  }
};

class ByteWriter : public ByteWrites<ByteWriter> {
 public:
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void write_u8(std::uint8_t v) { bytes_.push_back(v); }

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  friend class ByteWrites<ByteWriter>;
  // resize + memcpy rather than vector::insert, on which GCC 12 at -O2/-O3 reports a false
  // -Wstringop-overflow.
  void append(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t old_size = bytes_.size();
    bytes_.resize(old_size + size);
    std::memcpy(bytes_.data() + old_size, data, size);
  }
  std::vector<std::uint8_t> bytes_;
};

// Where a RegionWriter announces its progress: the first `size` bytes of the region are final
// and may be read. Returns false when the reader has stopped, after which the writer discards
// everything (its writes become no-ops and ok() turns false). Called from the writer's thread.
class RegionProgress {
 public:
  virtual ~RegionProgress() = default;
  virtual bool published(std::size_t size) = 0;
};

// ByteWriter's methods over a fixed region of memory that a reader may consume behind the
// writer: every `publish_step` bytes (and at finish()) the size written so far is announced to
// the progress, and the bytes before it are never written again. A write that would pass the
// end of the region writes nothing and makes ok() false; so does a progress that stopped.
class RegionWriter : public ByteWrites<RegionWriter> {
 public:
  static constexpr std::size_t kDefaultPublishStep = std::size_t{256} << 10;

  RegionWriter(std::span<std::uint8_t> region, RegionProgress* progress,
               std::size_t publish_step = kDefaultPublishStep)
      : data_(region.data()), capacity_(region.size()), progress_(progress), step_(publish_step) {}

  std::size_t size() const { return size_; }
  bool ok() const { return ok_; }
  // Announces everything written; call once the payload is complete.
  void finish() { publish(); }

 private:
  friend class ByteWrites<RegionWriter>;
  void publish() {
    published_ = size_;
    if (ok_ && progress_ != nullptr && !progress_->published(size_)) ok_ = false;
  }
  void append(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (!ok_ || size > capacity_ - size_) {
      ok_ = false;
      return;
    }
    std::memcpy(data_ + size_, data, size);
    size_ += size;
    if (size_ - published_ >= step_) publish();
  }

  std::uint8_t* data_;
  std::size_t capacity_;
  RegionProgress* progress_;
  std::size_t step_;
  std::size_t size_ = 0;
  std::size_t published_ = 0;
  bool ok_ = true;
};

}  // namespace lanternfolio
