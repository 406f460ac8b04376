/*
 * Parses a JSON array of record batches into RetrievalRecordBatch values. Each batch is a struct
 * of record, optional projected_metadata and chunks, and each chunk is a struct of key, text,
 * embedding and metadata. One length_hint lives across the whole parse and is passed down by
 * reference, so each embedding reserves the length of the one before it. A failed read at any
 * level returns its status up through every caller.
 */
#include "core/database/records_batch.h"

#include <array>
#include <optional>

#include "core/json/core_types_json.h"
#include "core/json/json_struct.h"
#include "core/records/record_json.h"

namespace lanternfolio {
namespace {

// Embeddings of one batch almost always share a length: the previous one sizes the next.
JsonStatus read_embedding(JsonReader& reader, std::vector<float>& out, std::size_t& length_hint) {
  LF_TRY(reader.begin_array());
  // On the first embedding the hint is 0 and nothing is reserved; that embedding's length then
  // sets the hint.
  out.reserve(length_hint);
  while (true) {
    LF_ASSIGN_OR_RETURN(const bool more, reader.next_element());
    if (!more) {
      // The hint is updated only when an array ends cleanly, so a failed read leaves it as it was.
      length_hint = out.size();
      return {};
    }
    LF_ASSIGN_OR_RETURN(const double value, reader.read_f64());
    out.push_back(static_cast<float>(value));
  }
}

JsonResult<RecordChunkInput> read_chunk(JsonReader& reader, std::size_t& length_hint) {
  static constexpr JsonStructShape<4> kShape{"RetrievalChunkBatch", {"key", "text", "embedding", "metadata"}, 3};
  RecordChunkInput chunk;
  LF_TRY(read_struct(reader, kShape, [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: {
        LF_ASSIGN_OR_RETURN(chunk.key, reader.read_string());
        return {};
      }
      case 1: {
        LF_ASSIGN_OR_RETURN(chunk.text, reader.read_string());
        return {};
      }
      case 2:
        // read_embedding only appends, so the vector is emptied first.
        chunk.embedding.clear();
        return read_embedding(reader, chunk.embedding, length_hint);
      default: {
        LF_ASSIGN_OR_RETURN(chunk.metadata, read_metadata_map(reader));
        return {};
      }
    }
  }));
  return chunk;
}

JsonStatus read_chunks(JsonReader& reader, std::vector<RecordChunkInput>& out, std::size_t& length_hint) {
  // Emptied first because the loop only appends.
  out.clear();
  LF_TRY(reader.begin_array());
  while (true) {
    LF_ASSIGN_OR_RETURN(const bool more, reader.next_element());
    if (!more) return {};
    LF_ASSIGN_OR_RETURN(RecordChunkInput chunk, read_chunk(reader, length_hint));
    out.push_back(std::move(chunk));
  }
}

JsonResult<RetrievalRecordBatch> read_record_batch(JsonReader& reader, std::size_t& length_hint) {
  // The positional form lists all three members (only a trailing optional may be left out);
  // the object form may leave out projected_metadata.
  static constexpr JsonStructShape<3> kShape{
      "RetrievalRecordBatch", {"record", "projected_metadata", "chunks"}, 3, json_required_mask<3>({true, false, true})};
  // Stays empty until member 0 is read.
  std::optional<Record> record;
  RetrievalRecordBatch batch;
  LF_TRY(read_struct(reader, kShape, [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: {
        LF_ASSIGN_OR_RETURN(record, read_record(reader));
        return {};
      }
      case 1: {
        LF_ASSIGN_OR_RETURN(batch.projected_metadata, read_metadata_map(reader));
        return {};
      }
      default:
        return read_chunks(reader, batch.chunks, length_hint);
    }
  }));
  // The shape marks record as required, and this point is reached only after read_struct has
  // succeeded.
  batch.record = std::move(*record);
  return batch;
}

}  // namespace

JsonResult<std::vector<RetrievalRecordBatch>> parse_records_batch(std::string_view text) {
  return parse_json_text(text, [](JsonReader& reader) -> JsonResult<std::vector<RetrievalRecordBatch>> {
    std::vector<RetrievalRecordBatch> batches;
    // Starts at 0 and carries across every batch and chunk in the text.
    std::size_t length_hint = 0;
    LF_TRY(reader.begin_array("a sequence"));
    while (true) {
      LF_ASSIGN_OR_RETURN(const bool more, reader.next_element());
      if (!more) return batches;
      LF_ASSIGN_OR_RETURN(RetrievalRecordBatch batch, read_record_batch(reader, length_hint));
      batches.push_back(std::move(batch));
    }
  });
}

}  // namespace lanternfolio
