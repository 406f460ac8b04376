#include "core/persist/payload_files.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <memory>
#include <random>

#include "core/persist/chunk_file.h"
#include "core/persist/file_ops.h"
#include "temp_dir.h"

namespace lanternfolio {
namespace {

using testing::bytes_of;
using Bytes = std::vector<std::uint8_t>;

Bytes sample_payload(std::size_t size) {
  Bytes out(size);
  std::mt19937 rng(42);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i % 7 == 0 ? rng() : 'a' + i % 13);
  return out;
}

class PayloadFilesTest : public testing::TempDirTest {};

TEST_F(PayloadFilesTest, CompressWritesOneLevelThreeFrameAndReadsBack) {
  const Bytes payload = sample_payload(300000);
  auto stored = compress_payload(dir() / "chunks.bin", payload, true);
  ASSERT_TRUE(stored);
  EXPECT_LT(stored->size(), payload.size());
  // Exactly one frame, carrying its content size.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(stored->data(), stored->size()), stored->size());
  EXPECT_EQ(ZSTD_getFrameContentSize(stored->data(), stored->size()), payload.size());
  // Same bytes as the library's one-shot level-3 compression.
  Bytes reference(ZSTD_compressBound(payload.size()));
  reference.resize(ZSTD_compress(reference.data(), reference.size(), payload.data(), payload.size(), 3));
  EXPECT_EQ(*stored, reference);

  ASSERT_TRUE(write_file(posix_file_system(), dir() / "chunks.bin", *stored));
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{payload.size()}}) {
    auto read = read_payload_file(posix_file_system(), dir() / "chunks.bin", true, expected);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, payload);
  }
}

TEST_F(PayloadFilesTest, UncompressedIsACopy) {
  const Bytes payload = bytes_of("plain");
  auto stored = compress_payload("x", payload, false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, payload);
  auto decoded = decode_payload_bytes("x", *stored, false, 0);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, payload);
  auto wrong = decode_payload_bytes("x", *stored, false, 6);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().arg(0), "manifest uncompressed file size 6 does not match 'x' size 5");
}

TEST_F(PayloadFilesTest, ConcatenatedFramesDecompressAsOnePayload) {
  const Bytes first = sample_payload(200000);
  const Bytes second = bytes_of("second frame");
  auto a = compress_payload("p", first, true);
  auto b = compress_payload("p", second, true);
  auto empty = compress_payload("p", {}, true);
  ASSERT_TRUE(a && b && empty);
  Bytes stored = *a;
  stored.insert(stored.end(), empty->begin(), empty->end());
  stored.insert(stored.end(), b->begin(), b->end());
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  auto decoded = decode_payload_bytes("p", stored, true, expected.size());
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, expected);
}

TEST_F(PayloadFilesTest, ExpectedSizeIsCheckedAgainstTheDecompressedLength) {
  const Bytes payload = sample_payload(100000);
  auto stored = compress_payload("p", payload, true);
  ASSERT_TRUE(stored);
  // Too small, too large and absurdly large promises all report the real length.
  for (std::uint64_t expected : {std::uint64_t{1}, std::uint64_t{99999}, std::uint64_t{100001},
                                 std::uint64_t{1} << 62}) {
    auto decoded = decode_payload_bytes("dir/chunks.bin", *stored, true, expected);
    ASSERT_FALSE(decoded) << expected;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kInvalidIndexFormat);
    EXPECT_EQ(decoded.error().arg(0), "manifest uncompressed file size " + std::to_string(expected) +
                                          " does not match 'dir/chunks.bin' size 100000");
  }
}

// A frame whose header does not state its content size: only decoding tells the length, so
// the announced size is checked, and the magic seen, as the output arrives.
TEST_F(PayloadFilesTest, FramesWithoutAContentSizeAreCheckedAsTheyDecode) {
  const Bytes payload = sample_payload(300000);
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0)), 0u);
  Bytes frame(ZSTD_compressBound(payload.size()));
  frame.resize(ZSTD_compress2(ctx.get(), frame.data(), frame.size(), payload.data(), payload.size()));
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  EXPECT_EQ(decode_payload_bytes("p", frame, true, payload.size()).value(), payload);
  for (std::uint64_t expected : {std::uint64_t{1}, std::uint64_t{payload.size() - 1}, std::uint64_t{payload.size() + 1}}) {
    auto decoded = decode_payload_bytes("p", frame, true, expected);
    ASSERT_FALSE(decoded) << expected;
    EXPECT_EQ(decoded.error().arg(0),
              "manifest uncompressed file size " + std::to_string(expected) + " does not match 'p' size 300000");
  }
  // Another magic is refused before the length is, whatever length is announced.
  const Bytes other = bytes_of("XYZW");
  const PayloadMagic magic{other, "not this payload"};
  for (std::uint64_t expected : {std::uint64_t{payload.size()}, std::uint64_t{payload.size() + 1}}) {
    auto decoded = decode_payload_bytes("p", frame, true, expected, &magic);
    ASSERT_FALSE(decoded) << expected;
    EXPECT_EQ(decoded.error().arg(0), "not this payload") << expected;
  }
  const PayloadMagic own{std::span(payload).first(4), "not this payload"};
  EXPECT_EQ(decode_payload(std::filesystem::path("p"), frame, true, payload.size(), &own).value().size(),
            payload.size());
}

// A frame whose window is beyond what the streaming decoder takes is refused, whether or not
// the manifest announces its size (a decode in one pass would not need the window).
TEST_F(PayloadFilesTest, FramesWithAnOversizedWindowAreRefusedEitherWay) {
  // Window descriptor 0xab: 2^31 + 3 x 2^28 bytes; one raw block "hello ", then a checksum.
  const Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0xab, 0x6d, 0x00, 0x00, 0x30, 0x68, 0x65, 0x6c,
                       0x6c, 0x6f, 0x20, 0x01, 0x00, 0xa7, 0xe4, 0x2f, 0x45, 0x1f, 0xd2, 0xfe, 0x4e};
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{1200}}) {
    auto decoded = decode_payload_bytes("p", frame, true, expected);
    ASSERT_FALSE(decoded) << expected;
    EXPECT_TRUE(decoded.error().arg(0).starts_with("could not zstd-decompress 'p': ")) << decoded.error().arg(0);
  }
}

TEST_F(PayloadFilesTest, DamagedStreamsFailToDecompress) {
  const Bytes payload = sample_payload(50000);
  auto stored = compress_payload("p", payload, true);
  ASSERT_TRUE(stored);
  Bytes truncated(stored->begin(), stored->end() - 1);
  Bytes cut_header(stored->begin(), stored->begin() + 3);
  Bytes trailing_garbage = *stored;
  trailing_garbage.push_back(0x42);
  const Bytes cases[] = {bytes_of("this is not a zstd stream"), truncated, cut_header, trailing_garbage};
  for (const Bytes& bytes : cases) {
    for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{payload.size()}}) {
      auto decoded = decode_payload_bytes("idx/chunks.bin", bytes, true, expected);
      ASSERT_FALSE(decoded) << bytes.size();
      EXPECT_EQ(decoded.error().kind(), ErrorKind::kInvalidIndexFormat);
      EXPECT_TRUE(decoded.error().arg(0).starts_with("could not zstd-decompress 'idx/chunks.bin': "))
          << decoded.error().arg(0);
    }
  }
}

TEST_F(PayloadFilesTest, FrameHeaderClaimingHugeContentIsNotTrusted) {
  // A frame header claiming 2^40 bytes in front of a tiny raw block: decompression must fail
  // (or produce what is there) without reserving the claimed size.
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD};  // magic
  frame.push_back(0xE0);                   // FCS field 8 bytes, single segment
  for (int i = 0; i < 8; ++i) frame.push_back(i == 5 ? 0x01 : 0x00);
  frame.insert(frame.end(), {0x19, 0x00, 0x00, 'a', 'b', 'c'});  // last raw block of 3 bytes
  // Also when a manifest states the same size: two sources agreeing do not make a 20-byte
  // file worth a terabyte.
  for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
    auto decoded = decode_payload_bytes("p", frame, true, expected);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().arg(0).starts_with("could not zstd-decompress 'p': ")) << decoded.error().arg(0);
  }
}

TEST_F(PayloadFilesTest, AgreedSizeIsTakenAtOnce) {
  // Payloads that compress far better than the first guess (four times the stored size): when
  // the manifest and the frame agree, the output buffer is the payload's exact size, taken at
  // once (1 MiB) or, beyond what so small a file may reserve (70 MiB from a few kilobytes),
  // grown to it but never past it.
  for (const std::size_t size : {(std::size_t{1} << 20) + 12345, (std::size_t{70} << 20) + 5}) {
    const Bytes payload(size, 'x');
    auto stored = compress_payload("p", payload, true);
    ASSERT_TRUE(stored);
    auto decoded = decode_payload_bytes("p", *stored, true, payload.size());
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_TRUE(*decoded == payload);
    EXPECT_EQ(decoded->capacity(), payload.size()) << size;
  }
}

TEST_F(PayloadFilesTest, MissingFileIsAReadFailure) {
  auto read = read_payload_file(posix_file_system(), dir() / "nope.bin", true, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kPersistence);
  EXPECT_EQ(read.error().arg(0), "read");
  EXPECT_EQ(read.error().arg(1), (dir() / "nope.bin").string());
}

TEST_F(PayloadFilesTest, EmptyChunkTableSurvivesCompression) {
  auto payload = encode_chunks({});
  ASSERT_TRUE(payload);
  auto stored = compress_payload("c", *payload, true);
  ASSERT_TRUE(stored);
  auto back = decode_payload_bytes("c", *stored, true, 20);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *payload);
}

TEST(Tombstones, BytesFollowTheChunkTable) {
  std::vector<StoredChunk> chunks(3);
  chunks[1].tombstoned = true;
  EXPECT_EQ(encode_tombstones(chunks), (Bytes{0, 1, 0}));
  EXPECT_TRUE(check_tombstones("t", Bytes{0, 1, 0}, chunks));

  struct Case {
    Bytes bytes;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {{0, 1}, ErrorKind::kInvalidIndexFormat, "tombstone count 2 does not match chunk count 3"},
      {{0, 1, 0, 0}, ErrorKind::kInvalidIndexFormat, "tombstone count 4 does not match chunk count 3"},
      {{0, 2, 0}, ErrorKind::kCorruptIndex, "invalid tombstone byte 2 at offset 1; expected 0 or 1"},
      {{1, 1, 7}, ErrorKind::kCorruptIndex, "chunk 0 tombstone does not match chunk record"},
      {{0, 0, 0}, ErrorKind::kCorruptIndex, "chunk 1 tombstone does not match chunk record"},
  };
  for (const Case& c : cases) {
    auto status = check_tombstones("snap/tombstones.bin", c.bytes, chunks);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), c.kind);
    if (c.kind == ErrorKind::kCorruptIndex) {
      EXPECT_EQ(status.error().arg(0), "snap/tombstones.bin");
      EXPECT_EQ(status.error().arg(1), c.message);
    } else {
      EXPECT_EQ(status.error().arg(0), c.message);
    }
  }
}

TEST(VectorFile, LengthCheck) {
  EXPECT_TRUE(check_vector_file_length(12, 12));
  auto status = check_vector_file_length(12, 11);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().arg(0), "manifest vector bytes 12 do not match vectors file bytes 11");
}

}  // namespace
}  // namespace lanternfolio
