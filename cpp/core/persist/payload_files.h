// The containers of the payload files: optional Zstandard compression of chunks.bin,
// records.bin and bm25.bin (one frame at level 3 when writing; one or more frames when
// reading, never trusting the frame headers' sizes), and the raw tombstones.bin and
// vectors.vec checks. Pure functions over bytes plus the FileSystem seam; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/persist/file_system.h"

namespace lanternfolio {

// The bytes to store: a copy of `payload`, or with `compress` one Zstandard frame at level 3.
// Failure: "could not zstd-compress '{path}': {library text}".
Result<std::vector<std::uint8_t>> compress_payload(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> payload, bool compress);

// One Zstandard frame at level 3, the same bytes as compress_payload, in a buffer of the
// library's worst-case bound that is never cleared: only the pages the frame occupies are
// touched, so holding it costs the compressed size, not the bound.
class CompressedPayload {
 public:
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  friend Result<CompressedPayload> compress_to_frame(const std::filesystem::path&, std::span<const std::uint8_t>);
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};
Result<CompressedPayload> compress_to_frame(const std::filesystem::path& path, std::span<const std::uint8_t> payload);

// The first bytes a payload must decode to, and the decoder's own message when they differ.
struct PayloadMagic {
  std::span<const std::uint8_t> bytes;
  std::string_view mismatch;
};

// A decoded payload: the stored bytes themselves, or what they decompressed to. Decompressed
// output of a size the manifest announces is written into memory mapped for it, whose pages are
// committed only as the decoder fills them: the announced size reserves address space, never
// memory, and the output takes no copy on its way. Move-only.
class PayloadBytes {
 public:
  PayloadBytes() = default;
  explicit PayloadBytes(std::vector<std::uint8_t> bytes) : vector_(std::move(bytes)) {}
  PayloadBytes(PayloadBytes&& other) noexcept;
  PayloadBytes& operator=(PayloadBytes&& other) noexcept;
  ~PayloadBytes();

  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return bytes().size(); }
  // The bytes in a vector of their own (a copy for mapped output).
  std::vector<std::uint8_t> to_vector() &&;

 private:
  friend class PayloadMapping;
  std::vector<std::uint8_t> vector_;
  std::uint8_t* mapped_ = nullptr;
  std::size_t mapped_length_ = 0;  // of the mapping
  std::size_t mapped_size_ = 0;    // of the payload in it
};

// decode_payload_bytes, returning the payload as PayloadBytes.
Result<PayloadBytes> decode_payload(const std::filesystem::path& path, std::vector<std::uint8_t> stored,
                                    bool compressed, std::uint64_t expected, const PayloadMagic* magic = nullptr);

// The payload held in `stored` (the bytes of `path` as read from disk): decompressed when
// `compressed` ("could not zstd-decompress '{path}': {text}", also for data ending inside a
// frame), then checked against `expected` unless it is 0 ("manifest uncompressed file size
// {expected} does not match '{path}' size {actual}"). Memory grows with the data actually
// produced; output beyond a non-zero `expected` is counted, not kept. Frames that state their
// content size are checked against `expected` before decompressing; with `magic`, compressed
// output is refused as soon as its first bytes differ from it. Running out of memory is a
// Persistence "read" error for `path`.
Result<std::vector<std::uint8_t>> decode_payload_bytes(const std::filesystem::path& path,
                                                       std::vector<std::uint8_t> stored, bool compressed,
                                                       std::uint64_t expected, const PayloadMagic* magic = nullptr);

// read_file ("read") of `path`, then decode_payload_bytes.
Result<std::vector<std::uint8_t>> read_payload_file(FileSystem& fs, const std::filesystem::path& path,
                                                    bool compressed, std::uint64_t expected);

// One byte per chunk in table order: 1 when tombstoned, 0 when active.
std::vector<std::uint8_t> encode_tombstones(std::span<const StoredChunk> chunks);

// Checks tombstones.bin against the decoded chunk table: its length first
// (InvalidIndexFormat "tombstone count {} does not match chunk count {}"), then each byte in
// order (CorruptIndex for `path`: "invalid tombstone byte {} at offset {}; expected 0 or 1",
// "chunk {} tombstone does not match chunk record").
Status check_tombstones(const std::filesystem::path& path, std::span<const std::uint8_t> tombstones,
                        std::span<const StoredChunk> chunks);

// "manifest vector bytes {} do not match vectors file bytes {}" when the lengths differ.
Status check_vector_file_length(std::uint64_t manifest_vector_bytes, std::uint64_t file_bytes);

}  // namespace lanternfolio
