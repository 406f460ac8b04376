/*
 * Converts the record store and chunk identity table into one compact JSON object under the keys
 * "record_store" and "chunk_identities". It also parses that object back into a
 * PersistedRecordState, with the identities as a plain list.
 */
#include "core/persist/records_file.h"

#include <optional>
#include <utility>

#include "core/base/result.h"

#include "core/json/json_struct.h"
#include "core/json/json_writer.h"

namespace lanternfolio {

std::string record_state_to_json(const RecordStore& store, const ChunkIdentityTable& identities) {
  JsonWriter w(JsonStyle::kCompact);
  w.begin_object();
  w.key("record_store");
  write_record_store(w, store);
  w.key("chunk_identities");
  w.begin_array();
  // Each identity becomes a two-element array: the record_id/chunk_key object, then the numeric
  // chunk id, in the table's own order.
  identities.for_each_in_order([&](std::string_view record_id, std::string_view chunk_key, std::uint64_t chunk_id) {
    w.begin_array();
    write_chunk_identity(w, record_id, chunk_key);
    w.u64_value(chunk_id);
    w.end_array();
  });
  w.end_array();
  w.end_object();
  return w.take();
}

JsonResult<PersistedRecordState> record_state_from_json(std::string_view text) {
  return parse_json_text(text, [](JsonReader& reader) -> JsonResult<PersistedRecordState> {
    std::optional<RecordStore> store;
    ChunkIdentityList identities;
    static constexpr JsonStructShape<2> kShape{"PersistedRecordState", {"record_store", "chunk_identities"}};
    // read_struct calls back with the index of the key in kShape: 0 reads the record store, any
    // other index reads the identity list.
    auto status = read_struct(reader, kShape, [&](std::size_t i) -> JsonStatus {
      if (i == 0) {
        LF_ASSIGN_OR_RETURN(store, read_record_store(reader));
      } else {
        LF_ASSIGN_OR_RETURN(identities, read_chunk_identity_list(reader));
      }
      return {};
    });
    // A shape or field error is returned here, before *store is dereferenced.
    if (!status) return std::unexpected(status.error());
    return PersistedRecordState{std::move(*store), std::move(identities)};
  });
}

}  // namespace lanternfolio
