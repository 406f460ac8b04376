#include "core/persist/streamed_payload.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/base/str_cat.h"
#include "core/persist/file_ops.h"
#include "core/persist/payload_files.h"

namespace lanternfolio {
namespace {

constexpr int kCompressionLevel = 3;
// How far behind the input given to the compressor it may still read: a block not yet
// compressed (at most 128 KiB) plus its window (at most 2 MiB at level 3), with as much again
// to spare. Pages older than this are handed back.
constexpr std::size_t kCompressorReach = std::size_t{4} << 20;
// How far the encoder may run ahead of the input given to the compressor.
constexpr std::size_t kEncoderLead = std::size_t{8} << 20;
// The frame is written in pieces of this size.
constexpr std::size_t kOutputBlock = std::size_t{1} << 20;
// From this version on the library may split a full block by its content; a stream over a
// growing input then cuts blocks where a one-shot call would not.
constexpr unsigned kFirstVersionWithBlockSplitting = 10507;

struct CompressContextDeleter {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

auto compress_error(const std::filesystem::path& path, std::string_view detail) {
  return fail_format(cat("could not zstd-compress '", display_path(path), "': ", detail));
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Used as the region of an empty payload, which maps nothing.
std::uint8_t empty_region[1];

}  // namespace

// What the encoder and the compressor share: how much of the region is final, how much the
// compressor has been given, and how the encoder ended.
class CompressedPayloadStream::Handoff final : public RegionProgress {
 public:
  explicit Handoff(std::size_t lead) : lead_(lead) {}

  bool published(std::size_t size) override {
    std::unique_lock lock(mutex_);
    published_ = size;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopped_ || size - std::min(size, consumed_) <= lead_; });
    return !stopped_;
  }
  void finished(Status status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  void consumed(std::size_t size) {
    std::lock_guard lock(mutex_);
    consumed_ = size;
    changed_.notify_all();
  }
  // Waits until more than `seen` bytes are final or the encoder has ended; returns how many
  // are final.
  std::size_t wait_beyond(std::size_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return published_ > seen || status_.has_value(); });
    return published_;
  }
  // Waits for the encoder's end and returns its status.
  Status wait_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return status_.has_value(); });
    return *status_;
  }
  void unlimit_lead() {
    std::lock_guard lock(mutex_);
    lead_ = std::numeric_limits<std::size_t>::max();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t lead_;
  std::size_t published_ = 0;
  std::size_t consumed_ = 0;
  bool stopped_ = false;
  std::optional<Status> status_;
};

CompressedPayloadStream::CompressedPayloadStream(std::size_t size, PayloadEncoder encode, Mode mode)
    : size_(size),
      encode_(std::move(encode)),
      streamed_(mode == Mode::kAuto && ZSTD_versionNumber() < kFirstVersionWithBlockSplitting),
      handoff_(std::make_unique<Handoff>(streamed_ ? kEncoderLead : std::numeric_limits<std::size_t>::max())) {
  if (size_ == 0) {
    region_ = empty_region;
  } else {
    void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
      map_error_ = errno;
      return;
    }
    region_ = static_cast<std::uint8_t*>(mapped);
    mapped_ = size_;
  }
  try {
    worker_ = std::thread([this] { run_encoder(); });
  } catch (const std::system_error&) {
    // No thread: write() runs the encoder itself, whole, before compressing.
    handoff_->unlimit_lead();
  }
}

CompressedPayloadStream::~CompressedPayloadStream() {
  stop();
  if (mapped_ != 0) munmap(region_, mapped_);
}

void CompressedPayloadStream::stop() {
  if (!worker_.joinable()) return;
  handoff_->stop();
  worker_.join();
}

void CompressedPayloadStream::run_encoder() {
  RegionWriter writer(std::span<std::uint8_t>(region_, size_), handoff_.get());
  Status status = encode_(writer);
  if (status) {
    writer.finish();
    // Running short of or past the planned size is a fault of the size computation; a writer
    // stopped by the reader ends here too, and its status is then never looked at.
    if (!writer.ok()) {
      status = fail_format(cat("payload encoder wrote more than the ", size_, " bytes planned"));
    } else if (writer.size() != size_) {
      status = fail_format(cat("payload encoder wrote ", writer.size(), " bytes where ", size_, " were planned"));
    }
  }
  handoff_->finished(std::move(status));
}

Result<StoredPayload> CompressedPayloadStream::write(FileSystem& fs, const std::filesystem::path& path) {
  if (map_error_ != 0) return fail(persistence_error("write", path, map_error_));
  LF_ASSIGN_OR_RETURN(NewFileWriter file, NewFileWriter::create(fs, path));
  if (!worker_.joinable()) run_encoder();
  Sha256Hasher hash;
  auto emit = [&](std::span<const std::uint8_t> bytes) -> Status {
    if (bytes.empty()) return {};
    LF_TRY(file.append(bytes));
    hash.update(bytes);
    return {};
  };
  // On every early return the encoder is stopped before the region goes away.
  struct StopOnExit {
    CompressedPayloadStream* stream;
    ~StopOnExit() { stream->stop(); }
  } stop_on_exit{this};

  if (!streamed_) {
    LF_TRY(handoff_->wait_finished());
    LF_ASSIGN_OR_RETURN(const CompressedPayload frame, compress_to_frame(path, {region_, size_}));
    LF_TRY(emit(frame.bytes()));
  } else {
    std::unique_ptr<ZSTD_CCtx, CompressContextDeleter> ctx(ZSTD_createCCtx());
    if (!ctx) return compress_error(path, "could not allocate a compression context");
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, kCompressionLevel},
                                          std::pair{ZSTD_c_stableInBuffer, 1}}) {
      const std::size_t set = ZSTD_CCtx_setParameter(ctx.get(), parameter, value);
      if (ZSTD_isError(set)) return compress_error(path, ZSTD_getErrorName(set));
    }
    const std::size_t pledged = ZSTD_CCtx_setPledgedSrcSize(ctx.get(), size_);
    if (ZSTD_isError(pledged)) return compress_error(path, ZSTD_getErrorName(pledged));

    std::vector<std::uint8_t> out_block(kOutputBlock);
    ZSTD_outBuffer output{out_block.data(), out_block.size(), 0};
    ZSTD_inBuffer input{region_, 0, 0};
    std::size_t released = 0;
    for (;;) {
      const std::size_t ready = handoff_->wait_beyond(input.size);
      if (ready == input.size && ready < size_) {
        // The encoder ended without finishing the payload: it failed.
        LF_TRY(handoff_->wait_finished());
        return compress_error(path, "the payload ended early");
      }
      input.size = ready;
      const ZSTD_EndDirective directive = ready == size_ ? ZSTD_e_end : ZSTD_e_continue;
      for (;;) {
        const std::size_t left = ZSTD_compressStream2(ctx.get(), &output, &input, directive);
        if (ZSTD_isError(left)) return compress_error(path, ZSTD_getErrorName(left));
        if (output.pos == output.size || (directive == ZSTD_e_end && left == 0)) {
          LF_TRY(emit({out_block.data(), output.pos}));
          output.pos = 0;
        }
        if (directive == ZSTD_e_end ? left == 0 : input.pos == input.size) break;
      }
      if (directive == ZSTD_e_end) break;
      // Pages wholly before the compressor's reach are never read again.
      const std::size_t reach_start = ready > kCompressorReach ? ready - kCompressorReach : 0;
      const std::size_t release_end = reach_start / page_size() * page_size();
      if (release_end > released) {
        (void)madvise(region_ + released, release_end - released, MADV_DONTNEED);
        released = release_end;
      }
      handoff_->consumed(ready);
    }
    LF_TRY(handoff_->wait_finished());
  }
  LF_TRY(file.sync());
  std::string digest = hash.finish();
  return StoredPayload{size_, std::move(digest)};
}

}  // namespace lanternfolio
