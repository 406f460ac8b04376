// Where the bytes of an index are: builds an index of N chunks (d=384 by default, ~50-word
// Zipf texts, documents of 10 chunks with two document fields and one chunk field), prints the
// heap bytes per chunk of every structure and the resident growth per chunk after the adds,
// saves it, then loads it in a fresh process (this program re-run with --load) and prints the
// same table for the loaded index. Structure sizes count allocator blocks from capacities;
// "other heap" is the heap in use that no row accounts for (slack of vectors grown by doubling,
// map nodes of the filter index, per-record tables).
//
//   memory_bench [chunks] [encoding: i8|f32|f16|bf16] [dimension]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/index/exact_vector_index.h"
#include "core/persist/chunk_file.h"
#include "core/persist/file_ops.h"
#include "core/persist/index_persistence.h"
#include "core/persist/payload_files.h"
#include "core/persist/records_file.h"

using namespace lanternfolio;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Models one allocator block: the request plus an 8-byte header, rounded up to 16, at least 32.
// For example 20 bytes gives (20+8+15)&~15 = 32, and 100 bytes gives 112; zero bytes count no
// block.
std::size_t heap_block(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}
// Strings of capacity 15 or less are counted as holding no heap block (kept inline); longer ones
// need capacity plus one byte for the terminator.
std::size_t string_heap(const std::string& s) { return s.capacity() > 15 ? heap_block(s.capacity() + 1) : 0; }
template <typename T, typename A>
std::size_t vector_heap(const std::vector<T, A>& v) {
  // Counts the capacity, not the size, so unused reserved space is included.
  return heap_block(v.capacity() * sizeof(T));
}
// One red-black tree node of std::map holding `value_bytes`.
std::size_t map_node(std::size_t value_bytes) { return heap_block(32 + value_bytes); }

// A chunk's metadata is one block (its 8-byte handle is counted with the chunk table).
std::size_t metadata_heap(const CompactMetadata& m) { return heap_block(m.block_bytes()); }

std::size_t record_value_heap(const RecordValue& v);
// Recurses through nested values: a string counts its block, a list its element array plus every
// element's own heap, a map a node per entry plus its key string and value; other kinds count
// nothing.
std::size_t record_value_heap(const RecordValue& v) {
  std::size_t bytes = 0;
  if (const auto* s = v.get_if<std::string>()) bytes += string_heap(*s);
  if (const auto* l = v.get_if<RecordValue::List>()) {
    bytes += heap_block(l->capacity() * sizeof(RecordValue));
    for (const auto& e : *l) bytes += record_value_heap(e);
  }
  if (const auto* m = v.get_if<RecordValue::Map>()) {
    for (const auto& [k, e] : *m) bytes += map_node(sizeof(*m->begin())) + string_heap(k) + record_value_heap(e);
  }
  return bytes;
}

// Unlike the statm reader elsewhere, this one multiplies by the page size the system reports; a
// failed read leaves 0.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
// Peak resident bytes since the last reset_peak_resident() (VmHWM).
std::size_t peak_resident() {
  // VmHWM is given in kB, so the number after the six-character tag is scaled by 1024; if no such
  // line is found the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<std::size_t>(std::atof(line.c_str() + 6) * 1024.0);
  }
  return 0;
}
// On Linux, writing 5 to clear_refs resets the process's peak resident size to its current value,
// which starts a new measuring interval.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Forwards to the real file system and, at every open, fsync and close, notes the peak
// resident memory since the previous such call (above `base`) and starts a new interval: each
// interval is named by the call that ends it, so the save's steps show where its peak is.
class PeakSamplingFileSystem final : public FileSystem {
 public:
  explicit PeakSamplingFileSystem(std::size_t base) : base_(base) {}
  // The interval is closed before the real open, so the open's own cost falls into the next
  // interval; the name kept per descriptor labels the later fsync and close.
  SysResult<int> open(const std::filesystem::path& path, int flags, unsigned mode) override {
    sample(std::string((flags & O_ACCMODE) == O_RDONLY ? "open to read " : "open to write ") +
           path.filename().string());
    auto fd = real_.open(path, flags, mode);
    if (fd) names_[*fd] = path.filename().string();
    return fd;
  }
  void close(int fd) override {
    // An unknown descriptor gets an empty name here, since the map lookup inserts one.
    sample("close " + names_[fd]);
    real_.close(fd);
  }
  // Reads, writes and all remaining calls forward unchanged and start no interval, so the bytes
  // written between two sampled calls are charged to the interval the next one closes.
  SysResult<std::size_t> write(int fd, const std::uint8_t* data, std::size_t size) override {
    return real_.write(fd, data, size);
  }
  SysResult<std::size_t> read(int fd, std::uint8_t* data, std::size_t size) override {
    return real_.read(fd, data, size);
  }
  SysResult<void> fsync(int fd) override {
    sample("fsync " + names_[fd]);
    return real_.fsync(fd);
  }
  SysResult<FileStatus> fd_status(int fd) override { return real_.fd_status(fd); }
  SysResult<std::uint64_t> file_size(const std::filesystem::path& path) override { return real_.file_size(path); }
  SysResult<bool> is_directory(const std::filesystem::path& path) override { return real_.is_directory(path); }
  SysResult<FileKind> entry_kind(const std::filesystem::path& path) override { return real_.entry_kind(path); }
  SysResult<void> make_directory(const std::filesystem::path& path) override { return real_.make_directory(path); }
  SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.rename(from, to);
  }
  SysResult<void> remove_file(const std::filesystem::path& path) override { return real_.remove_file(path); }
  SysResult<void> remove_tree(const std::filesystem::path& path) override { return real_.remove_tree(path); }
  SysResult<std::vector<std::string>> list_directory(const std::filesystem::path& path) override {
    return real_.list_directory(path);
  }
  SysResult<void> lock_exclusive_nonblocking(int fd) override { return real_.lock_exclusive_nonblocking(fd); }
  void unlock(int fd) override { real_.unlock(fd); }

  // The intervals whose peak was at least `floor` bytes above the base, in order.
  // Intervals below `floor` bytes and 10 ms are left out.
  void print(std::size_t floor) const {
    // `previous` advances even for rows left out, so each printed row starts at the sample just
    // before it, whether or not that sample was printed.
    std::printf("\n| save interval | peak above the start (MiB) | ms |\n|---|---|---|\n");
    std::string previous = "start";
    for (const Sample& s : samples_) {
      if (s.peak >= floor || s.seconds >= 0.010) {
        std::printf("| %s -> %s | %.1f | %.0f |\n", previous.c_str(), s.name.c_str(), s.peak / double(1 << 20),
                    s.seconds * 1000);
      }
      previous = s.name;
    }
  }

 private:
  // `peak` is the peak above the base (0 if below it); `seconds` is the time since the previous
  // sample.
  struct Sample {
    std::string name;
    std::size_t peak;
    double seconds;
  };
  // The peak is read before the reset, and the clock restarts only after it, so the reset's own
  // cost is not charged to the next interval.
  void sample(std::string name) {
    const std::size_t peak = peak_resident();
    const auto now = std::chrono::steady_clock::now();
    samples_.push_back({std::move(name), peak > base_ ? peak - base_ : 0, std::chrono::duration<double>(now - last_).count()});
    reset_peak_resident();
    last_ = std::chrono::steady_clock::now();
  }
  PosixFileSystem real_;
  std::size_t base_;
  // Set at construction, so the first interval runs from then to the first sampled call.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::map<int, std::string> names_;
  std::vector<Sample> samples_;
};

// glibc's figures for bytes in allocated heap blocks plus bytes in separately mapped large blocks.
std::size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Row {
  const char* name;
  std::size_t bytes;
};

// Each row is a modeled heap size. The heap growth since `heap_before` minus the sum of the rows
// becomes "other heap", clamped at 0, and every figure is divided by the chunk count.
void print_breakdown(const char* title, const ExactVectorIndex& index, std::size_t heap_before,
                     std::size_t resident_before, std::size_t payload) {
  const CorpusIndex& corpus = index.corpus();
  const RetrievalIndex& retrieval = index.retrieval();
  const std::size_t n = corpus.chunk_count();
  std::vector<Row> rows;
  rows.push_back({"vector rows (payload)", retrieval.vectors.estimated_payload_bytes()});
  // The chunk table starts with the chunk vector's own block; id blocks are added below.
  std::size_t table = vector_heap(corpus.chunks()), texts = 0, chunk_metadata = 0;
  {
    // A record's rows share one id block. (The set is gone before the heap is measured.)
    std::unordered_set<const char*> id_blocks;
    for (const StoredChunk& c : corpus.chunks()) {
      // `insert` reports true only the first time a block address is seen, so the ten rows of a
      // ten-chunk document add their shared id block once.
      if (id_blocks.insert(c.document_id.data()).second) table += c.document_id.block_bytes();
      texts += c.text.block_bytes();
      chunk_metadata += metadata_heap(c.metadata);
    }
  }
  rows.push_back({"chunk table (rows, document ids)", table});
  rows.push_back({"chunk texts", texts});
  rows.push_back({"chunk metadata values", chunk_metadata});
  rows.push_back({"identity maps (both directions)", corpus.identities().heap_bytes()});
  std::size_t records = 0;
  for (const auto& [id, record] : corpus.record_store().records()) {
    records += map_node(sizeof(std::pair<const RecordId, Record>)) + string_heap(id.str()) +
               string_heap(record.id.str()) + string_heap(record.record_type.str());
    if (record.content) records += string_heap(*record.content);
    records += heap_block(record.fields.capacity() * sizeof(RecordFields::value_type));
    for (const auto& [name, value] : record.fields) records += string_heap(name.str()) + record_value_heap(value);
  }
  rows.push_back({"record store (documents)", records});
  rows.push_back({"per-record table (live offsets, versions)", corpus.record_table_heap_bytes()});
  // Approximated as 8 bytes per offset slot plus one bit per chunk.
  rows.push_back({"offset table + active bitmap (approx.)", 8 * corpus.offset_table_length() + n / 8});
  rows.push_back({"metadata filter postings", retrieval.metadata_index.postings_heap_bytes()});
  // The keyword rows appear only when the index has a keyword index.
  if (retrieval.keyword_index) {
    const Bm25MemoryUsage bm25 = retrieval.keyword_index->memory_usage();
    rows.push_back({"bm25 postings", bm25.postings});
    rows.push_back({"bm25 terms", bm25.terms});
    rows.push_back({"bm25 per-chunk arrays and id maps", bm25.per_chunk});
  }
  std::size_t accounted = 0;
  for (const Row& r : rows) accounted += r.bytes;
  const std::size_t heap = heap_in_use() - heap_before;
  // Vector rows live in their own aligned blocks; everything else in the malloc heap.
  rows.push_back({"other heap (slack, unlisted structures)", heap > accounted ? heap - accounted : 0});
  std::printf("\n%s: %zu chunks\n| structure | bytes/chunk |\n|---|---|\n", title, n);
  for (const Row& r : rows) std::printf("| %s | %.0f |\n", r.name, static_cast<double>(r.bytes) / n);
  std::printf("| heap in use | %.0f |\n", static_cast<double>(heap) / n);
  const std::size_t resident = resident_bytes() - resident_before;
  std::printf("| **resident growth** | **%.0f** |\n", static_cast<double>(resident) / n);
  std::printf("| payload (vector row + text + metadata bytes) | %.0f |\n", static_cast<double>(payload) / n);
  std::printf("resident / payload: %.2f\n", static_cast<double>(resident) / payload);
}

// The bytes the index must hold at least: vector payload, raw text bytes, estimated metadata bytes
// and the record store's estimate.
std::size_t payload_of(const ExactVectorIndex& index) {
  std::size_t bytes = index.retrieval().vectors.estimated_payload_bytes();
  for (const StoredChunk& c : index.corpus().chunks()) bytes += c.text.size() + estimated_metadata_payload_bytes(c.metadata);
  return bytes + index.corpus().record_store().estimated_payload_bytes();
}

// The floor of a save and a load of the same bytes: for every payload file of the snapshot,
// compress it (zstd level 3, where the file is compressed), hash it and write it with fsync;
// then read it back, hash it and decompress it. Prints the seconds of each.
void print_floor(const std::filesystem::path& directory) {
  // The flag marks the three payload files that are stored compressed; all other files are written
  // as they are decoded.
  std::vector<std::pair<std::filesystem::path, bool>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory / ".snapshots")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    files.emplace_back(entry.path(), name == "chunks.bin" || name == "records.bin" || name == "bm25.bin");
  }
  std::vector<Bytes> payloads;
  for (const auto& [path, compressed] : files) {
    // Decoding happens before timing starts, so both timed passes begin from the plain payload
    // bytes.
    payloads.push_back(decode_payload_bytes(path, read_file(posix_file_system(), path).value(), compressed, 0).value());
  }
  const std::filesystem::path out = directory / "floor";
  std::filesystem::create_directories(out);
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Bytes stored = compress_payload(files[i].first, payloads[i], files[i].second).value();
    // The digest is computed only so that hashing is part of the timed save.
    const std::string digest = sha256_hex(stored);
    if (!write_new_file(posix_file_system(), out / files[i].first.filename(), stored)) std::abort();
  }
  const double save = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Freed before the load pass, so the read-back copies are the only payloads in memory.
  payloads.clear();
  t0 = std::chrono::steady_clock::now();
  for (const auto& [path, compressed] : files) {
    Bytes stored = read_file(posix_file_system(), out / path.filename()).value();
    const std::string digest = sha256_hex(stored);
    const Bytes payload = decode_payload_bytes(path, std::move(stored), compressed, 0).value();
  }
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("floor (zstd-3 + sha256 + write/fsync; read + sha256 + unzstd of the same bytes): save %.3f s, load %.3f s\n",
              save, load);
  // The floor copies are removed, so only the snapshot itself is left in the directory.
  std::filesystem::remove_all(out);
}

// Where the save's extra peak is: a second save into a sibling directory through the sampling
// file system, then each encoder and the compression of its output measured on its own.
void print_save_breakdown(const ExactVectorIndex& index, const std::filesystem::path& directory) {
  // A sibling path, so this second save does not touch the snapshot the child process loads later.
  const std::filesystem::path second = directory.string() + "_sampled";
  // Returning freed heap to the system and resetting the peak before reading the base keeps
  // earlier allocations out of the measured peaks.
  malloc_trim(0);
  reset_peak_resident();
  {
    PeakSamplingFileSystem sampling(resident_bytes());
    if (auto saved = save_to_dir_with_options(index, second, true, sampling); !saved) std::abort();
    // Only intervals with a peak of at least 16 MiB, or lasting at least 10 ms, are printed.
    sampling.print(std::size_t{16} << 20);
  }
  std::filesystem::remove_all(second);

  std::printf("\n| step alone | peak above the start (MiB) | output (MiB) |\n|---|---|---|\n");
  // Each step gets its own trim and peak reset; the result is the step's peak above the resident
  // size just before it, with its output size.
  auto measure = [](const char* name, auto&& step) {
    malloc_trim(0);
    reset_peak_resident();
    const std::size_t before = resident_bytes();
    const std::size_t output = step();
    std::printf("| %s | %.1f | %.1f |\n", name, (static_cast<double>(peak_resident()) - before) / (1 << 20),
                output / double(1 << 20));
  };
  const CorpusIndex& corpus = index.corpus();
  measure("encode chunks", [&] { return encode_chunks(corpus.chunks()).value().size(); });
  {
    // The encoded payload is made outside the measurement, so the next row's peak is the
    // compression alone, with this payload already counted in its base.
    const Bytes payload = encode_chunks(corpus.chunks()).value();
    measure("compress chunks", [&] { return compress_to_frame("c", payload).value().bytes().size(); });
  }
  measure("records JSON", [&] { return record_state_to_json(corpus.record_store(), corpus.identities()).size(); });
  {
    const std::string json = record_state_to_json(corpus.record_store(), corpus.identities());
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    measure("compress records", [&] { return compress_to_frame("r", payload).value().bytes().size(); });
  }
  measure("encode keyword payload", [&] { return index.retrieval().keyword_index->to_payload_bytes().value().size(); });
  {
    const Bytes payload = index.retrieval().keyword_index->to_payload_bytes().value();
    measure("compress keyword payload", [&] { return compress_to_frame("b", payload).value().bytes().size(); });
  }
  const std::filesystem::path manifest_path = directory / "manifest.json";
  // The manifest gives the data directory that the snapshot is checked against.
  const PersistedManifest manifest = read_json_file(posix_file_system(), manifest_path).value();
  const std::filesystem::path data = manifest.data_directory(directory).value();
  measure("verify snapshot", [&] {
    if (!verify_snapshot(manifest, data)) std::abort();
    return std::size_t{0};
  });
}

// Runs in a process that has built nothing, so its peak since start and its heap growth belong to
// the load alone.
int load_mode(const std::filesystem::path& directory) {
  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto loaded = load_from_dir(directory);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().to_string().c_str());
    return 1;
  }
  // The peak is not reset here, so it is the peak since the process started, measured above the
  // resident size before the load.
  std::printf("\nload took %.3f s; peak resident during the load %.1f MiB above the start, %.1f MiB after it\n",
              seconds, (static_cast<double>(peak_resident()) - static_cast<double>(resident_before)) / (1 << 20),
              (static_cast<double>(resident_bytes()) - static_cast<double>(resident_before)) / (1 << 20));
  print_breakdown("after load (fresh process)", *loaded, heap_before, resident_before, payload_of(*loaded));
  return 0;
}

// The encoding argument: the short names the Python API uses.
std::optional<VectorEncoding> encoding_from_short_name(std::string_view name) {
  // Names other than these four are passed to the serialized-name lookup, whose failure is
  // reported by the caller.
  if (name == "f32") return VectorEncoding::kF32;
  if (name == "f16") return VectorEncoding::kF16;
  if (name == "bf16") return VectorEncoding::kBF16;
  if (name == "i8") return VectorEncoding::kI8ScalarQuantized;
  return encoding_from_serialized_name(name);
}

}  // namespace

int main(int argc, char** argv) {
  // Only exactly two arguments with `--load` first select load mode; anything else builds a new
  // index.
  if (argc == 3 && std::string(argv[1]) == "--load") return load_mode(argv[2]);
  const std::size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string encoding_name = argc > 2 ? argv[2] : "i8";
  const std::size_t dimension = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
  const auto encoding = encoding_from_short_name(encoding_name);
  if (!encoding) {
    std::fprintf(stderr, "unknown encoding %s\n", encoding_name.c_str());
    return 2;
  }

  // Inputs first, so that the measured growth is the index alone.
  std::mt19937_64 rng(7);
  const std::size_t vocabulary = 50000;
  std::vector<std::string> words(vocabulary);
  for (std::size_t i = 0; i < vocabulary; ++i) {
    std::string w;
    // Spells i+1 in base 26, least significant digit first, then adds a suffix by i mod 3: i = 0
    // gives "bing", i = 1 gives "ced".
    for (std::size_t x = i + 1; x > 0; x /= 26) w.push_back(static_cast<char>('a' + x % 26));
    words[i] = w + (i % 3 == 0 ? "ing" : i % 3 == 1 ? "ed" : "s");
  }
  std::vector<double> cumulative(vocabulary);
  double total = 0;
  // Cumulative weights 1/(i+1)^1.07. A draw in [0, total) picks the first rank whose sum reaches
  // it: 0.5 lands on rank 0 (sum 1), 1.3 on rank 1 (sum about 1.476).
  for (std::size_t i = 0; i < vocabulary; ++i) cumulative[i] = total += 1.0 / std::pow(static_cast<double>(i + 1), 1.07);
  std::uniform_real_distribution<double> unit(0.0, total);
  std::normal_distribution<float> normal;
  const std::size_t per_document = 10;
  std::vector<Document> documents;
  std::vector<std::vector<ChunkInput>> inputs;
  for (std::size_t first = 0; first < chunks; first += per_document) {
    // `first` is always a multiple of 10, so `first % 25` takes only 0, 10, 20, 5 and 15, giving
    // five distinct years, while `first % 7` reaches all seven sources.
    Document doc{"doc_" + std::to_string(first / per_document), "", {}};
    doc.metadata.emplace("source", std::string("corpus_") + std::to_string(first % 7));
    doc.metadata.emplace("year", std::int64_t(2000 + static_cast<std::int64_t>(first % 25)));
    std::vector<ChunkInput> batch;
    // The last document is shorter when the chunk count is not a multiple of 10.
    for (std::size_t c = first; c < std::min(chunks, first + per_document); ++c) {
      ChunkInput input;
      for (int w = 0; w < 50; ++w) {
        if (w) input.text.push_back(' ');
        const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng));
        // Clamped in case the search runs past the last weight.
        input.text += words[std::min<std::size_t>(it - cumulative.begin(), vocabulary - 1)];
      }
      input.embedding.resize(dimension);
      for (float& x : input.embedding) x = normal(rng);
      input.metadata.emplace("position", std::int64_t(c - first));
      batch.push_back(std::move(input));
    }
    documents.push_back(std::move(doc));
    inputs.push_back(std::move(batch));
  }

  // Taken after all inputs exist, so the growth measured later is the index alone.
  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident_bytes();
  auto index = ExactVectorIndex::try_with_config(dimension, VectorMetric::kCosine, *encoding);
  if (!index) return 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t d = 0; d < documents.size(); ++d) {
    if (!index->upsert_document(documents[d], inputs[d])) return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("add: %zu chunks, d=%zu, %s, %.2f s\n", chunks, dimension, encoding_name.c_str(), seconds);
  print_breakdown("after add", *index, heap_before, resident_before, payload_of(*index));

  // LF_MEMORY_BENCH_KEEP names a directory to save into and keep (for profiling the load alone:
  // `memory_bench --load DIR`); by default a temporary directory is used and removed.
  const char* keep = std::getenv("LF_MEMORY_BENCH_KEEP");
  const std::filesystem::path directory =
      keep != nullptr ? std::filesystem::path(keep)
                      : std::filesystem::temp_directory_path() / ("lf_memory_bench_" + std::to_string(getpid()));
  // Clears anything a previous run left at this path before saving into it.
  std::filesystem::remove_all(directory);
  // The inputs are freed and the heap trimmed before the save, so its extra peak is measured over
  // the index alone.
  documents.clear();
  inputs.clear();
  documents.shrink_to_fit();
  inputs.shrink_to_fit();
  malloc_trim(0);
  reset_peak_resident();
  const std::size_t resident_before_save = resident_bytes();
  const auto t1 = std::chrono::steady_clock::now();
  // The save goes through the real file system; the sampled second save comes after it.
  if (auto saved = save_to_dir_with_options(*index, directory, true); !saved) {
    std::fprintf(stderr, "save failed: %s\n", saved.error().to_string().c_str());
    return 1;
  }
  const double save_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::uintmax_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) on_disk += entry.file_size();
  }
  std::printf("\nsave took %.3f s; extra peak resident during the save %.1f MiB; %.1f MiB written\n", save_seconds,
              (static_cast<double>(peak_resident()) - static_cast<double>(resident_before_save)) / (1 << 20),
              static_cast<double>(on_disk) / (1 << 20));
  print_save_breakdown(*index, directory);
  print_floor(directory);
  std::fflush(stdout);
  // Stdout is flushed first so the parent's lines come before the child's in the shared output.
  // The child is this program run again by argv[0] with `--load`, and its exit status decides this
  // process's status.
  const int status = std::system((std::string(argv[0]) + " --load " + directory.string()).c_str());
  // A directory named by the environment variable is kept for a later `--load` run.
  if (keep == nullptr) std::filesystem::remove_all(directory);
  return status == 0 ? 0 : 1;
}
