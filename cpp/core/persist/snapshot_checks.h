// The checks a load runs on a snapshot before decoding anything, and a save runs on what it
// has just written: every payload file's size against the manifest, then every SHA-256 digest.
// They take SnapshotExpectations, the plain manifest values they need, so the manifest type
// stays out of this unit. Order of the files is fixed: vectors, chunks, records, tombstones,
// bm25. Stateless; files are read through the FileSystem passed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/persist/file_system.h"

namespace lanternfolio {

// Digests as stored in the manifest (64 lowercase hex characters each, already validated).
struct SnapshotDigests {
  std::string vectors;
  std::string chunks;
  std::optional<std::string> records;
  std::optional<std::string> bm25;
  std::string tombstones;
};

struct SnapshotExpectations {
  std::uint64_t vector_bytes = 0;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t records_bytes = 0;
  std::uint64_t bm25_bytes = 0;
  std::uint64_t tombstone_bytes = 0;
  bool has_bm25 = false;
  bool has_records = false;
  std::optional<SnapshotDigests> checksums;
};

// Sizes on disk: vectors.vec ("manifest vector bytes {} do not match '{}' size {}"), then
// chunks.bin, records.bin (when has_records), tombstones.bin, bm25.bin (when has_bm25) with
// validate_file_size. "stat" when a file cannot be examined.
Status validate_snapshot_file_sizes(FileSystem& fs, const SnapshotExpectations& expected,
                                    const std::filesystem::path& data_directory);

// Nothing without checksums. Otherwise validate_file_checksum of vectors.vec, chunks.bin,
// records.bin (when its digest is present), tombstones.bin, bm25.bin (when present).
Status validate_snapshot_checksums(FileSystem& fs, const SnapshotExpectations& expected,
                                   const std::filesystem::path& data_directory);

// The payload files as read once for hashing; a file whose digest is absent is not read.
struct SnapshotPayloads {
  std::vector<std::uint8_t> vectors;  // empty when read in place
  bool vectors_in_place = false;
  std::vector<std::uint8_t> chunks;
  std::optional<std::vector<std::uint8_t>> records;
  std::optional<std::vector<std::uint8_t>> bm25;
  std::vector<std::uint8_t> tombstones;
};

// validate_snapshot_checksums with the same checks, order and messages, keeping the bytes it
// hashed so the loader decodes exactly what was verified without reading the files again.
// Returns nothing without checksums (the loader then reads each file with read_file).
// With `vector_destination` (parts as long as the manifest's vector bytes in all) vectors.vec is
// read into it instead and `vectors_in_place` set, unless the file held fewer bytes (the bytes
// are then returned as usual). Its digest is computed on a second thread while the other files
// are read; errors stay those of the order above.
Result<std::optional<SnapshotPayloads>> read_verified_snapshot(
    FileSystem& fs, const SnapshotExpectations& expected, const std::filesystem::path& data_directory,
    std::span<const std::span<std::uint8_t>> vector_destination = {});

// One file of read_verified_snapshot: at most `size` bytes of `path`, checked against `digest`
// with the same reads and messages.
Result<std::vector<std::uint8_t>> read_verified_payload(FileSystem& fs, const std::filesystem::path& path,
                                                        const std::string& digest, std::uint64_t size);

}  // namespace lanternfolio
