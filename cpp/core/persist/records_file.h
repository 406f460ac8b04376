// The records.bin payload: the record store and the chunk identities of an index with records,
// as compact JSON {"record_store":...,"chunk_identities":[[{"record_id":..,"chunk_key":..},id],...]}.
// The writer emits identities in identity order; the reader checks only the JSON shape (the
// loader validates the state against the chunk table). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/records/corpus_index.h"
#include "core/records/record.h"
#include "core/records/record_json.h"

namespace lanternfolio {

struct PersistedRecordState {
  RecordStore record_store;
  ChunkIdentityList chunk_identities;
};

std::string record_state_to_json(const RecordStore& store, const ChunkIdentityTable& identities);
JsonResult<PersistedRecordState> record_state_from_json(std::string_view text);

}  // namespace lanternfolio
