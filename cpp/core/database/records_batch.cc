#include "core/database/records_batch.h"

#include <array>

#include "core/json/core_types_json.h"
#include "core/json/json_struct.h"
#include "core/records/record_json.h"

namespace lanternfolio {
namespace {

// Embeddings of one batch almost always share a length: the previous one sizes the next.
JsonStatus read_embedding(JsonReader& reader, std::vector<float>& out, std::size_t& length_hint) {
  if (auto s = reader.begin_array(); !s) return s;
  out.reserve(length_hint);
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      length_hint = out.size();
      return {};
    }
    auto value = reader.read_f64();
    if (!value) return std::unexpected(value.error());
    out.push_back(static_cast<float>(*value));
  }
}

JsonResult<RecordChunkInput> read_chunk(JsonReader& reader, std::size_t& length_hint) {
  static constexpr JsonStructShape<4> kShape{"RetrievalChunkBatch", {"key", "text", "embedding", "metadata"}, 3};
  RecordChunkInput chunk;
  auto status = read_struct(reader, kShape, [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: {
        auto key = reader.read_string();
        if (!key) return std::unexpected(key.error());
        chunk.key = std::move(*key);
        return {};
      }
      case 1: {
        auto text = reader.read_string();
        if (!text) return std::unexpected(text.error());
        chunk.text = std::move(*text);
        return {};
      }
      case 2:
        chunk.embedding.clear();
        return read_embedding(reader, chunk.embedding, length_hint);
      default: {
        auto metadata = read_metadata_map(reader);
        if (!metadata) return std::unexpected(metadata.error());
        chunk.metadata = std::move(*metadata);
        return {};
      }
    }
  });
  if (!status) return std::unexpected(status.error());
  return chunk;
}

JsonStatus read_chunks(JsonReader& reader, std::vector<RecordChunkInput>& out, std::size_t& length_hint) {
  out.clear();
  if (auto s = reader.begin_array(); !s) return s;
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto chunk = read_chunk(reader, length_hint);
    if (!chunk) return std::unexpected(chunk.error());
    out.push_back(std::move(*chunk));
  }
}

JsonResult<RetrievalRecordBatch> read_record_batch(JsonReader& reader, std::size_t& length_hint) {
  static constexpr std::array<std::string_view, 3> kFields = {"record", "projected_metadata", "chunks"};
  static constexpr std::array<bool, 3> kRequired = {true, false, true};
  std::optional<Record> record;
  RetrievalRecordBatch batch;
  auto on_field = [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: {
        auto value = read_record(reader);
        if (!value) return std::unexpected(value.error());
        record = std::move(*value);
        return {};
      }
      case 1: {
        auto metadata = read_metadata_map(reader);
        if (!metadata) return std::unexpected(metadata.error());
        batch.projected_metadata = std::move(*metadata);
        return {};
      }
      default:
        return read_chunks(reader, batch.chunks, length_hint);
    }
  };
  JsonStatus status;
  if (reader.peek() == JsonType::kArray) {
    // The positional form lists all three members: only a trailing optional may be left out.
    static constexpr JsonStructShape<3> kShape{"RetrievalRecordBatch", kFields, 3};
    status = read_struct(reader, kShape, on_field);
  } else {
    status = read_object_fields(reader, "RetrievalRecordBatch", kFields, kRequired, on_field);
  }
  if (!status) return std::unexpected(status.error());
  batch.record = std::move(*record);
  return batch;
}

}  // namespace

JsonResult<std::vector<RetrievalRecordBatch>> parse_records_batch(std::string_view text) {
  return parse_json_text(text, [](JsonReader& reader) -> JsonResult<std::vector<RetrievalRecordBatch>> {
    std::vector<RetrievalRecordBatch> batches;
    std::size_t length_hint = 0;
    if (auto s = reader.begin_array("a sequence"); !s) return std::unexpected(s.error());
    while (true) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return batches;
      auto batch = read_record_batch(reader, length_hint);
      if (!batch) return std::unexpected(batch.error());
      batches.push_back(std::move(*batch));
    }
  });
}

}  // namespace lanternfolio
