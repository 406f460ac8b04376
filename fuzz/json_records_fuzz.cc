// Fuzz target for the JSON reader and the record decoders: any input must either decode or fail
// with a positioned message, never crash, hang or read out of bounds. Decoded records and stores
// must re-encode to text that decodes back to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/core_types_json.h"
#include "core/json/json_reader.h"
#include "core/records/record_json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternfolio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  JsonReader reader(text);
  if (reader.skip_value()) (void)reader.finish();

  if (auto store = decode_record_store(text)) {
    auto again = decode_record_store(encode_record_store_json(*store));
    check(again.has_value());
    // NaN never survives (it is written as null), so only compare validated stores.
    if (store->validate()) check(*again == *store);
  }
  if (auto record = decode_record(text)) {
    if (record->validate()) check(*decode_record(encode_record_json(*record)) == *record);
  }
  (void)decode_record_value(text);
  (void)decode_chunk_identity_list(text);
  (void)parse_metadata_map_json(text);
  (void)parse_metadata_value_json(text);
  (void)parse_vector_metric_json(text);
  (void)parse_vector_encoding_json(text);
  return 0;
}
