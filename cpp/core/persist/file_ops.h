// The file layer of saving and loading: durable whole-file writes, directory flushes,
// whole-file reads, sizes, SHA-256 digests, directory creation and publication by rename.
// Every operating-system failure becomes one Persistence error naming a fixed operation text
// and the path; size and digest mismatches are InvalidIndexFormat / CorruptIndex. Stateless:
// all calls go through the FileSystem passed in and keep no descriptor between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/persist/file_system.h"

namespace lanternfolio {

inline constexpr std::uint64_t kUnlimitedBytes = ~std::uint64_t{0};

// The path as shown in messages.
std::string display_path(const std::filesystem::path& path);

// Persistence(operation, path, description of errno).
LanternFolioError persistence_error(std::string_view operation, const std::filesystem::path& path, int error);

// Creates or truncates `path` (mode 0666 before the umask), writes all bytes, fsyncs, closes.
// A symbolic link at `path` is never followed. Failures: "open for writing", "write", "sync".
Status write_file(FileSystem& fs, const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// As write_file, but `path` must not exist yet: nothing already there (file or link) is ever
// opened, so a save cannot overwrite what it did not create.
Status write_new_file(FileSystem& fs, const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// As write_new_file, with the file's bytes given as consecutive parts.
Status write_new_file_parts(FileSystem& fs, const std::filesystem::path& path,
                            std::span<const std::span<const std::uint8_t>> parts);

// A new file written in parts: create() opens `path` as write_new_file does ("open for
// writing"), append() writes all bytes ("write"), sync() fsyncs ("sync"); the descriptor is
// closed when the writer goes away. The calls reach the FileSystem in exactly the order of
// write_new_file_parts. Move-only; use from one thread.
class NewFileWriter {
 public:
  static Result<NewFileWriter> create(FileSystem& fs, const std::filesystem::path& path);
  Status append(std::span<const std::uint8_t> bytes);
  Status sync();

 private:
  NewFileWriter(FileSystem& fs, std::filesystem::path path, int fd) : fs_(&fs), path_(std::move(path)), file_(fs, fd) {}
  FileSystem* fs_;
  std::filesystem::path path_;
  FileDescriptor file_;
};

// SHA-256 fed piece by piece. finish() gives the digest as 64 lowercase hexadecimal
// characters, or an empty string when the library failed.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();
  void update(std::span<const std::uint8_t> bytes);
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Opens the directory read-only and fsyncs it. Any failure: "sync directory".
Status sync_directory(FileSystem& fs, const std::filesystem::path& directory);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// SHA-256 of the parts' bytes one after the other.
std::string sha256_hex_parts(std::span<const std::span<const std::uint8_t>> parts);

// SHA-256 of the file, read in blocks of 64 KiB; only a regular file is read, and only as many
// bytes as it held when opened. Failures: "open for checksum", "read for checksum".
Result<std::string> sha256_file(FileSystem& fs, const std::filesystem::path& path);

// The whole file, read with the checksum operation texts ("open for checksum",
// "read for checksum"): lets a loader hash a payload and then decode the same bytes.
// Never more than `max_bytes` (a file that grew beyond it fails with "read for checksum").
Result<std::vector<std::uint8_t>> read_file_for_checksum(FileSystem& fs, const std::filesystem::path& path,
                                                         std::uint64_t max_bytes = kUnlimitedBytes);

// read_file_for_checksum into `parts`, filled one after the other, with the same reads and
// messages and the parts' total size as `max_bytes`: a loader reads a payload straight into
// where it is kept. Returns the number of bytes read, fewer than the total when the file held
// fewer (the rest of the parts is left as it was).
Result<std::uint64_t> read_file_for_checksum_into(FileSystem& fs, const std::filesystem::path& path,
                                                  std::span<const std::span<std::uint8_t>> parts);

// Size from the file's metadata. Failure: "stat".
Result<std::uint64_t> file_size(FileSystem& fs, const std::filesystem::path& path);
// As file_size, but 0 when the file does not exist.
Result<std::uint64_t> file_size_if_exists(FileSystem& fs, const std::filesystem::path& path);

// The whole file as it was when opened. Only a regular file is read (a FIFO or device at `path`
// fails before any byte is read), and never more than `max_bytes`. Any failure: "read".
Result<std::vector<std::uint8_t>> read_file(FileSystem& fs, const std::filesystem::path& path,
                                            std::uint64_t max_bytes = kUnlimitedBytes);

// Fails with "manifest file size {expected} does not match '{path}' size {actual}".
Status validate_file_size(FileSystem& fs, const std::filesystem::path& path, std::uint64_t expected);

// CorruptIndex(path, "SHA-256 checksum mismatch: expected {expected}, found {actual}") when the
// file's digest differs from `expected`.
Status validate_file_checksum(FileSystem& fs, const std::filesystem::path& path, std::string_view expected);
// The same check on bytes already read from `path`.
Status validate_bytes_checksum(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               std::string_view expected);
// The same check on the parts' bytes one after the other.
Status validate_parts_checksum(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> parts,
                               std::string_view expected);

// Creates `directory` and any missing parents; an existing directory is fine. After each
// directory it creates, syncs that directory's parent so the new entry survives a power loss.
// Failures: `operation` (e.g. "create directory", "create snapshots directory") reported for
// `directory` itself, whichever component failed; "sync directory" for a parent that could not
// be synced.
Status create_directories(FileSystem& fs, const std::filesystem::path& directory, std::string_view operation);

// Creates exactly one directory, failing if it exists or its parent is missing:
// "create snapshot".
Status create_snapshot_directory(FileSystem& fs, const std::filesystem::path& directory);

// Renames `temporary` over `manifest`, atomically replacing it: "publish manifest" for the
// manifest path.
Status publish_manifest(FileSystem& fs, const std::filesystem::path& temporary,
                        const std::filesystem::path& manifest);

}  // namespace lanternfolio
