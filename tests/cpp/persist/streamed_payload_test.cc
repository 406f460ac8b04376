// The streamed compressed payload: the file it writes is byte for byte the library's one-shot
// level-3 frame of the payload (over sizes around the block and window boundaries, payloads
// far larger than the encoder's lead and the compressor's reach, and the real payloads of a
// saved index), its digest is the file's, and every failure (the encoder's, a short or long
// encoder, the file layer's) comes back as that error without hanging.
#include "core/persist/streamed_payload.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <span>
#include <tuple>
#include <string>
#include <vector>

#include "core/persist/file_ops.h"
#include "core/persist/index_persistence.h"
#include "core/persist/payload_files.h"
#include "fault_injecting_file_system.h"
#include "temp_dir.h"

namespace lanternfolio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TempDirTest;

Bytes one_shot(const Bytes& payload) {
  Bytes frame(ZSTD_compressBound(payload.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 3));
  return frame;
}

// Text-like bytes with repeats at short and long distances (some beyond the window) and
// stretches of noise, so the compressor finds matches of every kind and some blocks are raw.
Bytes mixed_payload(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(size);
  static constexpr std::string_view kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta "};
  while (out.size() < size) {
    switch (rng() % 8) {
      case 0:  // noise
        for (int i = 0; i < 3000 && out.size() < size; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case 1:  // a copy from far back
        if (out.size() > 4096) {
          const std::size_t from = rng() % (out.size() - 4096);
          for (std::size_t i = 0; i < 4096 && out.size() < size; ++i) out.push_back(out[from + i]);
        }
        break;
      default:  // words
        for (int i = 0; i < 200 && out.size() < size; ++i) {
          for (char c : kWords[rng() % 6]) {
            if (out.size() < size) out.push_back(static_cast<std::uint8_t>(c));
          }
        }
    }
  }
  return out;
}

// An encoder that copies `payload` in pieces of `piece` bytes.
PayloadEncoder copying(const Bytes& payload, std::size_t piece) {
  return [&payload, piece](RegionWriter& out) -> Status {
    for (std::size_t at = 0; at < payload.size(); at += piece) {
      out.write_bytes(std::span(payload).subspan(at, std::min(piece, payload.size() - at)));
    }
    return {};
  };
}

class StreamedPayloadTest : public TempDirTest {};

TEST_F(StreamedPayloadTest, FileIsTheOneShotFrame) {
  constexpr std::size_t kBlock = std::size_t{128} << 10;
  std::vector<std::size_t> sizes = {0,          1,          100,           kBlock - 1,   kBlock,
                                    kBlock + 1, 2 * kBlock, 2 * kBlock + 1, 5u << 20,    (40u << 20) + 7};
#if !defined(__SANITIZE_ADDRESS__)
  sizes.push_back((112u << 20) + 3);  // several times the encoder's lead and the window
#endif
  int file = 0;
  for (const std::size_t size : sizes) {
    const Bytes payload = mixed_payload(size, static_cast<unsigned>(size));
    const Bytes expected = one_shot(payload);
    for (const auto mode : {CompressedPayloadStream::Mode::kAuto, CompressedPayloadStream::Mode::kWhole}) {
      // Pieces smaller and larger than the writer's publishing step.
      for (const std::size_t piece : {std::size_t{1000}, std::size_t{3} << 20}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, pieces of " + std::to_string(piece) +
                     (mode == CompressedPayloadStream::Mode::kWhole ? ", whole" : ""));
        const std::filesystem::path path = dir() / ("p" + std::to_string(file++));
        CompressedPayloadStream stream(payload.size(), copying(payload, piece), mode);
        auto stored = stream.write(posix_file_system(), path);
        ASSERT_TRUE(stored) << stored.error().to_string();
        const Bytes written = read_file(posix_file_system(), path).value();
        EXPECT_TRUE(written == expected) << written.size() << " bytes against " << expected.size();
        EXPECT_EQ(stored->uncompressed, size);
        EXPECT_EQ(stored->digest, sha256_hex(written));
        std::filesystem::remove(path);
      }
    }
  }
}

TEST_F(StreamedPayloadTest, SavedPayloadsAreTheOneShotFrames) {
  // Enough chunks for each compressed file to span many blocks and the chunk and keyword
  // payloads several windows.
  auto index = ExactVectorIndex::try_with_config(4, VectorMetric::kCosine, VectorEncoding::kF32);
  ASSERT_TRUE(index.has_value());
  std::mt19937 rng(3);
  for (int d = 0; d < 2000; ++d) {
    Document document{"doc" + std::to_string(d), "", {{"group", MetadataValue(std::int64_t(d % 17))}}};
    std::vector<ChunkInput> chunks;
    for (int c = 0; c < 10; ++c) {
      std::string text;
      for (int w = 0; w < 40; ++w) text += "w" + std::to_string(rng() % (w % 3 == 0 ? 50000 : 300)) + " ";
      chunks.push_back({text, {1.0f, float(c), float(d % 7), 0.5f}, {{"position", MetadataValue(std::int64_t(c))}}});
    }
    ASSERT_TRUE(index->upsert_document(document, chunks).has_value());
  }
  const std::filesystem::path target = dir() / "index";
  ASSERT_TRUE(save_to_dir_with_options(*index, target, true).has_value());
  const PersistedManifest manifest = read_json_file(posix_file_system(), target / "manifest.json").value();
  const std::filesystem::path data = manifest.data_directory(target).value();
  for (const char* name : {"chunks.bin", "records.bin", "bm25.bin"}) {
    SCOPED_TRACE(name);
    const Bytes stored = read_file(posix_file_system(), data / name).value();
    const Bytes payload = decode_payload_bytes(data / name, stored, true, 0).value();
    if (std::string_view(name) != "records.bin") {
      EXPECT_GT(payload.size(), std::size_t{4} << 20);
    }
    EXPECT_TRUE(stored == one_shot(payload));
  }
}

TEST_F(StreamedPayloadTest, FailuresComeBackAsErrors) {
  const Bytes payload = mixed_payload(30u << 20, 9);
  struct Case {
    const char* name;
    std::size_t planned;
    PayloadEncoder encode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"encoder fails midway", payload.size(),
       [&](RegionWriter& out) -> Status {
         out.write_bytes(std::span(payload).first(20u << 20));
         return fail_format("metadata field count does not fit in u32");
       },
       "metadata field count does not fit in u32"},
      {"encoder writes less than planned", payload.size(),
       [&](RegionWriter& out) -> Status {
         out.write_bytes(std::span(payload).first(payload.size() - 1));
         return {};
       },
       "payload encoder wrote 31457279 bytes where 31457280 were planned"},
      {"encoder writes more than planned", payload.size() - 1, copying(payload, 4096),
       "payload encoder wrote more than the 31457279 bytes planned"},
  };
  for (const auto mode : {CompressedPayloadStream::Mode::kAuto, CompressedPayloadStream::Mode::kWhole}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::filesystem::path path = dir() / "p";
      CompressedPayloadStream stream(c.planned, c.encode, mode);
      auto stored = stream.write(posix_file_system(), path);
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().arg(0), c.message);
      std::filesystem::remove(path);
    }
  }

  // A write the file layer refuses ends the stream with the file layer's error, whatever the
  // encoder is doing then; an open refused, before anything is written.
  for (const auto& [op, nth, expected] :
       {std::tuple{FileOperation::kWrite, 3, "persistence write failed for '"},
        std::tuple{FileOperation::kOpen, 1, "persistence open for writing failed for '"},
        std::tuple{FileOperation::kFsync, 1, "persistence sync failed for '"}}) {
    FaultInjectingFileSystem faulty;
    faulty.fail_nth(op, static_cast<std::uint64_t>(nth), ENOSPC);
    CompressedPayloadStream stream(payload.size(), copying(payload, 1000));
    auto stored = stream.write(faulty, dir() / "q");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().to_string().rfind(expected + (dir() / "q").string() + "': No space left on device", 0),
              0u)
        << stored.error().to_string();
    std::filesystem::remove(dir() / "q");
  }
}

TEST_F(StreamedPayloadTest, AStreamNeverWrittenStopsItsEncoder) {
  const Bytes payload = mixed_payload(40u << 20, 5);
  // The encoder blocks once it is its lead ahead; the destructor must release and join it.
  CompressedPayloadStream stream(payload.size(), copying(payload, 1000));
}

}  // namespace
}  // namespace lanternfolio
