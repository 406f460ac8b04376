// A compressed payload file written while its encoder produces it. The encoder runs on a worker
// thread into a reserved region of the payload's exact size (an anonymous mapping whose pages
// become resident only as they are written); the thread that calls write() feeds the growing
// region to one Zstandard stream at level 3 with a stable input buffer, hashes and writes the
// frame as it comes out, and hands back the region's pages the compressor can no longer
// reference. The encoder is held back while it is too far ahead of the compressor, so the
// resident part of the region stays at a few megabytes whatever the payload's size.
//
// The frame is byte for byte compress_to_frame's (the same parameters for the pledged size, the
// same blocks over the same contiguous input); with a library whose streamed blocks could differ
// from its one-shot ones the whole payload is produced first and compressed in one call.
// Every FileSystem call is made by the thread that calls write(), in the order of
// write_new_file; errors are values, the encoder's own when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "core/base/byte_io.h"
#include "core/base/error.h"
#include "core/persist/file_system.h"

namespace lanternfolio {

// What was stored: the payload's length and the SHA-256 (hex) of the file's bytes.
struct StoredPayload {
  std::uint64_t uncompressed = 0;
  std::string digest;
};

// Writes the whole payload into the writer, whose region holds exactly the planned size.
using PayloadEncoder = std::function<Status(RegionWriter&)>;

class CompressedPayloadStream {
 public:
  // kAuto streams when the library's streamed frame is known to equal its one-shot frame;
  // kWhole produces the whole payload first, then compresses it in one call.
  enum class Mode { kAuto, kWhole };

  // Reserves the region and starts `encode` on a worker thread (or, when no thread can be
  // started, leaves it to write()). `size` must be the payload's exact length.
  CompressedPayloadStream(std::size_t size, PayloadEncoder encode, Mode mode = Mode::kAuto);
  // Stops the encoder if it is still running and waits for it.
  ~CompressedPayloadStream();
  CompressedPayloadStream(const CompressedPayloadStream&) = delete;
  CompressedPayloadStream& operator=(const CompressedPayloadStream&) = delete;

  // Creates `path` (never opening anything already there), writes the frame and fsyncs it.
  // Failures: the file layer's ("open for writing", "write", "sync"), "could not zstd-compress
  // '{path}': {text}", or the encoder's error. Call once.
  Result<StoredPayload> write(FileSystem& fs, const std::filesystem::path& path);

 private:
  class Handoff;

  void run_encoder();
  void stop();

  std::size_t size_;
  PayloadEncoder encode_;
  bool streamed_;
  std::uint8_t* region_ = nullptr;
  std::size_t mapped_ = 0;
  int map_error_ = 0;
  std::unique_ptr<Handoff> handoff_;
  std::thread worker_;
};

}  // namespace lanternfolio
