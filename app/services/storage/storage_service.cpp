/*
 * Stores, reads and deletes files under relative paths, either in a local upload folder or in an
 * S3 bucket, and moves them from one to the other. The settings row in the database decides which
 * backend is in use; it is read again for each operation, so a switch applies to the next call
 * without a restart. A path is checked first, then turned into a local path or a bucket key, and
 * local writes go through a temporary file that is renamed into place. A migration lists the
 * source, claims the settings row, copies and verifies file by file, and switches the backend only
 * if no file failed. It leaves the source files where they are; removing them is a separate call
 * that refuses the active backend.
 */
#include "app/services/storage/storage_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "framework/crypto/settings_cipher.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::services {

namespace fs = std::filesystem;

namespace {

// Files pass through memory in pieces of 65,536 bytes, so the size of a file copied this way does
// not matter.
constexpr std::size_t kChunk = 64 * 1024;
// Temporary files of the atomic writes; never listed, never migrated.
constexpr std::string_view kTempPrefix = ".qn-tmp-";
// Shared by the connection test, which names its object with it, and the bucket listings, which
// skip such names. A test object left behind is therefore never migrated or counted as a stored
// file.
constexpr std::string_view kTestObjectPrefix = ".quillarion_test";
constexpr const char* kTestContent = "Quillarion S3 connection test";

// A path as it may be written to the log: control characters shown as "?".
std::string printable(std::string_view path) {
  // The cut at 300 bytes bounds the log line, and replacing control characters keeps a path with a
  // line break from starting a log entry of its own.
  std::string out(path.substr(0, 300));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// Must be called right after the failing system call, since the text comes from errno and a later
// call may overwrite it.
std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// write() may accept fewer bytes than asked, so the loop advances by what was taken: of 100 bytes
// with 60 accepted, the next turn offers the other 40. A signal that interrupts the call before
// any byte is written only leads to another try.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_failure("écriture");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A rename changes the folder, not the file, so the folder itself has to be synced for the new
// name to survive a power failure.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw system_failure("ouverture du dossier");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw system_failure("synchronisation du dossier");
}

// A file written beside its target and renamed over it once complete and synced.
class AtomicFile {
 public:
  // The temporary file sits in the target's own folder because rename() cannot cross file systems.
  // Its name carries 16 random hex digits, and O_EXCL makes the open fail rather than reuse an
  // existing file. Missing parent folders are created first.
  explicit AtomicFile(fs::path target) : target_(std::move(target)) {
    fs::create_directories(target_.parent_path());
    temp_ = target_.parent_path() / (std::string(kTempPrefix) + crypto::hex_lower(crypto::random_bytes(8)));
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) throw system_failure("création du fichier temporaire");
  }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a completed rename the temporary file is removed, so an exception or an early return
  // between construction and commit() leaves the target as it was.
  ~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }

  void write(const char* data, std::size_t size) { write_all(fd_, data, size); }
  // Both calls are needed: ftruncate() does not move the write position, and writing on from the
  // old offset would leave a run of zero bytes at the start of the file.
  void restart() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throw system_failure("remise à zéro");
  }
  // The order matters. The content is synced before the rename, so that after a crash the target
  // name does not point to data that never reached the disk, and the folder is synced last to make
  // the rename itself durable. No write may follow.
  void commit() {
    if (::fsync(fd_) != 0) throw system_failure("synchronisation");
    const int rc = ::close(fd_);
    // Cleared before the result is checked, so that the destructor does not close the same number
    // again; by then it could belong to another file.
    fd_ = -1;
    if (rc != 0) throw system_failure("fermeture");
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw system_failure("remplacement");
    committed_ = true;
    // The rename has already happened here, so an exception from this step reports a failure
    // although the new content is in place.
    sync_folder(target_.parent_path());
  }

 private:
  fs::path target_;
  fs::path temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Reads the file in chunks into the sink; false when it cannot be opened (absent).
bool read_to_sink(const fs::path& path, s3::Sink& sink) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> chunk(kChunk);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    // The last read is usually short and sets the end-of-file state, yet its bytes still count, so
    // they are passed on before the loop tests the stream. A file of 100,000 bytes gives 65,536
    // and then 34,464; one of exactly 65,536 gives a second read of 0 bytes, which is skipped.
    if (n > 0 && !sink.write(chunk.data(), n)) throw std::runtime_error("lecture interrompue");
  }
  if (in.bad()) throw std::runtime_error("lecture impossible");
  return true;
}

// Brings "docs", "docs/" and "docs//" to the same form, so that callers can add exactly one slash.
// A prefix made of slashes alone becomes empty, which means no prefix.
std::string strip_trailing_slashes(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

std::string timestamp_with_fraction() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[40];
  // The fraction is padded to six digits: 42 microseconds past second 1700000000 gives
  // "1700000000.000042", where plain digits would read as .42.
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1'000'000),
                static_cast<long long>(us % 1'000'000));
  return buf;
}

// Used both for the row shown to the caller and for the one saved, so that an interrupted
// migration reads the same in either case.
constexpr const char* kInterrupted = "Migration interrompue";
constexpr const char* kMigrationRunning = "Une migration du stockage est déjà en cours";

bool is_loopback_address(const net::IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (a.bytes[static_cast<std::size_t>(i)] != 0) return false;
  return a.bytes[15] == 1;
}

// An IPv4 address carried in an IPv4-mapped IPv6 one (::ffff:a.b.c.d), as a dual-stack socket sees it.
net::IpAddress unmapped(const net::IpAddress& a) {
  if (!a.v6) return a;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[static_cast<std::size_t>(i)] != 0) return a;
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return a;
  net::IpAddress v4;
  for (int i = 0; i < 4; ++i) v4.bytes[static_cast<std::size_t>(i)] = a.bytes[static_cast<std::size_t>(12 + i)];
  return v4;
}

// Credentials and region play no part, because two sets of keys can open the same files. Prefixes
// are compared without trailing slashes, so "docs" and "docs/" are one place.
bool same_bucket(const models::S3Config& a, const models::S3Config& b) {
  return a.endpoint == b.endpoint && a.bucket == b.bucket &&
         strip_trailing_slashes(a.path_prefix) == strip_trailing_slashes(b.path_prefix);
}

}  // namespace

bool is_allowed_storage_address(const net::IpAddress& address) {
  const net::IpAddress a = unmapped(address);
  const auto& b = a.bytes;
  if (!a.v6) {
    if (b[0] == 0 || b[0] == 127) return false;                           // this network, loopback
    if (b[0] == 169 && b[1] == 254) return false;                         // link-local, 169.254.169.254
    if (b[0] >= 224) return false;                                        // multicast, reserved, broadcast
    if (b[0] == 100 && b[1] == 100 && b[2] == 100 && b[3] == 200) return false;  // a cloud's metadata service
    return true;
  }
  bool zero_until_last = true;
  for (int i = 0; i < 15; ++i) zero_until_last = zero_until_last && b[static_cast<std::size_t>(i)] == 0;
  if (zero_until_last && (b[15] == 0 || b[15] == 1)) return false;       // unspecified, loopback
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;               // link-local fe80::/10
  if (b[0] == 0xff) return false;                                        // multicast
  // fd00:ec2::254, the IPv6 address of a cloud's metadata service.
  static constexpr std::uint8_t kMetadata6[16] = {0xfd, 0, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::equal(b.begin(), b.end(), kMetadata6)) return false;
  return true;
}

// Accepts a host with an optional port and nothing else: no scheme, path or user name. An IPv6
// address needs brackets, as in "[::1]:9000". This checks the text only; the address a name
// resolves to is judged by the filter set in make_client().
bool is_valid_s3_endpoint(std::string_view e) {
  if (e.empty() || e.size() > 300) return false;
  std::string_view host = e;
  std::string_view port;
  bool has_port = false;
  if (e.front() == '[') {
    const auto close = e.find(']');
    // In "[]" the closing bracket is at index 1, so a value below 2 means an empty address.
    if (close == std::string_view::npos || close < 2) return false;
    host = e.substr(1, close - 1);
    const std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
    for (char c : host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  } else {
    const auto colon = e.rfind(':');
    if (colon != std::string_view::npos) {
      host = e.substr(0, colon);
      port = e.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  if (has_port) {
    // Five digits at most keep the sum at 99,999 or less, so it cannot overflow before the range
    // test.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  return true;
}

StorageService::StorageService(std::shared_ptr<sql::Database> db, std::shared_ptr<const crypto::SettingsCipher> cipher,
                               StorageOptions options)
    : db_(std::move(db)), cipher_(std::move(cipher)), options_(std::move(options)) {
  // now() calls the clock without testing it, so one has to be set here. Supplying another clock
  // lets the age of a migration be controlled.
  if (!options_.clock) options_.clock = [] { return sql::utc_now(); };
}

// Refuses empty paths, absolute ones, backslashes, colons, NUL bytes and segments that are empty,
// "." or "..". It looks at the text alone; symbolic links are dealt with in get_local_path().
bool StorageService::is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  // The comparison includes the end of the path so that a trailing slash is caught. For "a/" the
  // segment "a" passes, start becomes 2, equal to the size, and the empty segment there is
  // refused. For "a/b" start ends at 4 and the path is accepted.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

sql::Timestamp StorageService::now() const { return options_.clock(); }

models::ParametresGlobauxStockage StorageService::get_storage_params() {
  auto s = db_->session();
  return models::ParametresGlobauxStockage::get_parametres(s);
}

std::string StorageService::get_storage_type() { return get_storage_params().storage_type; }

bool StorageService::is_s3_enabled() { return get_storage_params().is_s3_enabled(); }

// Reads the backend and its configuration from one copy of the settings, so that the two agree for
// the rest of the operation. For local storage the S3 part stays at its defaults and must not be
// used.
StorageService::Active StorageService::active() {
  const auto params = get_storage_params();
  if (!params.is_s3_enabled()) return {Backend::local, {}};
  return {Backend::s3, params.get_s3_config(*cipher_)};
}

// All clients are built here, so the endpoint and address checks also hold for a configuration
// passed in by a caller. The quick mode is for a user waiting on a connection test: a single
// attempt with shorter limits.
std::unique_ptr<s3::Client> StorageService::make_client(const S3Config& c, bool quick) const {
  if (options_.guard_endpoints && !is_valid_s3_endpoint(c.endpoint))
    throw s3::Error(s3::ErrorKind::address_refused, "endpoint S3 invalide");
  s3::Config config{c.endpoint, c.bucket, c.access_key, c.secret_key, c.region.empty() ? "us-east-1" : c.region, c.use_ssl};
  s3::ClientOptions o = options_.client;
  if (quick) {
    o.max_attempts = 1;
    // The minimum only ever shortens a limit: a configured 30 seconds becomes 5, while a
    // configured 3 stays 3.
    o.connect_timeout_seconds = std::min(o.connect_timeout_seconds, 5L);
    o.stall_seconds = std::min(o.stall_seconds, 15L);
  }
  if (options_.guard_endpoints) {
    const bool loopback_ok = !options_.loopback_endpoint.empty() && c.endpoint == options_.loopback_endpoint;
    // The filter works on addresses, because a harmless-looking host name can resolve to a refused
    // one. It captures a plain bool and not the service, so the client does not depend on the
    // service's lifetime.
    o.address_allowed = [loopback_ok](const net::IpAddress& ip) {
      return is_allowed_storage_address(ip) || (loopback_ok && is_loopback_address(unmapped(ip)));
    };
  }
  return std::make_unique<s3::Client>(std::move(config), std::move(o));
}

// Unlike active(), this does not ask whether S3 is the backend in use, only whether it is
// configured, so a bucket can be reached while files are still stored locally. A configuration
// given by the caller is used as it is.
std::unique_ptr<s3::Client> StorageService::get_s3_client(const std::optional<S3Config>& config) {
  if (config) return make_client(*config);
  const auto params = get_storage_params();
  if (!params.is_s3_configured()) throw StorageError("Configuration S3 incomplète");
  return make_client(params.get_s3_config(*cipher_));
}

// Resolves symbolic links on both sides before comparing, so a link inside the folder that leads
// out of it is refused. The file need not exist yet, which weakly_canonical allows and new files
// require.
std::optional<fs::path> StorageService::get_local_path(std::string_view relative_path) const {
  if (!is_safe_relative_path(relative_path)) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(options_.upload_folder, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::weakly_canonical(root / fs::path(std::string(relative_path)), ec);
  if (ec) return std::nullopt;
  // Inside the folder by whole components (a sibling "uploads2" is outside), and never the folder itself.
  auto [r, f] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (r != root.end() || f == full.end()) return std::nullopt;
  return full;
}

// The prefix "docs/" and the path "a/b.pdf" give "docs/a/b.pdf". Callers that already hold a
// configuration pass it, which saves a second read of the settings and keeps the key in line with
// the client they use. The path is not checked here.
std::string StorageService::get_s3_key(std::string_view relative_path, const std::optional<S3Config>& config) {
  const std::string prefix =
      strip_trailing_slashes(config ? config->path_prefix : get_storage_params().get_s3_config(*cipher_).path_prefix);
  if (prefix.empty()) return std::string(relative_path);
  return prefix + "/" + std::string(relative_path);
}

// Any failure is logged and returned as false; no standard exception reaches the caller. When a
// local write fails before the rename, the earlier version of the file stays.
bool StorageService::save_file(const Bytes& data, std::string_view relative_path) {
  try {
    // Checked before the backend is chosen, because the S3 branch builds its key directly and
    // never passes through get_local_path().
    if (!is_safe_relative_path(relative_path)) throw std::runtime_error("chemin refusé");
    Active a = active();
    if (a.backend == Backend::s3) {
      make_client(a.s3)->put_object(get_s3_key(relative_path, a.s3), data);
      return true;
    }
    const auto path = get_local_path(relative_path);
    if (!path) throw std::runtime_error("chemin hors du dossier de stockage");
    AtomicFile file(*path);
    file.write(reinterpret_cast<const char*>(data.data()), data.size());
    file.commit();
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur sauvegarde fichier {}: {}", printable(relative_path), e.what());
    return false;
  }
}

bool StorageService::save_file_from(const fs::path& source, std::string_view relative_path) {
  try {
    if (!is_safe_relative_path(relative_path)) throw std::runtime_error("chemin refusé");
    Active a = active();
    if (a.backend == Backend::s3) {
      make_client(a.s3)->put_object_file(get_s3_key(relative_path, a.s3), source);
      return true;
    }
    const auto path = get_local_path(relative_path);
    if (!path) throw std::runtime_error("chemin hors du dossier de stockage");
    AtomicFile file(*path);
    // The second callback is empty because a local read never starts over; the one used for
    // downloads in copy_files() does have to reset its state.
    s3::Sink sink{[&file](const char* data, std::size_t n) {
                    file.write(data, n);
                    return true;
                  },
                  {}};
    // Throwing here destroys the AtomicFile before commit(), so an unreadable source does not
    // replace the target with an empty file.
    if (!read_to_sink(source, sink)) throw std::runtime_error("fichier source illisible");
    file.commit();
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur sauvegarde fichier {}: {}", printable(relative_path), e.what());
    return false;
  }
}

// Loads the whole content into memory; stream_file() avoids that for large files. An absent local
// file gives an empty result without a log entry, while a failure is logged and looks the same to
// the caller.
std::optional<StorageService::Bytes> StorageService::get_file(std::string_view relative_path) {
  try {
    if (!is_safe_relative_path(relative_path)) throw std::runtime_error("chemin refusé");
    Active a = active();
    if (a.backend == Backend::s3) return make_client(a.s3)->get_object(get_s3_key(relative_path, a.s3));
    const auto path = get_local_path(relative_path);
    if (!path) throw std::runtime_error("chemin hors du dossier de stockage");
    if (!fs::is_regular_file(*path)) return std::nullopt;
    Bytes out;
    s3::Sink sink{[&out](const char* data, std::size_t n) {
                    out.insert(out.end(), data, data + n);
                    return true;
                  },
                  {}};
    if (!read_to_sink(*path, sink)) return std::nullopt;
    return out;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lecture fichier {}: {}", printable(relative_path), e.what());
    return std::nullopt;
  }
}

// A false result does not mean that the sink is untouched: a read error part way through comes
// after some chunks have been delivered.
bool StorageService::stream_file(std::string_view relative_path, s3::Sink& sink) {
  try {
    if (!is_safe_relative_path(relative_path)) throw std::runtime_error("chemin refusé");
    Active a = active();
    if (a.backend == Backend::s3) return make_client(a.s3)->get_object(get_s3_key(relative_path, a.s3), sink);
    const auto path = get_local_path(relative_path);
    if (!path) throw std::runtime_error("chemin hors du dossier de stockage");
    if (!fs::is_regular_file(*path)) return false;
    return read_to_sink(*path, sink);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lecture fichier {}: {}", printable(relative_path), e.what());
    return false;
  }
}

bool StorageService::delete_file(std::string_view relative_path) {
  try {
    if (!is_safe_relative_path(relative_path)) throw std::runtime_error("chemin refusé");
    Active a = active();
    if (a.backend == Backend::s3) {
      make_client(a.s3)->delete_object(get_s3_key(relative_path, a.s3));
      return true;
    }
    const auto path = get_local_path(relative_path);
    if (!path) throw std::runtime_error("chemin hors du dossier de stockage");
    fs::remove(*path);  // no error when absent
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur suppression fichier {}: {}", printable(relative_path), e.what());
    return false;
  }
}

// Counts files, not folders, and adds up both places, so a file found locally and in the bucket
// counts twice. Unlike the single-file operations it lets exceptions through, and the local part
// may be gone by the time the bucket fails.
std::int64_t StorageService::delete_prefix(std::string_view folder) {
  std::string dir(folder);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // A folder of "" or "/" ends up empty here and is refused; it would otherwise stand for the
  // whole storage.
  if (dir.empty() || !is_safe_relative_path(dir)) throw std::runtime_error("chemin refusé");
  std::int64_t removed = 0;
  // The local folder, also when the bucket is in use: files written before a migration stay there.
  if (const auto path = get_local_path(dir); path && fs::is_directory(*path)) {
    // Counted before the removal, because the number returned by remove_all also includes folders.
    for (auto it = fs::recursive_directory_iterator(*path); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ++removed;
    fs::remove_all(*path);
  }
  Active a = active();
  if (a.backend == Backend::s3) {
    auto client = make_client(a.s3);
    // The slash after the folder matters: listing "clients/1" without it would also match
    // "clients/12/..." and delete those files.
    for (const auto& key : client->list_all_keys(get_s3_key(dir + "/", a.s3))) {
      client->delete_object(key);
      ++removed;
    }
  }
  return removed;
}

// A check that fails, for instance because the bucket cannot be reached, is logged and also gives
// false, so false alone does not prove that the file is absent.
bool StorageService::file_exists(std::string_view relative_path) {
  try {
    if (!is_safe_relative_path(relative_path)) throw std::runtime_error("chemin refusé");
    Active a = active();
    if (a.backend == Backend::s3) return make_client(a.s3)->head_object(get_s3_key(relative_path, a.s3));
    const auto path = get_local_path(relative_path);
    if (!path) throw std::runtime_error("chemin hors du dossier de stockage");
    return fs::exists(*path);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur vérification fichier {}: {}", printable(relative_path), e.what());
    return false;
  }
}

// Tries the rights that storage needs in practice: reach the bucket, then write, read back and
// delete a small object. The outcome is a message for the user rather than an exception, and
// migrate_files() runs the same test before it copies to S3.
StorageService::Result StorageService::test_s3_connection(const S3Config& config) {
  if (options_.guard_endpoints && !is_valid_s3_endpoint(config.endpoint))
    return {false, "Endpoint S3 invalide : indiquez l'hôte et le port éventuel, sans « https:// » ni chemin."};
  std::unique_ptr<s3::Client> client;
  try {
    client = make_client(config, /*quick=*/true);
    try {
      client->head_bucket();
    } catch (const s3::Error& e) {
      // Only an answer from the service says something about the bucket. Connection, address and
      // credential errors go on to the outer handlers, which have their own messages.
      if (e.kind != s3::ErrorKind::service) throw;
      if (e.status == 404) return {false, "Bucket '" + config.bucket + "' introuvable"};
      if (e.status == 403) return {false, "Accès refusé au bucket (vérifiez les permissions)"};
      return {false, std::string("Erreur accès bucket: ") + e.what()};
    }
    // The test object sits under the prefix like every file (with no prefix, at the bucket's root).
    const std::string key = get_s3_key(std::string(kTestObjectPrefix) + "_" + timestamp_with_fraction(), config);
    const std::string content = kTestContent;
    client->put_object(key, Bytes(content.begin(), content.end()));
    const auto back = client->get_object(key);
    if (!back || std::string(back->begin(), back->end()) != content) return {false, "Erreur de lecture/écriture S3"};
    client->delete_object(key);
    return {true, "Connexion S3 réussie "};
  } catch (const s3::Error& e) {
    if (e.kind == s3::ErrorKind::connection) return {false, "Impossible de se connecter à " + config.endpoint};
    if (e.kind == s3::ErrorKind::address_refused)
      return {false, "Impossible de se connecter à " + config.endpoint +
                         " : adresse refusée (boucle locale, lien local ou service de métadonnées)"};
    if (e.kind == s3::ErrorKind::credentials) return {false, "Identifiants S3 invalides ou manquants"};
    QN_LOG_ERROR("Test connexion S3: {}", e.what());
    return {false, std::string("Erreur: ") + e.what()};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Test connexion S3: {}", e.what());
    return {false, std::string("Erreur: ") + e.what()};
  }
}

// Returns paths relative to the upload folder with forward slashes, the form the other methods
// take. A missing folder gives an empty list. Sorting makes the order the same from one run to the
// next.
std::vector<std::string> StorageService::list_all_local_files() const {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path& root = options_.upload_folder;
  if (!fs::is_directory(root, ec)) return out;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (it->path().filename().string().starts_with(kTempPrefix)) continue;
    out.push_back(it->path().lexically_relative(root).generic_string());
  }
  if (ec) QN_LOG_WARNING("Parcours du dossier de stockage interrompu: {}", ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives back the same relative paths as the local listing, so get_s3_key() can rebuild the key
// from each. Errors are not caught here.
std::vector<std::string> StorageService::list_all_s3_files(const std::optional<S3Config>& config) {
  const S3Config c = config ? *config : get_storage_params().get_s3_config(*cipher_);
  auto client = get_s3_client(c);
  // Listed under "prefix/", so that a neighbour "prefix2/..." is never taken for one of ours.
  const std::string prefix = strip_trailing_slashes(c.path_prefix);
  const std::string listed = prefix.empty() ? std::string() : prefix + "/";
  std::vector<std::string> out;
  for (auto& key : client->list_all_keys(listed)) {
    // With the prefix "docs", the key "docs/a.pdf" becomes "a.pdf", while a folder marker "docs/"
    // becomes empty and is dropped below.
    std::string rel = key.starts_with(listed) ? key.substr(listed.size()) : key;
    const auto first = rel.find_first_not_of('/');
    rel.erase(0, first == std::string::npos ? rel.size() : first);
    if (rel.empty() || rel.starts_with(kTestObjectPrefix)) continue;
    out.push_back(std::move(rel));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Stops at the first real file instead of building a full list, and fetches bucket pages one at a
// time for the same reason. The names it ignores must stay the same as in the two listing methods.
bool StorageService::active_backend_holds_files() {
  const Active a = active();
  if (a.backend == Backend::local) {
    std::error_code ec;
    const fs::path& root = options_.upload_folder;
    if (!fs::is_directory(root, ec)) return false;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->path().filename().string().starts_with(kTempPrefix)) return true;
    }
    return false;
  }
  auto client = make_client(a.s3);
  const std::string prefix = strip_trailing_slashes(a.s3.path_prefix);
  const std::string listed = prefix.empty() ? std::string() : prefix + "/";
  std::optional<std::string> token;
  do {
    s3::ListPage page = client->list_objects_v2(listed, token);
    for (const auto& key : page.keys) {
      std::string_view rel(key);
      if (rel.starts_with(listed)) rel.remove_prefix(listed.size());
      while (rel.starts_with('/')) rel.remove_prefix(1);
      if (!rel.empty() && !rel.starts_with(kTestObjectPrefix)) return true;
    }
    token = std::move(page.next_token);
  } while (token);
  return false;
}

// A running migration is taken for dead when its row has not been updated within the limit. With a
// limit of 10 minutes, a row last touched at 12:00 becomes stale just after 12:10. A row without
// an update time counts as stale at once.
bool StorageService::migration_stale(const models::ParametresGlobauxStockage& row) const {
  return row.migration_status == "in_progress" &&
         (!row.updated_at || *row.updated_at < now() - options_.migration_stale_after);
}

// Changes only the copy handed back; the stored row keeps "in_progress" until
// reset_migration_status() or a new migration writes to it.
models::ParametresGlobauxStockage StorageService::migration_view() {
  auto row = get_storage_params();
  if (migration_stale(row)) {
    row.migration_status = "failed";
    row.migration_error = kInterrupted;
  }
  return row;
}

bool StorageService::reset_migration_status() {
  auto s = db_->session();
  auto params = models::ParametresGlobauxStockage::get_parametres(s);
  if (migration_stale(params)) {
    QN_LOG_WARNING("Migration du stockage interrompue après {} fichiers sur {}: reprise possible",
                   params.migration_processed_files, params.migration_total_files);
    // The interruption is saved before the reset below, so the row no longer claims to be running
    // when the reset is tried.
    params.set_migration_status(s, "failed", std::nullopt, std::string(kInterrupted));
  }
  return params.reset_migration_status(s, now() - options_.migration_stale_after);
}

// Refusals and copy errors come back as a result with a message. All checks and the listing run
// before the row is claimed, so a refusal at that stage leaves the stored status alone.
StorageService::Result StorageService::migrate_files(const std::string& target_type, const std::optional<S3Config>& config,
                                                     const Progress& progress) {
  if (target_type != "local" && target_type != "s3") return {false, "Type de stockage inconnu"};
  const auto params = get_storage_params();
  if (params.storage_type == target_type) return {true, "Le stockage est déjà configuré sur ce mode"};

  S3Config s3;
  std::vector<std::string> files;
  if (target_type == "s3") {
    if (!config) return {false, "Configuration S3 requise pour la migration"};
    auto [ok, message] = test_s3_connection(*config);
    if (!ok) return {false, "Impossible de se connecter à S3: " + message};
    s3 = *config;
    files = list_all_local_files();
  } else {
    s3 = config ? *config : params.get_s3_config(*cipher_);
    files = list_all_s3_files(s3);  // a listing failure reaches the caller; the status stays as it was
  }
  {
    auto s = db_->session();
    auto row = models::ParametresGlobauxStockage::get_parametres(s);
    const sql::Timestamp t = now();
    // The claim is what keeps two migrations apart; reading the status and setting it later would
    // leave a gap between the two. The stale limit goes along with it so that the age of an
    // earlier claim can be weighed.
    if (!row.claim_migration(s, static_cast<int>(files.size()), t, t - options_.migration_stale_after))
      return {false, kMigrationRunning};
    if (files.empty()) {
      // Nothing hides behind the switch: the target takes over at once.
      row.complete_migration(s, target_type);
      return {true, "Aucun fichier à migrer"};
    }
  }
  try {
    return copy_files(target_type, s3, files, progress);
  } catch (const std::exception& e) {
    const std::string message = std::string("Erreur migration: ") + e.what();
    QN_LOG_ERROR("{}", message);
    // Saving the failure can fail too, for example when the database caused the first error. That
    // is only logged, and the caller still receives the original message.
    try {
      auto s = db_->session();
      auto row = models::ParametresGlobauxStockage::get_parametres(s);
      row.set_migration_status(s, "failed", std::nullopt, std::string(e.what()));
    } catch (const std::exception& again) {
      QN_LOG_ERROR("Statut de migration non enregistré: {}", again.what());
    }
    return {false, message};
  }
}

// A file that fails is noted and the loop goes on, so one run reports all the bad files. Files
// copied before stay in the target, and a later run recognises them by size and checksum instead
// of sending them again.
StorageService::Result StorageService::copy_files(const std::string& target_type, const S3Config& s3,
                                                  const std::vector<std::string>& files, const Progress& progress) {
  auto client = make_client(s3);
  const int total = static_cast<int>(files.size());
  std::vector<std::string> errors;
  // One unit of work for the status, committed after each file so that the storage page sees it move.
  auto s = db_->session();
  auto row = models::ParametresGlobauxStockage::get_parametres(s);
  for (int idx = 0; idx < total; ++idx) {
    const std::string& file_path = files[static_cast<std::size_t>(idx)];
    try {
      const std::string key = get_s3_key(file_path, s3);
      if (target_type == "s3") {
        // Local to bucket, streamed from the file; the PUT carries Content-MD5.
        const auto source = get_local_path(file_path);
        if (!source) throw std::runtime_error("chemin refusé");
        std::error_code ec;
        if (!fs::is_regular_file(*source, ec) || !std::ifstream(*source, std::ios::binary)) {
          errors.push_back(file_path + ": fichier non trouvé");
          continue;
        }
        // Already there from an interrupted run: the same length and checksum count as copied.
        const auto there = client->stat_object(key);
        // The tests run from cheap to costly: the MD5 of the local file is computed only when the
        // lengths agree and the ETag is an MD5 at all. S3 gives objects uploaded in parts an ETag
        // of another form; those are copied again.
        const bool same = there && there->size == fs::file_size(*source) && s3::etag_is_md5(there->etag) &&
                          s3::file_md5_hex(*source) == there->etag;
        if (same) QN_LOG_INFO("Déjà copié, vérifié: {}", printable(file_path));
        else client->put_object_file(key, *source);
      } else {
        // Bucket to local, streamed into a temporary file renamed only once its MD5 matches the ETag.
        const auto target = get_local_path(file_path);
        if (!target) throw std::runtime_error("chemin refusé");
        std::error_code ec;
        bool same = false;
        // An existing local file is kept only if it matches the bucket's object; otherwise it is
        // downloaded again and replaced. When there is no local file, the download itself finds
        // out whether the object exists.
        if (fs::is_regular_file(*target, ec)) {
          const auto there = client->stat_object(key);
          if (!there) {
            errors.push_back(file_path + ": fichier non trouvé");
            continue;
          }
          same = there->size == fs::file_size(*target) && s3::etag_is_md5(there->etag) &&
                 s3::file_md5_hex(*target) == there->etag;
          if (same) QN_LOG_INFO("Déjà copié, vérifié: {}", printable(file_path));
        }
        if (!same) {
          AtomicFile file(*target);
          s3::Md5 md5;
          std::uint64_t written = 0;
          // File, checksum and byte count advance together, so that after the download they
          // describe the same bytes.
          s3::Sink sink{[&](const char* data, std::size_t n) {
                          file.write(data, n);
                          md5.update(data, n);
                          written += n;
                          return true;
                        },
                        [&] {
                          // If the download starts over, all three go back to zero together;
                          // otherwise the second body would be appended to the first part and
                          // neither the length nor the checksum would fit.
                          file.restart();
                          md5.reset();
                          written = 0;
                        }};
          s3::ObjectInfo info;
          if (!client->get_object(key, sink, &info)) {
            errors.push_back(file_path + ": fichier non trouvé");
            continue;
          }
          // Runs before commit(), so a bad download is discarded with its temporary file and an
          // existing target stays. With 1,000 bytes announced and 600 received the length test
          // fails. A reported size of 0 skips that test, and an ETag that is not an MD5 skips the
          // checksum.
          if ((info.size != 0 && info.size != written) || (s3::etag_is_md5(info.etag) && crypto::hex_lower(md5.finish()) != info.etag))
            throw std::runtime_error("copie altérée (somme de contrôle différente), fichier non enregistré");
          file.commit();
        }
      }
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur migration {}: {}", printable(file_path), e.what());
      errors.push_back(file_path + ": " + e.what());
      continue;
    }
    // The figure is the position in the list, not the number of successes. With 3 files the
    // percentage goes 33, 66, 100; if the second fails, its update is skipped and it goes from 33
    // straight to 100.
    row.set_migration_status(s, "in_progress", (idx + 1) * 100 / total, std::nullopt, std::nullopt, idx + 1);
    if (progress) progress(idx + 1, total, file_path);
    QN_LOG_INFO("Migré: {} ({}/{})", file_path, idx + 1, total);
  }

  // One failed file is enough to keep the old backend active, since switching would make that file
  // unreachable. The message names ten files at most: 13 errors give ten lines and "3 autres".
  if (!errors.empty()) {
    std::string message = "Migration terminée avec " + std::to_string(errors.size()) + " erreurs:";
    for (std::size_t i = 0; i < errors.size() && i < 10; ++i) message += "\n" + errors[i];
    if (errors.size() > 10) message += "\n... et " + std::to_string(errors.size() - 10) + " autres erreurs";
    row.set_migration_status(s, "failed", 100, message);
    return {false, message};
  }
  // Reached only when every file in the list was copied or found identical.
  row.complete_migration(s, target_type);
  return {true, "Migration réussie: " + std::to_string(total) + " fichiers migrés vers " + target_type};
}

// Deletes for good, so it first makes sure that the source is no longer the active storage. An
// error stops the loop with some files already gone; another call lists what is left and carries
// on.
StorageService::Result StorageService::cleanup_source_after_migration(const std::string& source_type,
                                                                      const std::optional<S3Config>& config) {
  try {
    const auto params = get_storage_params();
    if (source_type == "local") {
      // The files of the backend in use are the only copy.
      if (!params.is_s3_enabled()) return {false, "Erreur nettoyage: le stockage local est le stockage actif"};
      const auto files = list_all_local_files();
      for (const auto& f : files) {
        const auto path = get_local_path(f);
        if (!path) throw std::runtime_error("chemin refusé: " + printable(f));
        // Removes the files only; their folders stay behind, empty.
        fs::remove(*path);
      }
      return {true, std::to_string(files.size()) + " fichiers supprimés du stockage local"};
    }
    if (source_type == "s3") {
      const S3Config stored = params.get_s3_config(*cipher_);
      const S3Config c = config ? *config : stored;
      // S3 being active does not rule out cleaning another bucket or prefix, for example after a
      // move. Only the place that serves files now is refused, even if its prefix is written with
      // an extra slash.
      if (params.is_s3_enabled() && same_bucket(c, stored))
        return {false, "Erreur nettoyage: le stockage S3 est le stockage actif"};
      const auto files = list_all_s3_files(c);
      auto client = get_s3_client(c);
      for (const auto& f : files) client->delete_object(get_s3_key(f, c));
      return {true, std::to_string(files.size()) + " fichiers supprimés de S3"};
    }
    return {false, "Erreur nettoyage: type de stockage inconnu"};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur nettoyage: {}", e.what());
    return {false, std::string("Erreur nettoyage: ") + e.what()};
  }
}

}  // namespace qn::services
