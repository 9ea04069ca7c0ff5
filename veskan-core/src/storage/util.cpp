/*
 * Provides the storage layer's file and hashing helpers: whole-file and piecewise reads on raw
 * POSIX descriptors, SHA-256 digests through OpenSSL EVP, JSON load-and-check wrappers, bounded
 * zstd decompression, and writes that go through a temporary file and a rename. The Fd guard
 * closes descriptors on early returns. read_pieces feeds sha256_file, which feeds sha256_file_hex
 * and verify_file_sha256. Writes flow from write_bytes_atomic into replace_via_temp, which wraps a
 * byte string as a Producer for replace_via_temp_from; that function creates the temp exclusively,
 * streams through a PieceSink, optionally fsyncs, closes, then publishes by rename. Errors return
 * as std::error_code, WriteFailure steps, or CoreResult messages built with corrupt.
 */
#include "veskan_core/storage/util.hpp"

#include "store_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace veskan_core::storage::util {
namespace {

// Owns one descriptor and closes it on scope exit; copying is deleted so two guards cannot close
// the same number. Setting fd to -1 releases ownership, which replace_via_temp_from does before
// closing by hand so it can check close's result.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno at the moment of the call, so it must run before any other call that may overwrite
// errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Loops until every byte is written, resuming after partial writes and EINTR, with each request
// capped at 1u << 30 bytes; a 3 GiB view therefore takes at least three calls. A zero return is
// mapped to io_error so the loop cannot spin without progress.
bool write_all(int fd, std::string_view bytes, std::error_code& ec) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left > (1u << 30) ? (1u << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return false;
    }
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Uses the GNU strerror_r form, which returns a pointer that may be buf or a static string, so
// text rather than buf is read. Example: err 2 gives the system's message followed by " (os error
// 2)".
std::string io_error_text(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// Only the generic and system categories carry errno values, so only those go through the strerror
// formatting; other categories use their own message.
std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return io_error_text(ec.value());
  return ec.message();
}

// Reads a whole file in two phases: one buffer sized to the fstat length, then a probe loop that
// appends anything beyond it. Directories are refused with is_a_directory after open succeeds on
// them.
std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  auto read_some = [&](char* dst, std::size_t n) -> ssize_t {
    for (;;) {
      ssize_t got = ::read(f.fd, dst, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  std::string out;
  std::size_t got = 0;
  // Read exactly the size fstat reports into one buffer sized once (no zero fill)...
  const std::size_t expected = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  // Non-regular files such as pipes report no usable size, so expected is 0 and all data comes
  // through the probe loop below.
  if (expected > 0) {
    out.resize_and_overwrite(expected, [&](char* buf, std::size_t n) {
      while (got < n) {
        ssize_t r = read_some(buf + got, n - got);
        // A read error is recorded as the sentinel size_t(-1) in got, and the callback then
        // reports length 0 so the string ends up empty; the sentinel is checked right after. A 0
        // return (end of file) stops early with got below n.
        if (r <= 0) {
          if (r < 0) got = static_cast<std::size_t>(-1);
          break;
        }
        got += static_cast<std::size_t>(r);
      }
      return got == static_cast<std::size_t>(-1) ? 0 : got;
    });
    if (got == static_cast<std::size_t>(-1)) return std::unexpected(last_error());
    if (got < expected) return out;  // the file shrank underneath: keep what was there
  }
  // ...then append whatever follows (a file that grew, or one without a size such as a pipe),
  // probing with a small buffer so a complete file costs no extra allocation.
  char probe[65536];
  // Example: a 10-byte regular file reads its 10 bytes above, then this loop sees r == 0 once and
  // returns; a pipe skips the first phase and appends in steps of at most 64 KiB until end of
  // file.
  for (;;) {
    ssize_t r = read_some(probe, sizeof probe);
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) break;
    out.append(probe, static_cast<std::size_t>(r));
  }
  return out;
}

// Follows symlinks because it uses stat rather than lstat; any stat failure, including a missing
// path, yields false.
bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes two lowercase hex digits per byte, high nibble first; example: byte 0xA5 becomes "a5",
// and len 32 yields 64 characters.
std::string hex(const unsigned char* digest, std::size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return out;
}

// Hashes the whole view in one EVP_Digest call; len receives the digest length, 32 for SHA-256, so
// the result is 64 hex characters.
std::string sha256_bytes_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// Allocation or initialisation failure is reported as std::bad_alloc, so a constructed object
// holds an initialised context.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

// May be called any number of times with consecutive pieces; the digest equals that of their
// concatenation.
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

// Finalises the context without reinitialising it, so each object yields one digest.
std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(context_, md, &len);
  return hex(md, len);
}

// Streams a file in 256 KiB pieces into consume and returns the total bytes read. The view given
// to consume points into a buffer reused by the next read, so it must be copied if kept. Returning
// false from consume aborts with operation_canceled; an empty file returns 0 without calling
// consume.
std::expected<std::uint64_t, std::error_code> read_pieces(
    const fs::path& path, const std::function<bool(std::string_view)>& consume) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // Large enough that the per-call costs vanish, small enough to stay in the cache.
  constexpr std::size_t kPiece = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(f.fd, buffer.get(), kPiece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return total;
    total += static_cast<std::uint64_t>(got);
    if (!consume(std::string_view(buffer.get(), static_cast<std::size_t>(got)))) {
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }
}

// The hash and the size come from the same pass over the file, so both describe the same bytes.
std::expected<FileDigest, std::error_code> sha256_file(const fs::path& path) {
  Sha256 hash;
  auto size = read_pieces(path, [&](std::string_view piece) {
    hash.update(piece);
    return true;
  });
  if (!size) return std::unexpected(size.error());
  return FileDigest{hash.hex_digest(), *size};
}

// Turns any I/O error into a corrupt result naming the path, e.g. "<path> could not be read:
// <message> (os error 2)".
CoreResult<std::string> sha256_file_hex(const fs::path& path) {
  auto digest = sha256_file(path);
  if (!digest) {
    return corrupt(path.string() + " could not be read: " + io_error_text(digest.error()));
  }
  return std::move(digest->sha256);
}

std::string py_canonical_json(const Value& value) { return json::canonical(value); }
std::string encode_json_string_ascii(std::string_view text) {
  return json::encode_string_ascii(text);
}
// Hashes the text produced by json::canonical, not any bytes read from disk.
std::string body_sha256(const Value& value) { return sha256_bytes_hex(json::canonical(value)); }

// An empty expected digest skips verification and succeeds. The check is a plain string compare,
// so expected_hex must be lowercase to match hex's output.
CoreResult<void> verify_file_sha256(const fs::path& path, std::string_view expected_hex,
                                    std::string_view label) {
  if (expected_hex.empty()) return {};
  auto computed = sha256_file_hex(path);
  if (!computed) return std::unexpected(computed.error());
  if (*computed != expected_hex) return corrupt(std::string(label) + " failed manifest checksum");
  return {};
}

CoreResult<Value> parse_json_bytes(std::string_view bytes, std::string_view label) {
  auto v = json::parse(bytes);
  // label prefixes the message, e.g. label "manifest" gives "manifest is corrupt: <parser error>".
  if (!v) return corrupt(std::string(label) + " is corrupt: " + v.error());
  return std::move(*v);
}

CoreResult<Value> read_json(const fs::path& path, std::string_view label) {
  auto bytes = store_file::read_whole(path, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return store_file::parse_text(*bytes, label);
}

CoreResult<Value> read_json_object(const fs::path& path, std::string_view label) {
  auto v = read_json(path, label);
  if (!v) return v;
  // Rejects valid JSON that is not an object, such as an array or a number.
  if (!v->is_object()) return corrupt(std::string(label) + " is not a JSON object");
  return v;
}

CoreResult<const json::Object*> value_object(const Value& value, std::string_view label) {
  if (!value.is_object()) return corrupt(std::string(label) + " must be a JSON object");
  // The returned pointer refers into value and is usable only while value lives unchanged.
  return &value.get_ref<const json::Object&>();
}

// Returns fallback both when the key is absent and when json::as_i64 yields no value for it.
std::int64_t get_i64(const Value& object, std::string_view key, std::int64_t fallback) {
  const Value* v = json::find(object, key);
  if (v == nullptr) return fallback;
  return json::as_i64(*v).value_or(fallback);
}

// A missing or non-string value yields an empty view, so an empty string and an absent key look
// the same; the view borrows from object.
std::string_view get_str(const Value& object, std::string_view key) {
  const Value* v = json::find(object, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

bool has_zstd_magic(std::string_view bytes) {
  // Requires at least four bytes and compares only those against a fixed four-byte signature; it
  // does not check that the rest decodes.
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x28 &&
         static_cast<unsigned char>(bytes[1]) == 0xB5 &&
         static_cast<unsigned char>(bytes[2]) == 0x2F && static_cast<unsigned char>(bytes[3]) == 0xFD;
}

// Decompresses one or more concatenated zstd frames, returning an error string if output would
// exceed max_output bytes, the input is malformed or truncated, or memory runs out.
std::expected<std::string, std::string> zstd_decompress(std::string_view frames,
                                                        std::uint64_t max_output) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(),
                                                                 &ZSTD_freeDStream);
  if (!ds) return std::unexpected(std::string("could not allocate a zstd decoder"));
  ZSTD_initDStream(ds.get());
  const std::size_t chunk = ZSTD_DStreamOutSize();
  // limit + 1 serves below as the hard cap on the buffer, so producing even one byte past the
  // limit is detectable.
  const auto limit = static_cast<std::size_t>(max_output);
  auto too_large = [&] {
    return std::unexpected("decompressed size exceeds " + std::to_string(max_output) + " bytes");
  };
  try {
    std::string out;
    ZSTD_inBuffer in{frames.data(), frames.size(), 0};
    for (;;) {
      const std::size_t used = out.size();
      if (used >= limit + 1) return too_large();
      // Grow geometrically, but never past the limit (plus one chunk to detect overflow), so
      // a hostile stream cannot make the buffer much larger than the limit.
      const std::size_t want = std::min(used + chunk, limit + 1);
      // Reservation doubles capacity but is clamped to limit + 1. Example with a chunk of 64 and
      // limit 100: the first round wants 64, the second min(128, 101) = 101, and the loop then
      // reports too_large if the decoder fills that last byte.
      if (want > out.capacity())
        out.reserve(std::min(std::max(want, out.capacity() * 2), limit + 1));
      const std::size_t room = want - used;
      // Extends the length without zero-filling; the new tail is unwritten until the decoder fills
      // it, and the resize below trims it back to what was produced.
      out.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
      ZSTD_outBuffer ob{out.data() + used, room, 0};
      const std::size_t ret = ZSTD_decompressStream(ds.get(), &ob, &in);
      // Trimming happens before the error check so out never holds unwritten bytes.
      out.resize(used + ob.pos);
      if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
      if (out.size() > limit) return too_large();
      // The loop ends only when all input is consumed and ret is 0, meaning the last frame is
      // complete; if the output window filled exactly, another pass gives the decoder room to
      // flush.
      if (in.pos == in.size) {
        if (ret == 0) break;  // every frame complete
        // Output space left over means the decoder is waiting for input that will never come.
        if (ob.pos < ob.size) return std::unexpected(std::string("truncated zstd frame"));
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

CoreResult<Value> read_maybe_zstd_json(const fs::path& path, std::string_view label) {
  auto bytes = store_file::read_whole(path, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return store_file::parse_maybe_zstd(*bytes, label);
}

CoreResult<Value> read_checksummed_body(const fs::path& path, std::int64_t expected_schema,
                                        std::string_view kind) {
  // The label becomes "<kind> base", e.g. kind "index" gives "index base" in error messages.
  const std::string label = std::string(kind) + " base";
  auto bytes = store_file::read_whole(path, label);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return store_file::read_envelope(*bytes, store_file::Encoding::kPlain, expected_schema, label,
                                   store_file::BodyRule::kAny);
}

CoreResult<void> validate_sidecar_manifest(const fs::path& base_path, const Value& manifest,
                                           std::int64_t expected_schema, std::string_view kind) {
  // The digest is taken from the manifest; if it comes back empty, verify_file_sha256 accepts the
  // file without hashing.
  auto digest = store_file::sidecar_base_digest(manifest, expected_schema, kind);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return verify_file_sha256(base_path, *digest, std::string(kind) + " base");
}

namespace {

// Builds eight characters from a per-thread generator seeded once; sizeof kAlphabet - 1 excludes
// the terminating NUL, so the modulus is 36.
std::string random_tag() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(8, 'a');
  for (char& c : out) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return out;
}

// Creates `preferred` exclusively, or a unique sibling when that name is taken.
int create_temp(const fs::path& preferred, fs::path& used) {
  // O_EXCL fails if the name exists and O_NOFOLLOW refuses a symlink as the final component. On
  // EEXIST it retries with preferred plus "." and a random tag, up to 32 attempts; any other error
  // returns -1 with errno set, and used names the last path tried.
  used = preferred;
  for (int attempt = 0; attempt < 32; ++attempt) {
    int fd = ::open(used.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
    used = preferred;
    used += "." + random_tag();
  }
  errno = EEXIST;
  return -1;
}

// rename() that refuses to replace an existing target. Falls back to link()+unlink() where the
// file system lacks renameat2's flag.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE fails with EEXIST if the target exists. EINVAL or ENOSYS means the flag is
  // unsupported; link then also fails with EEXIST on an existing target, keeping the no-replace
  // rule, and the source name is removed afterwards.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

// Wraps a fixed byte string as a one-shot Producer; the sink's result is ignored here because
// replace_via_temp_from checks write_error itself.
std::expected<void, WriteFailure> replace_via_temp(const fs::path& target, const fs::path& temp,
                                                   std::string_view bytes, bool durable,
                                                   bool remove_temp_on_failure, Publish publish) {
  return replace_via_temp_from(
      target, temp,
      [bytes](const PieceSink& sink) -> std::expected<void, std::error_code> {
        sink(bytes);
        return {};
      },
      durable, remove_temp_on_failure, publish);
}

// Order matters: create the temp exclusively, stream through the sink, fsync if durable, close,
// then publish. Failures after creation carry the temp path used, so a caller can find the file
// when it was kept.
std::expected<void, WriteFailure> replace_via_temp_from(const fs::path& target,
                                                        const fs::path& temp,
                                                        const Producer& produce, bool durable,
                                                        bool remove_temp_on_failure,
                                                        Publish publish) {
  fs::path used;
  int fd = create_temp(temp, used);
  if (fd < 0) return std::unexpected(WriteFailure{WriteStep::CreateTemp, last_error(), {}});
  // remove controls unlinking the temp; most steps pass remove_temp_on_failure, but a producer
  // error always removes it.
  auto failed = [&](WriteStep step, std::error_code ec, bool remove) {
    if (remove) ::unlink(used.c_str());
    return std::unexpected(WriteFailure{step, ec, used});
  };
  Fd file(fd);
  std::error_code write_error;
  // After the first write error the sink returns false without writing, so later pieces cannot
  // land after a gap.
  const PieceSink sink = [&](std::string_view piece) {
    return !write_error && write_all(fd, piece, write_error);
  };
  auto produced = produce(sink);
  // Write errors are checked before the producer's own result, so a producer that failed because
  // the sink failed is reported with the OS error.
  if (write_error) return failed(WriteStep::Write, write_error, remove_temp_on_failure);
  if (!produced) return failed(WriteStep::Write, produced.error(), true);
  if (durable && ::fsync(fd) != 0)
    return failed(WriteStep::Sync, last_error(), remove_temp_on_failure);
  // Ownership is released before the manual close so the destructor does not close the number
  // again, and close's own error is reported.
  file.fd = -1;
  if (::close(fd) != 0) return failed(WriteStep::Write, last_error(), remove_temp_on_failure);
  // NoReplace never overwrites an existing target; otherwise rename replaces it in one step.
  const int renamed = publish == Publish::NoReplace ? rename_no_replace(used, target)
                                                    : ::rename(used.c_str(), target.c_str());
  if (renamed != 0) {
    const std::error_code err = last_error();
    // An EEXIST failure always removes the temp, since it will not be published over the existing
    // target.
    return failed(WriteStep::Rename, err, remove_temp_on_failure || err == std::errc::file_exists);
  }
  return {};
}

// Creates missing parents, writes through "<name>.tmp" (or a random-suffixed sibling if that
// exists), and when durable fsyncs the parent after the rename so the new entry is persisted.
// Example: "a/b.json" uses temp "a/b.json.tmp" and fsyncs "a".
CoreResult<void> write_bytes_atomic(const fs::path& path, std::string_view bytes, bool durable) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return corrupt("could not create directory " + parent.string() + ": " + io_error_text(ec));
  }
  fs::path tmp = path;
  tmp.replace_filename(path.filename().string() + ".tmp");
  auto done = replace_via_temp(path, tmp, bytes, durable, false);
  if (!done) {
    const std::string err = io_error_text(done.error().error);
    switch (done.error().step) {
      case WriteStep::CreateTemp: return corrupt("could not create temp file: " + err);
      case WriteStep::Write: return corrupt("could not write temp file: " + err);
      case WriteStep::Sync: return corrupt("could not fsync temp file: " + err);
      case WriteStep::Rename: return corrupt("could not replace " + path.string() + ": " + err);
    }
  }
  // A path with no directory part fsyncs the current directory.
  if (durable) return fsync_dir(parent.empty() ? fs::path(".") : parent);
  return {};
}

// If the directory cannot be opened the call succeeds without syncing; only a failed fsync is
// reported.
CoreResult<void> fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  Fd d(fd);
  if (::fsync(fd) != 0) return corrupt("could not fsync directory " + dir.string() + ": " + io_error_text(errno));
  return {};
}

// Accepts a single path component: rejects empty, "." and "..", and any forward or back slash, so
// joining it to a directory stays inside that directory.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

}  // namespace veskan_core::storage::util
