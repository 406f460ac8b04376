/*
 * File helpers built on FileSystem: reading whole files or into caller buffers, writing new or
 * replaced files followed by fsync, SHA-256 digests through OpenSSL's EVP interface, creating and
 * syncing directories, and publishing a manifest by rename. A read first opens the path
 * non-blocking and checks on the descriptor that it is a regular file, then never reads past the
 * size seen at open. System errors become persistence errors carrying the operation, the path and
 * the errno message; checksum mismatches become corrupt-index errors and size mismatches format
 * errors.
 */
#include "core/persist/file_ops.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>
#include <system_error>

#include "core/base/str_cat.h"

namespace lanternfolio {
namespace {

// Block size for streaming a file into the hash, so checksumming never holds a whole file in
// memory.
constexpr std::size_t kHashBlockBytes = 64 * 1024;
// Largest single read(2) while reading a whole file.
constexpr std::size_t kReadBlockBytes = std::size_t{8} << 20;

// Each byte becomes two lowercase hex digits, high nibble first: 0xA5 gives "a5", and a 32-byte
// SHA-256 digest gives 64 characters.
std::string hex_lower(const unsigned char* digest, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0F]);
  }
  return out;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// A SHA-256 context fed block by block.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A failed allocation or init leaves ok_ false, which turns every update into a no-op and
    // makes finish return empty.
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool ok() const { return ok_; }
  void update(const std::uint8_t* data, std::size_t size) {
    // Once an update fails, ok_ stays false; an empty block is skipped.
    if (ok_ && size != 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  // The digest in hex, or empty when the library failed.
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty result is the failure signal, which callers turn into ENOMEM.
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return {};
    return hex_lower(digest, length);
  }

 private:
  DigestContext ctx_;
  bool ok_ = false;
};

// One read(2), retried while interrupted.
SysResult<std::size_t> read_retrying(FileSystem& fs, int fd, std::uint8_t* data, std::size_t size) {
  for (;;) {
    auto n = fs.read(fd, data, size);
    // Only EINTR is retried; a success, including 0 at end of file, and any other error return at
    // once.
    if (n || n.error() != EINTR) return n;
  }
}

// Reads at most `size` bytes from `fd` into `out`, stopping early at end of file. The size
// comes from the open file's own metadata, so a file that grows while it is read cannot make
// the reader allocate or read beyond what it held when it was opened.
SysResult<void> read_up_to(FileSystem& fs, int fd, std::uint64_t size, std::vector<std::uint8_t>& out) {
  // Sized to the expected length up front; this resize may throw bad_alloc, which read_whole_file
  // catches.
  out.resize(static_cast<std::size_t>(size));
  std::size_t length = 0;
  while (length < out.size()) {
    // Each read asks for at most 8 MiB.
    auto n = read_retrying(fs, fd, out.data() + length, std::min(out.size() - length, kReadBlockBytes));
    if (!n) {
      // On error the buffer is emptied, so no partial content is handed back.
      out.clear();
      return std::unexpected<int>(n.error());
    }
    if (*n == 0) break;
    length += *n;
  }
  // A file that shrank since it was opened yields fewer bytes, and the vector is cut to what was
  // read.
  out.resize(length);
  return {};
}

LanternFolioError not_a_regular_file(std::string_view operation, const std::filesystem::path& path) {
  return LanternFolioError::persistence(
      operation, display_path(path),
      "not a regular file (an index holds only regular files; remove the FIFO, device or link in its place)");
}

// Opens `path` for reading without blocking on a FIFO and checks, on the open descriptor, that
// it is a regular file: a special file is refused before a single byte is read.
Result<std::pair<FileDescriptor, std::uint64_t>> open_regular_file(FileSystem& fs, const std::filesystem::path& path,
                                                                   std::string_view open_operation,
                                                                   std::string_view read_operation) {
  // O_NONBLOCK lets a FIFO with no writer open without hanging, so the kind check below can refuse
  // it.
  auto fd = fs.open(path, O_RDONLY | O_NONBLOCK, 0);
  if (!fd) return fail(persistence_error(open_operation, path, fd.error()));
  FileDescriptor file(fs, *fd);
  auto status = fs.fd_status(file.get());
  if (!status) return fail(persistence_error(read_operation, path, status.error()));
  if (status->kind != FileKind::kRegular) return fail(not_a_regular_file(read_operation, path));
  // The size comes from the same descriptor, so it describes the file that will be read even if
  // the path is replaced meanwhile.
  return std::pair<FileDescriptor, std::uint64_t>(std::move(file), status->size);
}

Result<std::vector<std::uint8_t>> read_whole_file(FileSystem& fs, const std::filesystem::path& path,
                                                  std::string_view open_operation, std::string_view read_operation,
                                                  std::uint64_t max_bytes) {
  LF_ASSIGN_OR_RETURN(auto opened, open_regular_file(fs, path, open_operation, read_operation));
  auto& [file, size] = opened;
  // An oversized file is refused before anything is allocated: with max_bytes 1000, a 1001-byte
  // file fails here.
  if (size > max_bytes) {
    return fail(LanternFolioError::persistence(
        read_operation, display_path(path),
        cat("the file holds ", size, " bytes, more than the ", max_bytes, " expected")));
  }
  std::vector<std::uint8_t> bytes;
  try {
    auto done = read_up_to(fs, file.get(), size, bytes);
    if (!done) return fail(persistence_error(read_operation, path, done.error()));
  } catch (const std::bad_alloc&) {
    return fail(persistence_error(read_operation, path, ENOMEM));
  }
  return bytes;
}

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(std::move(text));
}

std::filesystem::path parent_for_sync(const std::filesystem::path& directory) {
  const std::filesystem::path parent = directory.parent_path();
  // A single relative component such as "snap" has no parent, so the directory holding it is the
  // current one.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) { return path.native(); }

LanternFolioError persistence_error(std::string_view operation, const std::filesystem::path& path, int error) {
  // The message is the system text for the errno, taken from std::generic_category.
  return LanternFolioError::persistence(operation, display_path(path),
                                        std::error_code(error, std::generic_category()).message());
}

namespace {
Status write_all(FileSystem& fs, int fd, const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto n = fs.write(fd, bytes.data() + written, bytes.size() - written);
    if (!n) {
      // An interrupted write transferred nothing, so it is retried.
      if (n.error() == EINTR) continue;
      return fail(persistence_error("write", path, n.error()));
    }
    // A write that makes no progress would loop forever; the device is full or broken.
    if (*n == 0) return fail(persistence_error("write", path, EIO));
    written += *n;
  }
  return {};
}

Status write_and_sync(FileSystem& fs, const std::filesystem::path& path,
                      std::span<const std::span<const std::uint8_t>> parts, int open_flags) {
  // Mode 0666 is filtered by the process umask. The parts are written in order and synced once;
  // the directory entry itself is not synced here.
  auto fd = fs.open(path, open_flags, 0666);
  if (!fd) return fail(persistence_error("open for writing", path, fd.error()));
  FileDescriptor file(fs, *fd);
  for (const std::span<const std::uint8_t> bytes : parts) LF_TRY(write_all(fs, file.get(), path, bytes));
  auto synced = fs.fsync(file.get());
  if (!synced) return fail(persistence_error("sync", path, synced.error()));
  return {};
}
}  // namespace

Result<NewFileWriter> NewFileWriter::create(FileSystem& fs, const std::filesystem::path& path) {
  // O_EXCL makes creation fail if anything already has the name, and O_NOFOLLOW refuses a symbolic
  // link as the last component.
  auto fd = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return fail(persistence_error("open for writing", path, fd.error()));
  return NewFileWriter(fs, path, *fd);
}

Status NewFileWriter::append(std::span<const std::uint8_t> bytes) { return write_all(*fs_, file_.get(), path_, bytes); }

Status NewFileWriter::sync() {
  auto synced = fs_->fsync(file_.get());
  if (!synced) return fail(persistence_error("sync", path_, synced.error()));
  return {};
}

// The hash lives behind a pointer, so moving a hasher transfers that pointer.
struct Sha256Hasher::Context {
  Sha256 hash;
};
Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;
void Sha256Hasher::update(std::span<const std::uint8_t> bytes) { context_->hash.update(bytes.data(), bytes.size()); }
std::string Sha256Hasher::finish() { return context_->hash.finish(); }

Status write_file(FileSystem& fs, const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // O_TRUNC replaces an existing file's contents in place; the single span is passed as a one-part
  // list.
  return write_and_sync(fs, path, std::span(&bytes, 1), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

Status write_new_file(FileSystem& fs, const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Unlike write_file, this fails when the path already exists.
  return write_and_sync(fs, path, std::span(&bytes, 1), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

Status write_new_file_parts(FileSystem& fs, const std::filesystem::path& path,
                            std::span<const std::span<const std::uint8_t>> parts) {
  return write_and_sync(fs, path, parts, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

Status sync_directory(FileSystem& fs, const std::filesystem::path& directory) {
  // Opening the directory itself and fsyncing it makes the entries created or renamed in it
  // durable.
  auto fd = fs.open(directory, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fail(persistence_error("sync directory", directory, fd.error()));
  FileDescriptor dir(fs, *fd);
  auto synced = fs.fsync(dir.get());
  if (!synced) return fail(persistence_error("sync directory", directory, synced.error()));
  return {};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

std::string sha256_hex_parts(std::span<const std::span<const std::uint8_t>> parts) {
  Sha256 hash;
  for (const auto& bytes : parts) hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

Result<std::string> sha256_file(FileSystem& fs, const std::filesystem::path& path) {
  LF_ASSIGN_OR_RETURN(auto opened, open_regular_file(fs, path, "open for checksum", "read for checksum"));
  auto& [file, size] = opened;
  Sha256 hash;
  // Checked before reading, so an OpenSSL allocation failure is reported instead of a wrong
  // digest.
  if (!hash.ok()) return fail(persistence_error("read for checksum", path, ENOMEM));
  std::vector<std::uint8_t> block(kHashBlockBytes);
  // Reading stops at the size seen at open or at an early end of file, so bytes appended meanwhile
  // are not hashed. A 100 KiB file, for example, takes a read of 64 KiB and then one of 36 KiB.
  for (std::uint64_t remaining = size; remaining > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
    auto n = read_retrying(fs, file.get(), block.data(), want);
    if (!n) return fail(persistence_error("read for checksum", path, n.error()));
    if (*n == 0) break;
    hash.update(block.data(), *n);
    remaining -= *n;
  }
  std::string digest = hash.finish();
  if (digest.empty()) return fail(persistence_error("read for checksum", path, ENOMEM));
  return digest;
}

Result<std::vector<std::uint8_t>> read_file_for_checksum(FileSystem& fs, const std::filesystem::path& path,
                                                         std::uint64_t max_bytes) {
  return read_whole_file(fs, path, "open for checksum", "read for checksum", max_bytes);
}

Result<std::uint64_t> read_file_for_checksum_into(FileSystem& fs, const std::filesystem::path& path,
                                                  std::span<const std::span<std::uint8_t>> parts) {
  std::uint64_t total = 0;
  // Total capacity of the parts; the file may be shorter than this but not longer.
  for (const auto& part : parts) total += part.size();
  LF_ASSIGN_OR_RETURN(auto opened, open_regular_file(fs, path, "open for checksum", "read for checksum"));
  auto& [file, size] = opened;
  if (size > total) {
    return fail(LanternFolioError::persistence(
        "read for checksum", display_path(path), cat("the file holds ", size, " bytes, more than the ", total, " expected")));
  }
  // As read_up_to: never more than the file held when opened, stopping early at its end.
  std::uint64_t read = 0;
  for (const auto& part : parts) {
    std::size_t filled = 0;
    // Parts fill in order. Example: with parts of 10 and 6 bytes, a 12-byte file fills 10 and then
    // 2 bytes and returns 12; a 20-byte file fails the size check before any read.
    while (filled < part.size() && read < size) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>({part.size() - filled, kReadBlockBytes, size - read}));
      auto n = read_retrying(fs, file.get(), part.data() + filled, want);
      if (!n) return fail(persistence_error("read for checksum", path, n.error()));
      // End of file before the recorded size is not an error: the count read so far is returned.
      if (*n == 0) return read;
      filled += *n;
      read += *n;
    }
  }
  return read;
}

Result<std::uint64_t> file_size(FileSystem& fs, const std::filesystem::path& path) {
  auto size = fs.file_size(path);
  if (!size) return fail(persistence_error("stat", path, size.error()));
  return *size;
}

Result<std::uint64_t> file_size_if_exists(FileSystem& fs, const std::filesystem::path& path) {
  auto size = fs.file_size(path);
  if (!size) {
    // A missing file reads as size 0, so here it cannot be told apart from an empty one.
    if (size.error() == ENOENT) return std::uint64_t{0};
    return fail(persistence_error("stat", path, size.error()));
  }
  return *size;
}

Result<std::vector<std::uint8_t>> read_file(FileSystem& fs, const std::filesystem::path& path,
                                            std::uint64_t max_bytes) {
  return read_whole_file(fs, path, "read", "read", max_bytes);
}

Status validate_file_size(FileSystem& fs, const std::filesystem::path& path, std::uint64_t expected) {
  LF_ASSIGN_OR_RETURN(const std::uint64_t actual, file_size(fs, path));
  if (actual != expected) {
    // A size mismatch is reported as a format error, not a persistence error.
    return fail_format(cat("manifest file size ", expected, " does not match '", display_path(path), "' size ", actual));
  }
  return {};
}

namespace {
Status compare_digest(const std::filesystem::path& path, std::string_view expected, const std::string& actual) {
  if (actual != expected) {
    // A mismatch is reported as a corrupt index, naming both digests.
    return fail(LanternFolioError::corrupt_index(
        display_path(path), cat("SHA-256 checksum mismatch: expected ", expected, ", found ", actual)));
  }
  return {};
}
}  // namespace

Status validate_file_checksum(FileSystem& fs, const std::filesystem::path& path, std::string_view expected) {
  LF_ASSIGN_OR_RETURN(const std::string actual, sha256_file(fs, path));
  return compare_digest(path, expected, actual);
}

Status validate_bytes_checksum(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               std::string_view expected) {
  const std::string actual = sha256_hex(bytes);
  // An empty digest means OpenSSL failed, not that the data hashed to nothing.
  if (actual.empty()) return fail(persistence_error("read for checksum", path, ENOMEM));
  return compare_digest(path, expected, actual);
}

Status validate_parts_checksum(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> parts,
                               std::string_view expected) {
  const std::string actual = sha256_hex_parts(parts);
  if (actual.empty()) return fail(persistence_error("read for checksum", path, ENOMEM));
  return compare_digest(path, expected, actual);
}

Status create_directories(FileSystem& fs, const std::filesystem::path& directory, std::string_view operation) {
  const std::filesystem::path target = without_trailing_separators(directory);
  // Walk up to the deepest ancestor that exists, remembering what is missing.
  std::vector<std::filesystem::path> missing;
  // Example: for "a/b/c" where only "a" exists, missing becomes "a/b/c" then "a/b", and both are
  // later created top-down.
  std::filesystem::path cursor = target;
  for (;;) {
    auto is_dir = fs.is_directory(cursor);
    if (is_dir) {
      // An existing non-directory anywhere on the path fails with EEXIST.
      if (!*is_dir) return fail(persistence_error(operation, directory, EEXIST));
      break;
    }
    if (is_dir.error() != ENOENT) return fail(persistence_error(operation, directory, is_dir.error()));
    missing.push_back(cursor);
    const std::filesystem::path parent = cursor.parent_path();
    // Stops at the top of a relative path, whose parent is empty, or at the root, whose parent is
    // itself.
    if (parent.empty() || parent == cursor) break;
    cursor = parent;
  }
  // Create top-down; make each new entry durable by syncing its parent.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = fs.make_directory(*it);
    if (!made) {
      // Another process may have created it meanwhile; only a directory is acceptable.
      auto is_dir = fs.is_directory(*it);
      // EEXIST is accepted only if the entry is now a directory.
      if (made.error() == EEXIST && is_dir && *is_dir) continue;
      return fail(persistence_error(operation, directory, made.error()));
    }
    // Creating "a/b" syncs "a", and creating "a/b/c" then syncs "a/b", so each new entry is
    // durable before the next is made.
    LF_TRY(sync_directory(fs, parent_for_sync(*it)));
  }
  return {};
}

Status create_snapshot_directory(FileSystem& fs, const std::filesystem::path& directory) {
  // Unlike create_directories, this makes no parents and does not sync the parent.
  auto made = fs.make_directory(directory);
  if (!made) return fail(persistence_error("create snapshot", directory, made.error()));
  return {};
}

Status publish_manifest(FileSystem& fs, const std::filesystem::path& temporary,
                        const std::filesystem::path& manifest) {
  // The temporary file replaces the manifest in a single rename; this function does not sync the
  // directory.
  auto renamed = fs.rename(temporary, manifest);
  if (!renamed) return fail(persistence_error("publish manifest", manifest, renamed.error()));
  return {};
}

}  // namespace lanternfolio
