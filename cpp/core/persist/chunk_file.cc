/*
 * Serializes a table of StoredChunk records into the chunk payload and parses it back. Writing
 * makes two passes over the same chunks. First plan_chunk_payload collects the sorted key
 * dictionary and the exact byte size. Then write_chunks emits the header, the dictionary and the
 * records, either into a ByteWriter reserved to that size or into a caller's RegionWriter. Version
 * 2 stores each metadata key as a u32 index into the dictionary and integers as varints; version 1
 * is only read, and keeps keys inline and integers as fixed 8 bytes. Decoding validates every
 * record and UTF-8 string and rejects trailing bytes, so the result is either the whole table or
 * an error.
 */
#include "core/persist/chunk_file.h"

#include "absl/container/flat_hash_set.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/str_cat.h"
#include "core/base/utf8.h"

namespace lanternfolio {
namespace {

// Bound by reference to the header's array, so the writer and the magic check in decode_chunks
// compare against the same four bytes.
constexpr const std::uint8_t (&kMagic)[4] = kChunkFileMagic;
// Only version 2 is ever written; decode_chunks still accepts version 1.
constexpr std::uint32_t kWrittenVersion = 2;
// chunk id + version + tombstone byte + two string lengths + metadata count.
constexpr std::size_t kMinChunkRecordBytes = 8 + 8 + 1 + 4 + 4 + 4;
// The smallest possible string record, a u32 length with no bytes; it bounds how many dictionary
// entries are reserved from the bytes left.
constexpr std::size_t kMinStringBytes = 4;
constexpr std::uint64_t kU32Limit = std::numeric_limits<std::uint32_t>::max();

auto does_not_fit_u32(std::string_view label) { return fail_format(cat(label, " does not fit in u32")); }

template <typename Writer>
Status write_string(Writer& writer, std::string_view text) {
  // A string longer than a u32 can describe fails before its length prefix is written.
  if (text.size() > kU32Limit) return does_not_fit_u32("string length");
  writer.write_u32(static_cast<std::uint32_t>(text.size()));
  writer.write_bytes(text);
  return {};
}

template <typename Writer>
void write_value_v2(Writer& writer, MetadataValueView value) {
  // The tag is the numeric MetadataKind, and read_value maps tags 0 to 4 to string, integer,
  // float, boolean and timestamp, so the enum's values must keep that order for written files to
  // read back.
  writer.write_u8(static_cast<std::uint8_t>(value.kind()));
  switch (value.kind()) {
    case MetadataKind::kString: {
      const std::string_view text = value.as_string();
      writer.write_u32(static_cast<std::uint32_t>(text.size()));  // length checked by the caller
      writer.write_bytes(text);
      break;
    }
    case MetadataKind::kInteger:
      // Integers and timestamps are varints in version 2, so values of small magnitude take a
      // single byte (see var_i64_size).
      writer.write_var_i64(value.as_integer());
      break;
    case MetadataKind::kFloat:
      writer.write_f64(value.as_float());
      break;
    case MetadataKind::kBoolean:
      writer.write_u8(value.as_boolean() ? 1 : 0);
      break;
    case MetadataKind::kTimestampMillis:
      writer.write_var_i64(value.as_timestamp_millis());
      break;
  }
}

// Counts the bytes of the zigzag varint for v: zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, and each
// byte then carries 7 bits. For example -1 gives u = 1, one byte, and 64 gives u = 128, two bytes.
// The count must agree with the writer's varint, since plan.size is taken as the exact payload
// size.
std::size_t var_i64_size(std::int64_t v) {
  std::uint64_t u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  std::size_t n = 1;
  for (; u >= 0x80; u >>= 7) ++n;
  return n;
}

// Bytes one metadata value takes in version 2: the tag byte plus its payload, mirroring
// write_value_v2 case by case.
std::size_t value_v2_size(MetadataValueView value) {
  switch (value.kind()) {
    case MetadataKind::kString:
      return 1 + 4 + value.as_string().size();
    case MetadataKind::kInteger:
      return 1 + var_i64_size(value.as_integer());
    case MetadataKind::kFloat:
      return 1 + 8;
    case MetadataKind::kBoolean:
      return 1 + 1;
    case MetadataKind::kTimestampMillis:
      return 1 + var_i64_size(value.as_timestamp_millis());
  }
  return 0;
}

template <typename Writer>
Status write_chunks(std::span<const StoredChunk> chunks, const ChunkPayloadPlan& plan, Writer& writer) {
  // A key's id is its position in this sorted list, found by binary search below.
  const std::vector<std::string_view>& dictionary = plan.dictionary;
  writer.write_bytes(std::span<const std::uint8_t>(kMagic));
  writer.write_u32(kWrittenVersion);
  // The chunk count goes out before any record, so after this point either every record is written
  // or the whole call fails.
  writer.write_u64(chunks.size());
  if (dictionary.size() > kU32Limit) return does_not_fit_u32("metadata dictionary field count");
  writer.write_u32(static_cast<std::uint32_t>(dictionary.size()));
  for (std::string_view key : dictionary) LF_TRY(write_string(writer, key));

  for (const StoredChunk& chunk : chunks) {
    writer.write_u64(chunk.chunk_id);
    writer.write_u64(chunk.version);
    writer.write_u8(chunk.tombstoned ? 1 : 0);
    LF_TRY(write_string(writer, chunk.document_id));
    LF_TRY(write_string(writer, chunk.text));
    const std::size_t field_count = chunk.metadata.size();
    if (field_count > kU32Limit) return does_not_fit_u32("metadata field count");
    writer.write_u32(static_cast<std::uint32_t>(field_count));
    for (const auto& [key, value] : chunk.metadata) {
      // lower_bound needs the dictionary sorted as plan_chunk_payload leaves it; a key the plan
      // does not hold, as with a plan made from other chunks, fails here.
      const auto found = std::lower_bound(dictionary.begin(), dictionary.end(), key);
      if (found == dictionary.end() || *found != key) {
        return fail_format(cat("metadata field '", key, "' is missing from dictionary"));
      }
      writer.write_u32(static_cast<std::uint32_t>(found - dictionary.begin()));
      // write_value_v2 writes string lengths without checking them, so the u32 limit is enforced
      // here before the value goes out.
      if (value.kind() == MetadataKind::kString && value.as_string().size() > kU32Limit) {
        return does_not_fit_u32("string length");
      }
      write_value_v2(writer, value);
    }
  }
  return {};
}

// A length-prefixed UTF-8 string, viewed in the decoded bytes (valid while the payload is).
Result<std::string_view> read_string_view(ByteReader& reader) {
  LF_ASSIGN_OR_RETURN(const std::uint32_t length, reader.read_u32());
  LF_ASSIGN_OR_RETURN(const auto bytes, reader.read_exact(length));
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Every string, including keys and document ids, is checked as UTF-8 before use; the view points
  // into `bytes` and no copy is made here.
  if (auto error = utf8_error(text)) return fail_format(cat("invalid UTF-8 string in chunk file: ", *error));
  return text;
}

Result<std::string> read_string(ByteReader& reader) {
  LF_ASSIGN_OR_RETURN(const std::string_view text, read_string_view(reader));
  return std::string(text);
}

Result<bool> read_bool(ByteReader& reader) {
  LF_ASSIGN_OR_RETURN(const std::uint8_t byte, reader.read_u8());
  // Only 0 and 1 are accepted, so any other byte marks the file as malformed rather than reading
  // as true.
  if (byte > 1) return fail_format(cat("invalid boolean byte ", byte));
  return byte == 1;
}

// The value after a type tag; `varints` selects the version-2 integer encoding. A String views
// the decoded bytes.
Result<MetadataValueView> read_value(ByteReader& reader, std::uint8_t tag, bool varints) {
  switch (tag) {
    case 0: {
      LF_ASSIGN_OR_RETURN(const std::string_view text, read_string_view(reader));
      return MetadataValueView::string(text);
    }
    case 1: {
      // Version 1 stores integers as fixed 8-byte values and version 2 as varints; the tag
      // numbering is the same in both.
      LF_ASSIGN_OR_RETURN(const std::int64_t v, varints ? reader.read_var_i64() : reader.read_i64());
      return MetadataValueView::integer(v);
    }
    case 2: {
      LF_ASSIGN_OR_RETURN(const double v, reader.read_f64());
      return MetadataValueView::floating(v);
    }
    case 3: {
      LF_ASSIGN_OR_RETURN(const bool v, read_bool(reader));
      return MetadataValueView::boolean(v);
    }
    case 4: {
      LF_ASSIGN_OR_RETURN(const std::int64_t v, varints ? reader.read_var_i64() : reader.read_i64());
      return MetadataValueView::timestamp(v);
    }
    default:
      return fail_format(cat("unknown metadata value type ", tag));
  }
}

// A chunk's entries go into `builder` as views of the decoded bytes (and of the dictionary) and
// become one block in build(): entries out of key order are ordered once there (a repeated key
// keeps its last value), never shifted entry by entry.
Status read_metadata_v1(ByteReader& reader, CompactMetadataBuilder& builder) {
  // Version 1 writes keys inline as strings. The count is not trusted: once the bytes run out, the
  // read of the next entry fails.
  LF_ASSIGN_OR_RETURN(const std::uint32_t count, reader.read_u32());
  for (std::uint32_t i = 0; i < count; ++i) {
    LF_ASSIGN_OR_RETURN(const std::string_view key, read_string_view(reader));
    LF_ASSIGN_OR_RETURN(const std::uint8_t tag, reader.read_u8());
    LF_ASSIGN_OR_RETURN(const MetadataValueView value, read_value(reader, tag, /*varints=*/false));
    builder.add(key, value);
  }
  return {};
}

Status read_metadata_v2(ByteReader& reader, const std::vector<std::string>& dictionary,
                        CompactMetadataBuilder& builder) {
  LF_ASSIGN_OR_RETURN(const std::uint32_t count, reader.read_u32());
  for (std::uint32_t i = 0; i < count; ++i) {
    LF_ASSIGN_OR_RETURN(const std::uint32_t id, reader.read_u32());
    // An id must index a key read from this file's dictionary; with three keys, for example, id 3
    // fails.
    if (id >= dictionary.size()) return fail_format(cat("metadata dictionary field id ", id, " is out of bounds"));
    LF_ASSIGN_OR_RETURN(const std::uint8_t tag, reader.read_u8());
    LF_ASSIGN_OR_RETURN(const MetadataValueView value, read_value(reader, tag, /*varints=*/true));
    // The key is a view of the dictionary's string, not a copy.
    builder.add(dictionary[id], value);
  }
  return {};
}

}  // namespace

Result<ChunkPayloadPlan> plan_chunk_payload(std::span<const StoredChunk> chunks) {
  // The dictionary: every distinct key once, in ascending byte order.
  // Keys repeat in almost every chunk: collect the distinct ones first, then sort only those.
  absl::flat_hash_set<std::string_view> distinct;
  ChunkPayloadPlan plan;
  // Fixed header: 4 magic + 4 version + 8 chunk count + 4 dictionary count = 20 bytes.
  std::size_t size = 4 + 4 + 8 + 4;
  for (const StoredChunk& chunk : chunks) {
    // Each chunk takes 29 fixed bytes (id, version, tombstone, two length prefixes, metadata
    // count) plus its two strings. Example: document id "d", text "hi" and one integer entry "k" =
    // 5 give 20 + 32 + (4 + 1 + 1) for the entry + (4 + 1) for the dictionary key = 63 bytes.
    size += 8 + 8 + 1 + 4 + chunk.document_id.size() + 4 + chunk.text.size() + 4;
    for (const auto& [key, value] : chunk.metadata) {
      distinct.insert(key);
      size += 4 + value_v2_size(value);
    }
  }
  // The hash set's order is unspecified; the sort that follows makes the dictionary, and so the
  // ids and bytes, the same for equal tables.
  plan.dictionary.assign(distinct.begin(), distinct.end());
  std::sort(plan.dictionary.begin(), plan.dictionary.end());
  // Ids are u32: a key beyond the first 2^32 could not be named.
  if (plan.dictionary.size() > kU32Limit + 1) return does_not_fit_u32("metadata dictionary field id");
  for (std::string_view key : plan.dictionary) size += 4 + key.size();
  plan.size = size;
  return plan;
}

Status write_chunk_payload(std::span<const StoredChunk> chunks, const ChunkPayloadPlan& plan, RegionWriter& writer) {
  return write_chunks(chunks, plan, writer);
}

Result<std::vector<std::uint8_t>> encode_chunks(std::span<const StoredChunk> chunks) {
  LF_ASSIGN_OR_RETURN(const ChunkPayloadPlan plan, plan_chunk_payload(chunks));
  ByteWriter writer;
  // Reserving plan.size lets the writer append without reallocating when the plan is exact.
  writer.reserve(plan.size);
  LF_TRY(write_chunks(chunks, plan, writer));
  return writer.take();
}

Result<std::vector<StoredChunk>> decode_chunks(std::span<const std::uint8_t> bytes, ChunkContent content) {
  // Fewer than four bytes cannot hold the magic, so this is reported as the file ending early.
  if (bytes.size() < 4) return fail_format(kChunkFileMessages.ended);
  if (!std::equal(bytes.begin(), bytes.begin() + 4, kMagic)) return fail_format(kChunkFileMagicMismatch);
  // The reader starts after the four magic bytes already checked.
  ByteReader reader(bytes, kChunkFileMessages, 4);
  LF_ASSIGN_OR_RETURN(const std::uint32_t version, reader.read_u32());
  LF_ASSIGN_OR_RETURN(const std::uint64_t count, reader.read_u64());

  std::vector<std::string> dictionary;
  if (version == 2) {
    LF_ASSIGN_OR_RETURN(const std::uint32_t dictionary_count, reader.read_u32());
    // A corrupt count cannot force a huge reservation, since at most one entry per four remaining
    // bytes is reserved; the loop still runs to the stated count and fails once the bytes run out.
    dictionary.reserve(std::min<std::size_t>(dictionary_count, reader.remaining() / kMinStringBytes));
    for (std::uint32_t i = 0; i < dictionary_count; ++i) {
      LF_ASSIGN_OR_RETURN(std::string key, read_string(reader));
      dictionary.push_back(std::move(key));
    }
  } else if (version != 1) {
    return fail_format(cat("unsupported chunk file version ", version));
  }

  std::vector<StoredChunk> chunks;
  // Capped in the same way, by the 29 bytes every record needs at least.
  chunks.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, reader.remaining() / kMinChunkRecordBytes)));
  // One builder serves every record: each record's entries are either built into its metadata or
  // cleared before the next record adds its own.
  CompactMetadataBuilder metadata;
  for (std::uint64_t i = 0; i < count; ++i) {
    StoredChunk chunk;
    LF_ASSIGN_OR_RETURN(chunk.chunk_id, reader.read_u64());
    LF_ASSIGN_OR_RETURN(chunk.version, reader.read_u64());
    LF_ASSIGN_OR_RETURN(chunk.tombstoned, read_bool(reader));
    LF_ASSIGN_OR_RETURN(const std::string_view document_id, read_string_view(reader));
    // A record's rows are usually consecutive: they share the previous row's id.
    if (!chunks.empty() && chunks.back().document_id == document_id) {
      chunk.document_id = chunks.back().document_id;
    } else {
      chunk.document_id = SharedText(document_id);
    }
    LF_ASSIGN_OR_RETURN(const std::string_view text, read_string_view(reader));
    // The text is read and validated in every mode but kept only for kAll.
    if (content == ChunkContent::kAll) chunk.text = SharedText(text);
    if (version == 1) {
      LF_TRY(read_metadata_v1(reader, metadata));
    } else {
      LF_TRY(read_metadata_v2(reader, dictionary, metadata));
    }
    if (content == ChunkContent::kIdentityOnly) {
      metadata.clear();
    } else {
      chunk.metadata = metadata.build();
    }
    chunks.push_back(std::move(chunk));
  }
  // Bytes left after the last record make the file invalid, and no partial table is returned.
  if (!reader.at_end()) return fail_format(cat("chunk file has ", reader.remaining(), " trailing bytes"));
  return chunks;
}

}  // namespace lanternfolio
