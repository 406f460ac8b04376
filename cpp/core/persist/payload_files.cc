#include "core/persist/payload_files.h"

#include <sys/mman.h>
// ZSTD_getFrameHeader, to see a frame's window before decoding it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "core/base/str_cat.h"
#include "core/persist/file_ops.h"

namespace lanternfolio {
namespace {

constexpr int kCompressionLevel = 3;
// First output allocation when nothing trustworthy says more: the stored size times this
// factor, and never less than one output block.
constexpr std::size_t kInitialExpansion = 4;
// Largest first allocation taken on the word of a manifest or a frame header; beyond it the
// buffer only grows as output actually arrives.
constexpr std::size_t kMaxUntrustedReservation = std::size_t{64} << 20;
// When the manifest and every frame header state the same size, the first allocation may go
// beyond kMaxUntrustedReservation up to this many times the stored size: far above what the
// payloads compress by, yet a small file can still not reserve much.
constexpr std::size_t kMaxAgreedExpansion = 256;

struct DecompressContextDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

auto decompress_error(const std::filesystem::path& path, std::string_view detail) {
  return fail_format(cat("could not zstd-decompress '", display_path(path), "': ", detail));
}

// The sum of the content sizes the frames' headers state, or nothing when a frame does not
// state one or the headers cannot be walked (the decoder then reports what is wrong).
std::optional<std::uint64_t> declared_content_size(std::span<const std::uint8_t> stored) {
  std::uint64_t total = 0;
  std::size_t offset = 0;
  while (offset < stored.size()) {
    const void* frame = stored.data() + offset;
    const std::size_t left = stored.size() - offset;
    const unsigned long long content = ZSTD_getFrameContentSize(frame, left);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(frame_size) || frame_size == 0) return std::nullopt;
    if (content > ~std::uint64_t{0} - total) return std::nullopt;
    total += content;
    offset += frame_size;
  }
  return total;
}

auto uncompressed_size_mismatch(const std::filesystem::path& path, std::uint64_t expected, std::uint64_t actual) {
  return fail_format(cat("manifest uncompressed file size ", expected, " does not match '", display_path(path),
                         "' size ", actual));
}

}  // namespace

// Anonymous memory for one payload of an announced size, mapped without reserving swap: only
// the pages the decoder writes are ever committed. Payloads are tens of megabytes, so huge
// pages are asked for, which takes one page fault per 2 MiB instead of per 4 KiB.
class PayloadMapping {
 public:
  static bool map(PayloadBytes& out, std::size_t length) {
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
#if defined(MADV_HUGEPAGE)
    (void)::madvise(base, length, MADV_HUGEPAGE);
#endif
    out = PayloadBytes();
    out.mapped_ = static_cast<std::uint8_t*>(base);
    out.mapped_length_ = length;
    return true;
  }
  static std::uint8_t* data(PayloadBytes& bytes) { return bytes.mapped_; }
  static void set_size(PayloadBytes& bytes, std::size_t size) { bytes.mapped_size_ = size; }
};

PayloadBytes::PayloadBytes(PayloadBytes&& other) noexcept
    : vector_(std::move(other.vector_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_length_(std::exchange(other.mapped_length_, 0)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

PayloadBytes& PayloadBytes::operator=(PayloadBytes&& other) noexcept {
  if (this != &other) {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_length_);
    vector_ = std::move(other.vector_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mapped_length_ = std::exchange(other.mapped_length_, 0);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
  }
  return *this;
}

PayloadBytes::~PayloadBytes() {
  if (mapped_ != nullptr) ::munmap(mapped_, mapped_length_);
}

std::span<const std::uint8_t> PayloadBytes::bytes() const {
  if (mapped_ != nullptr) return {mapped_, mapped_size_};
  return vector_;
}

std::vector<std::uint8_t> PayloadBytes::to_vector() && {
  if (mapped_ == nullptr) return std::move(vector_);
  return std::vector<std::uint8_t>(mapped_, mapped_ + mapped_size_);
}

namespace {

// Whether the streaming decoder accepts every frame's window. It refuses a window larger than
// its default limit, which a decode in one pass would not need; such data (no save writes it)
// goes to the streaming decoder, so it is refused as it always was.
bool windows_within_streaming_limit(std::span<const std::uint8_t> stored) {
  std::size_t offset = 0;
  while (offset < stored.size()) {
    const std::uint8_t* frame = stored.data() + offset;
    const std::size_t left = stored.size() - offset;
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, left) != 0) return false;
    if (header.frameType == ZSTD_frame && header.windowSize > (std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT)) {
      return false;
    }
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(frame_size) || frame_size == 0) return false;
    offset += frame_size;
  }
  return true;
}

// The whole input decoded in one pass straight into memory of the announced size: no output
// blocks, no copy out of the decoder's window, nothing cleared first. Nothing when that cannot
// be had or the data does not decode to exactly `expected` bytes; the streaming decoder then
// runs and reports what is wrong, so every error stays its error.
std::optional<PayloadBytes> decompress_in_one_pass(std::span<const std::uint8_t> stored, std::uint64_t expected) {
  if (expected == 0 || expected > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  if (!windows_within_streaming_limit(stored)) return std::nullopt;
  const auto length = static_cast<std::size_t>(expected);
  PayloadBytes out;
  if (!PayloadMapping::map(out, length)) return std::nullopt;
  std::unique_ptr<ZSTD_DCtx, DecompressContextDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return std::nullopt;
  const std::size_t written =
      ZSTD_decompressDCtx(ctx.get(), PayloadMapping::data(out), length, stored.data(), stored.size());
  if (ZSTD_isError(written) || written != length) return std::nullopt;
  PayloadMapping::set_size(out, written);
  return out;
}

Result<PayloadBytes> decompress_all(const std::filesystem::path& path, std::span<const std::uint8_t> stored,
                                    std::uint64_t expected, const PayloadMagic* magic) {
  // When every frame states its content size, a disagreement with the manifest is known
  // before anything is decompressed (the decoder enforces the frames' own sizes).
  bool sizes_agree = false;
  if (expected != 0) {
    const auto declared = declared_content_size(stored);
    if (declared && *declared != expected) return uncompressed_size_mismatch(path, expected, *declared);
    sizes_agree = declared.has_value();
  }
  if (auto whole = decompress_in_one_pass(stored, expected)) {
    // Exactly the announced size came out; the magic is the only check left.
    if (magic != nullptr && whole->size() >= magic->bytes.size() &&
        !std::equal(magic->bytes.begin(), magic->bytes.end(), whole->bytes().begin())) {
      return fail_format(magic->mismatch);
    }
    return std::move(*whole);
  }
  std::unique_ptr<ZSTD_DCtx, DecompressContextDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return decompress_error(path, "could not allocate a decompression context");
  const std::size_t block = ZSTD_DStreamOutSize();

  // The first allocation: what the manifest promises, bounded by what the data could plausibly
  // hold; growth beyond it follows the output actually produced.
  std::uint64_t hint = expected;
  if (hint == 0) {
    const unsigned long long content = ZSTD_getFrameContentSize(stored.data(), stored.size());
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR) hint = content;
  }
  const std::size_t plausible =
      std::min(kMaxUntrustedReservation, std::max(block, stored.size() * kInitialExpansion));
  // When the manifest and every frame header state the same size, it is taken at once (within
  // the limits above): growing a buffer of tens or hundreds of megabytes by doubling would hold
  // the old and the new one together.
  std::uint64_t agreed_limit = kMaxUntrustedReservation;
  if (stored.size() <= ~std::uint64_t{0} / kMaxAgreedExpansion) {
    agreed_limit = std::max<std::uint64_t>(agreed_limit, std::uint64_t{stored.size()} * kMaxAgreedExpansion);
  }
  const std::size_t first = static_cast<std::size_t>(
      sizes_agree ? std::min<std::uint64_t>(expected, agreed_limit)
                  : std::min<std::uint64_t>(hint == 0 ? plausible : hint, plausible));

  std::vector<std::uint8_t> out;
  out.reserve(first);
  // Output beyond a non-zero `expected` goes to a scratch block and is only counted.
  std::vector<std::uint8_t> scratch;
  std::uint64_t discarded = 0;

  bool magic_checked = false;
  ZSTD_inBuffer input{stored.data(), stored.size(), 0};
  // Non-zero while a frame is unfinished or the decoder still holds output to flush.
  std::size_t pending = 0;
  for (;;) {
    const bool input_left = input.pos < input.size;
    if (!input_left && pending == 0) break;
    const std::size_t length = out.size();
    const bool keep = expected == 0 || length < expected;
    std::uint8_t* target;
    std::size_t room;
    if (keep) {
      std::size_t want = block;
      if (expected != 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, expected - length));
      if (out.capacity() - length < want) {
        std::size_t grown = std::max(out.capacity() * 2, length + want);
        // Never beyond what may be kept (length + want <= expected here).
        if (expected != 0) grown = static_cast<std::size_t>(std::min<std::uint64_t>(grown, expected));
        out.reserve(grown);
      }
      out.resize(length + want);
      target = out.data() + length;
      room = want;
    } else {
      if (scratch.empty()) scratch.resize(block);
      target = scratch.data();
      room = scratch.size();
    }
    ZSTD_outBuffer output{target, room, 0};
    pending = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (keep) {
      out.resize(length + output.pos);
    } else {
      discarded += output.pos;
    }
    if (ZSTD_isError(pending)) return decompress_error(path, ZSTD_getErrorName(pending));
    // No input left and nothing produced: the data ends inside a frame.
    if (!input_left && output.pos == 0) return decompress_error(path, "data ends inside a frame");
    // The payload's magic is checked as soon as it has been decoded: a frame that expands to
    // gigabytes of something else is refused after its first block, not after all of it.
    if (magic != nullptr && !magic_checked && out.size() >= magic->bytes.size()) {
      magic_checked = true;
      if (!std::equal(magic->bytes.begin(), magic->bytes.end(), out.begin())) return fail_format(magic->mismatch);
    }
  }
  if (expected != 0) {
    const std::uint64_t actual = out.size() + discarded;
    if (actual != expected) return uncompressed_size_mismatch(path, expected, actual);
  }
  return PayloadBytes(std::move(out));
}

}  // namespace

Result<CompressedPayload> compress_to_frame(const std::filesystem::path& path, std::span<const std::uint8_t> payload) {
  const std::size_t bound = ZSTD_compressBound(payload.size());
  if (ZSTD_isError(bound)) {
    return fail_format(cat("could not zstd-compress '", display_path(path), "': ", ZSTD_getErrorName(bound)));
  }
  CompressedPayload out;
  // Default-initialised: the pages past the frame are never written, so never resident.
  out.data_.reset(new std::uint8_t[bound == 0 ? 1 : bound]);
  const std::size_t written = ZSTD_compress(out.data_.get(), bound, payload.data(), payload.size(), kCompressionLevel);
  if (ZSTD_isError(written)) {
    return fail_format(cat("could not zstd-compress '", display_path(path), "': ", ZSTD_getErrorName(written)));
  }
  out.size_ = written;
  return out;
}

Result<std::vector<std::uint8_t>> compress_payload(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> payload, bool compress) {
  if (!compress) return std::vector<std::uint8_t>(payload.begin(), payload.end());
  LF_ASSIGN_OR_RETURN(const CompressedPayload frame, compress_to_frame(path, payload));
  return std::vector<std::uint8_t>(frame.bytes().begin(), frame.bytes().end());
}

Result<PayloadBytes> decode_payload(const std::filesystem::path& path, std::vector<std::uint8_t> stored,
                                    bool compressed, std::uint64_t expected, const PayloadMagic* magic) {
  if (!compressed) {
    if (expected != 0 && stored.size() != expected) {
      return fail_format(cat("manifest uncompressed file size ", expected, " does not match '", display_path(path),
                             "' size ", stored.size()));
    }
    return PayloadBytes(std::move(stored));
  }
  try {
    return decompress_all(path, stored, expected, magic);
  } catch (const std::bad_alloc&) {
    return fail(LanternFolioError::persistence(
        "read", display_path(path), "not enough memory to decompress this file; free memory and load again"));
  }
}

Result<std::vector<std::uint8_t>> decode_payload_bytes(const std::filesystem::path& path,
                                                       std::vector<std::uint8_t> stored, bool compressed,
                                                       std::uint64_t expected, const PayloadMagic* magic) {
  LF_ASSIGN_OR_RETURN(PayloadBytes payload, decode_payload(path, std::move(stored), compressed, expected, magic));
  return std::move(payload).to_vector();
}

Result<std::vector<std::uint8_t>> read_payload_file(FileSystem& fs, const std::filesystem::path& path,
                                                    bool compressed, std::uint64_t expected) {
  LF_ASSIGN_OR_RETURN(std::vector<std::uint8_t> stored, read_file(fs, path));
  return decode_payload_bytes(path, std::move(stored), compressed, expected);
}

std::vector<std::uint8_t> encode_tombstones(std::span<const StoredChunk> chunks) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(chunks.size());
  for (const StoredChunk& chunk : chunks) bytes.push_back(chunk.tombstoned ? 1 : 0);
  return bytes;
}

Status check_tombstones(const std::filesystem::path& path, std::span<const std::uint8_t> tombstones,
                        std::span<const StoredChunk> chunks) {
  if (tombstones.size() != chunks.size()) {
    return fail_format(cat("tombstone count ", tombstones.size(), " does not match chunk count ", chunks.size()));
  }
  for (std::size_t i = 0; i < tombstones.size(); ++i) {
    const std::uint8_t byte = tombstones[i];
    if (byte > 1) {
      return fail(LanternFolioError::corrupt_index(
          display_path(path), cat("invalid tombstone byte ", byte, " at offset ", i, "; expected 0 or 1")));
    }
    if ((byte == 1) != chunks[i].tombstoned) {
      return fail(LanternFolioError::corrupt_index(display_path(path),
                                                   cat("chunk ", i, " tombstone does not match chunk record")));
    }
  }
  return {};
}

Status check_vector_file_length(std::uint64_t manifest_vector_bytes, std::uint64_t file_bytes) {
  if (manifest_vector_bytes != file_bytes) {
    return fail_format(
        cat("manifest vector bytes ", manifest_vector_bytes, " do not match vectors file bytes ", file_bytes));
  }
  return {};
}

}  // namespace lanternfolio

