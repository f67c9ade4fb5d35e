/*
 * Implements the shared test helpers: temporary folders made with mkdtemp and removed whole,
 * corpus lookup and gzip unpacking, hexadecimal SHA-256 through OpenSSL's EVP calls, and shell
 * commands run with std::system. A namespace-scope initializer gives the process its own
 * XDG_RUNTIME_DIR before main runs. UnchangedGuard hashes an image on construction and again on
 * destruction with a sparse-aware digest, which differs from Sha256File's, so the two are never
 * compared.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace salvor::test {

namespace fs = std::filesystem;

namespace {

// Every test process gets a runtime folder of its own: the salvor programs that tests start
// side by side would otherwise meet on the single-instance lock kept there.
const bool kPrivateRuntimeFolder = [] {
  // mkdtemp rewrites the XXXXXX in place, so the pattern goes into a writable, NUL-terminated
  // buffer.
  std::string pattern = (fs::temp_directory_path() / "salvor-runtime-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return false;
  // Static so that the capture-free atexit lambda can still name the folder after this initializer
  // returns.
  static const std::string folder = buf.data();
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  });
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "salvor-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::optional<fs::path> CorpusDir() {
  if (const char* env = std::getenv("SALVOR_CORPUS")) {
    if (fs::is_directory(env)) return fs::path(env);
  }
  // The environment variable wins when it names a folder; a set variable naming no folder falls
  // through to this one.
  if (fs::is_directory(SALVOR_CORPUS_DIR)) return fs::path(SALVOR_CORPUS_DIR);
  return std::nullopt;
}

std::optional<fs::path> UnpackCorpusImage(const std::string& relative, const fs::path& dir) {
  auto corpus = CorpusDir();
  if (!corpus) return std::nullopt;
  const fs::path source = *corpus / relative;
  if (!fs::exists(source)) return std::nullopt;
  std::string name = source.filename().string();
  // "fat32-deleted.img.gz" becomes "fat32-deleted.img"; other names, and ".gz" alone, are kept
  // whole.
  if (name.size() > 3 && name.ends_with(".gz")) name.resize(name.size() - 3);
  const fs::path target = dir / name;
  const std::string cmd = "gzip -dc '" + source.string() + "' > '" + target.string() + "'";
  // A nonzero gzip exit gives nullopt, but the target file may already exist in dir.
  if (RunCommand(cmd) != 0) return std::nullopt;
  return target;
}

std::string Sha256Bytes(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // Each byte gives two digits, high nibble first: 0x3f gives "3f".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string Sha256File(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is short and sets failbit; gcount still counts its bytes, so the tail is
    // hashed before the loop ends.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

namespace {

// SHA-256 over the file's length and each stretch of data with its offset. Holes of a
// sparse file are skipped (they read as zeros, and any write into one turns it into data),
// so that a sparse image of terabytes is checked in the time its data takes.
std::string ContentDigest(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const off_t end = ::lseek(fd, 0, SEEK_END);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The length goes in first, so two files alike but for a trailing hole still differ.
  EVP_DigestUpdate(ctx, &end, sizeof end);
  std::vector<char> buf(1 << 20);
  off_t pos = 0;
  while (pos < end) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    // SEEK_DATA fails when nothing but a hole lies from pos to the end.
    if (data < 0) break;  // only a hole is left
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    // Each stretch's offset is hashed, so the same bytes at another place change the digest.
    EVP_DigestUpdate(ctx, &data, sizeof data);
    for (off_t at = data; at < hole;) {
      const ssize_t n = ::pread(fd, buf.data(), std::min<off_t>(buf.size(), hole - at), at);
      // A failed or empty read ends this stretch only; pos still moves on to the next hole.
      if (n <= 0) break;
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      at += n;
    }
    pos = hole;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // The result is the hexadecimal SHA-256 of this raw digest, not of the file.
  return Sha256Bytes(digest, len);
}

}  // namespace

UnchangedGuard::UnchangedGuard(fs::path image) : image_(std::move(image)) {
  hash_ = ContentDigest(image_);
}

UnchangedGuard::~UnchangedGuard() {
  // A non-fatal gtest failure, charged to the test that is running when the guard goes.
  EXPECT_EQ(ContentDigest(image_), hash_) << image_ << " was modified";
}

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  // -1 when no shell could start, and also when the command was killed by a signal.
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ToolAvailable(const std::string& tool) {
  // command -v exits 0 only when the tool is found on PATH or is a shell builtin.
  return RunCommand("command -v '" + tool + "' >/dev/null 2>&1") == 0;
}

SoftTables EnglishTables() {
  std::ifstream in(std::string(SALVOR_SOURCE_DIR) + "/resources/Lang/en.txt", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  SoftTables tables;
  // The file's bytes are taken as UTF-16 little-endian text.
  LoadTextTable(DecodeUtf16Le(bytes), tables.texts);
  tables.texts.MarkLoaded();
  return tables;
}

}  // namespace salvor::test
