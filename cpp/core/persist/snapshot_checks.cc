/*
 * Checks a snapshot's payload files against the manifest values in SnapshotExpectations, with
 * sizes first and SHA-256 digests second, always in the order vectors, chunks, records,
 * tombstones, bm25. read_verified_snapshot runs the digest pass while keeping the bytes it read.
 * It can also read vectors.vec straight into caller-given spans and hash them on a BackgroundTask
 * while the other files are read. Records and bm25 are checked only when the manifest marks them
 * present.
 */
#include "core/persist/snapshot_checks.h"

#include <algorithm>

#include "core/base/background_task.h"
#include "core/base/str_cat.h"
#include "core/persist/file_ops.h"
#include "core/persist/layout.h"

namespace lanternfolio {
namespace {

std::filesystem::path in(const std::filesystem::path& directory, std::string_view name) {
  return directory / std::filesystem::path(name);
}

// Reads no more than the manifest says the file holds: its size was checked just before, and
// a file that grows in between fails here instead of being read without limit.
Result<std::vector<std::uint8_t>> read_and_verify(FileSystem& fs, const std::filesystem::path& path,
                                                  const std::string& digest, std::uint64_t size) {
  // The read is capped at the manifest size, so the digest covers at most the bytes the manifest
  // accounts for.
  LF_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, read_file_for_checksum(fs, path, size));
  LF_TRY(validate_bytes_checksum(path, bytes, digest));
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_verified_payload(FileSystem& fs, const std::filesystem::path& path,
                                                        const std::string& digest, std::uint64_t size) {
  return read_and_verify(fs, path, digest, size);
}

Status validate_snapshot_file_sizes(FileSystem& fs, const SnapshotExpectations& expected,
                                    const std::filesystem::path& data_directory) {
  const auto vectors = in(data_directory, kVectorsFileName);
  // vectors.vec is compared by hand rather than with validate_file_size, so its mismatch carries
  // its own message.
  LF_ASSIGN_OR_RETURN(const std::uint64_t vector_size, file_size(fs, vectors));
  if (vector_size != expected.vector_bytes) {
    return fail_format(cat("manifest vector bytes ", expected.vector_bytes, " do not match '", display_path(vectors),
                           "' size ", vector_size));
  }
  LF_TRY(validate_file_size(fs, in(data_directory, kChunksFileName), expected.chunk_bytes));
  // records.bin and bm25.bin are sized only when the manifest says they exist.
  if (expected.has_records) {
    LF_TRY(validate_file_size(fs, in(data_directory, kRecordsFileName), expected.records_bytes));
  }
  LF_TRY(validate_file_size(fs, in(data_directory, kTombstonesFileName), expected.tombstone_bytes));
  if (expected.has_bm25) {
    LF_TRY(validate_file_size(fs, in(data_directory, kBm25FileName), expected.bm25_bytes));
  }
  return {};
}

Status validate_snapshot_checksums(FileSystem& fs, const SnapshotExpectations& expected,
                                   const std::filesystem::path& data_directory) {
  // A manifest without digests means nothing to check, which counts as success.
  if (!expected.checksums) return {};
  const SnapshotDigests& digests = *expected.checksums;
  LF_TRY(validate_file_checksum(fs, in(data_directory, kVectorsFileName), digests.vectors));
  LF_TRY(validate_file_checksum(fs, in(data_directory, kChunksFileName), digests.chunks));
  if (digests.records) {
    LF_TRY(validate_file_checksum(fs, in(data_directory, kRecordsFileName), *digests.records));
  }
  LF_TRY(validate_file_checksum(fs, in(data_directory, kTombstonesFileName), digests.tombstones));
  if (digests.bm25) {
    LF_TRY(validate_file_checksum(fs, in(data_directory, kBm25FileName), *digests.bm25));
  }
  return {};
}

Result<std::optional<SnapshotPayloads>> read_verified_snapshot(
    FileSystem& fs, const SnapshotExpectations& expected, const std::filesystem::path& data_directory,
    std::span<const std::span<std::uint8_t>> vector_destination) {
  // An empty optional, not an error: the loader then reads each file itself.
  if (!expected.checksums) return std::optional<SnapshotPayloads>();
  const SnapshotDigests& digests = *expected.checksums;
  SnapshotPayloads payloads;
  const auto vectors_path = in(data_directory, kVectorsFileName);
  // The rows read in place are hashed beside the reading of the other files; the verdict is
  // taken before any of their errors is reported, as it comes first.
  std::vector<std::span<const std::uint8_t>> vector_parts;
  std::optional<BackgroundTask<Status>> vector_digest;
  if (!vector_destination.empty()) {
    LF_ASSIGN_OR_RETURN(const std::uint64_t read, read_file_for_checksum_into(fs, vectors_path, vector_destination));
    std::uint64_t left = read;
    // Splits the bytes actually read across the parts in order. For example, parts of 4 and 4
    // bytes with 6 read give lengths 4 and 2, and left goes 6, 2, 0.
    for (const auto& part : vector_destination) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(left, part.size()));
      vector_parts.emplace_back(part.data(), length);
      left -= length;
    }
    // Only a file that filled the whole expected length is taken in place and hashed in the
    // background.
    if (read == expected.vector_bytes) {
      payloads.vectors_in_place = true;
      // The task holds references to locals; between here and take() below the function has no
      // return, so they outlive it.
      vector_digest.emplace([&vectors_path, &vector_parts, &digests] {
        return validate_parts_checksum(vectors_path, vector_parts, digests.vectors);
      });
    } else {
      // A file that ended early: its bytes go the usual way, to fail where they always have.
      for (const auto& part : vector_parts) payloads.vectors.insert(payloads.vectors.end(), part.begin(), part.end());
      LF_TRY(validate_bytes_checksum(vectors_path, payloads.vectors, digests.vectors));
    }
  } else {
    // Without a destination, vectors.vec is read into its own vector like every other file.
    LF_ASSIGN_OR_RETURN(payloads.vectors, read_and_verify(fs, vectors_path, digests.vectors, expected.vector_bytes));
  }
  // Wrapped in a lambda so its status can be held rather than returned, letting the vector verdict
  // be taken first.
  auto read_others = [&]() -> Status {
    LF_ASSIGN_OR_RETURN(payloads.chunks, read_and_verify(fs, in(data_directory, kChunksFileName), digests.chunks,
                                                         expected.chunk_bytes));
    if (digests.records) {
      LF_ASSIGN_OR_RETURN(payloads.records,
                          read_and_verify(fs, in(data_directory, kRecordsFileName), *digests.records,
                                          expected.records_bytes));
    }
    LF_ASSIGN_OR_RETURN(payloads.tombstones,
                        read_and_verify(fs, in(data_directory, kTombstonesFileName), digests.tombstones,
                                        expected.tombstone_bytes));
    if (digests.bm25) {
      LF_ASSIGN_OR_RETURN(payloads.bm25,
                          read_and_verify(fs, in(data_directory, kBm25FileName), *digests.bm25, expected.bm25_bytes));
    }
    return {};
  };
  // Reading the other files overlaps the background hashing; a vectors failure is reported ahead
  // of theirs, matching validate_snapshot_checksums' order.
  const Status others = read_others();
  if (vector_digest) LF_TRY(vector_digest->take());
  LF_TRY(others);
  return std::optional<SnapshotPayloads>(std::move(payloads));
}

}  // namespace lanternfolio
