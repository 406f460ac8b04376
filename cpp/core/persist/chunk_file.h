// The chunk file (chunks.bin payload): "VKCH", a u32 version, a u64 chunk count, in version 2
// a sorted dictionary of metadata keys, then one record per StoredChunk in table order.
// encode_chunks writes version 2 and is deterministic (equal tables give equal bytes);
// decode_chunks reads versions 1 and 2, trusts no count and returns no partial table.
// Every error is InvalidIndexFormat. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <span>
#include <vector>

#include "core/base/byte_io.h"
#include "core/base/error.h"
#include "core/base/types.h"

namespace lanternfolio {

// The first four bytes of every chunk payload, and the message when they differ.
inline constexpr std::uint8_t kChunkFileMagic[4] = {'V', 'K', 'C', 'H'};
inline constexpr std::string_view kChunkFileMagicMismatch = "chunk file has invalid magic";

inline constexpr ByteFormatMessages kChunkFileMessages{"chunk file ended unexpectedly",
                                                       "chunk reader offset overflow"};

Result<std::vector<std::uint8_t>> encode_chunks(std::span<const StoredChunk> chunks);

// What encode_chunks computes before writing: the metadata key dictionary (views of the
// chunks' keys, valid while they are) and the payload's exact size in bytes.
struct ChunkPayloadPlan {
  std::vector<std::string_view> dictionary;
  std::size_t size = 0;
};
Result<ChunkPayloadPlan> plan_chunk_payload(std::span<const StoredChunk> chunks);
// The bytes of encode_chunks (same failures, in the same order) written into `writer`, whose
// region must hold plan.size bytes; `plan` must come from the same chunks.
Status write_chunk_payload(std::span<const StoredChunk> chunks, const ChunkPayloadPlan& plan, RegionWriter& writer);
// What decode_chunks keeps of each decoded record: everything, or only what ties a chunk to
// the other files (chunk id, version, tombstone flag, document id), for checking a snapshot
// without holding its texts and metadata. Either way every record is decoded and checked.
enum class ChunkContent { kAll, kIdentityOnly };
Result<std::vector<StoredChunk>> decode_chunks(std::span<const std::uint8_t> bytes,
                                               ChunkContent content = ChunkContent::kAll);

}  // namespace lanternfolio
