// The JSON batch accepted by the record-oriented builder: an array of RetrievalRecordBatch
// values ({"record", "projected_metadata"?, "chunks"} or the positional array form), each with
// RetrievalChunkBatch chunks ({"key", "text", "embedding", "metadata"?}). Embedding numbers are
// read as f64 and narrowed to f32. Errors are the JSON reader's positioned messages.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/types.h"
#include "core/json/json_reader.h"
#include "core/records/record.h"

namespace lanternfolio {

struct RetrievalRecordBatch {
  Record record;
  MetadataMap projected_metadata;
  std::vector<RecordChunkInput> chunks;
};

JsonResult<std::vector<RetrievalRecordBatch>> parse_records_batch(std::string_view text);

}  // namespace lanternfolio
