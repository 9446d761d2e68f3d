// StorageService: every stored file, by a relative path that begins with the practice identifier, in
// the local upload folder or in one S3-compatible bucket, as the storage settings row chooses. The row
// is read again at every operation, so a change of settings applies at once; an S3 client is built per
// operation. Bytes are stored and answered unchanged (callers encipher first when they want to).
//
// A relative path is made of non-empty segments joined by "/", none of them "." or "..", with no "\",
// ":" or NUL anywhere and no leading "/"; any other path is refused before it reaches the disk or the
// bucket, and a local location must resolve (symbolic links followed) inside the upload folder.
// Local writes go to a temporary file beside the target, synced, then renamed over it, so a crash
// leaves the old file or the new one, never a part.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/parametres_globaux.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/value.hpp"

namespace qn::crypto {
class SettingsCipher;
}

namespace qn::sql {
class Database;
}

namespace qn::services {


// Raised only when a client cannot be built ("Configuration S3 incomplète").
struct StorageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StorageOptions {
  std::filesystem::path upload_folder;  // the configuration's UPLOAD_FOLDER
  s3::ClientOptions client;             // attempts, time-outs, back-off (tests pass a sleep that does not wait)
  std::function<sql::Timestamp()> clock;  // migration times; sql::utc_now when empty
  // A migration not heard of for this long (no file copied) is taken as stopped: another may start.
  std::chrono::seconds migration_stale_after{3600};
  // The S3 endpoint typed in the settings is reached only at an address an object store may have
  // (is_allowed_storage_address); `loopback_endpoint` ("host:port") is the one endpoint that may also be on
  // this machine (a local object store, the test suite's stand-in). Off for services built by tests.
  bool guard_endpoints = false;
  std::string loopback_endpoint;
};

// Not loopback, link-local (the cloud metadata service among them), unspecified, multicast or broadcast,
// nor a known metadata address; private networks pass (an object store on the practice's network).
bool is_allowed_storage_address(const net::IpAddress& address);

// "host", "host:port" or "[v6]:port", without scheme, path or credentials.
bool is_valid_s3_endpoint(std::string_view endpoint);

class StorageService {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using S3Config = models::S3Config;
  using Result = std::pair<bool, std::string>;
  // Files copied so far, files to copy, the path just copied.
  using Progress = std::function<void(int processed, int total, const std::string& path)>;

  StorageService(std::shared_ptr<sql::Database> db, std::shared_ptr<const crypto::SettingsCipher> cipher, StorageOptions options);

  static bool is_safe_relative_path(std::string_view relative_path);

  // The settings row, created with its defaults on first read.
  models::ParametresGlobauxStockage get_storage_params();
  std::string get_storage_type();
  // "s3" stored and the S3 settings complete; otherwise the local folder serves.
  bool is_s3_enabled();
  // From the configuration given, else the stored one; StorageError when the stored one is incomplete.
  std::unique_ptr<s3::Client> get_s3_client(const std::optional<S3Config>& config = std::nullopt);
  // The upload folder joined with the path, whichever backend is active; nothing for a refused path.
  std::optional<std::filesystem::path> get_local_path(std::string_view relative_path) const;
  // The key under the prefix of the given configuration, else of the stored one.
  std::string get_s3_key(std::string_view relative_path, const std::optional<S3Config>& config = std::nullopt);

  // The file operations never raise: a failure is logged and answers false or nothing.
  bool save_file(const Bytes& data, std::string_view relative_path);
  // Stores a file that is on disk (an upload spooled to a temporary file), read in chunks.
  bool save_file_from(const std::filesystem::path& source, std::string_view relative_path);
  std::optional<Bytes> get_file(std::string_view relative_path);
  // Hands the file to the sink in chunks; false when it is absent or on failure.
  bool stream_file(std::string_view relative_path, s3::Sink& sink);
  // True when the file is gone, also when it was already absent.
  bool delete_file(std::string_view relative_path);
  bool file_exists(std::string_view relative_path);
  // Deletes every file under the folder `folder` ("12/"): on disk, and in the bucket when it is in use.
  // Answers how many files went; throws on a refused path or a failure of the store.
  std::int64_t delete_prefix(std::string_view folder);

  // (success, French message) of a check of the configuration given (never the stored one).
  Result test_s3_connection(const S3Config& config);
  // Every file under the upload folder, as sorted relative paths; empty when the folder does not exist.
  std::vector<std::string> list_all_local_files() const;
  // Every object under the prefix, as sorted relative paths, connection-test objects left out. Raises
  // s3::Error or StorageError on failure.
  std::vector<std::string> list_all_s3_files(const std::optional<S3Config>& config = std::nullopt);

  // Whether the backend in use holds any file (stops at the first one found). Raises s3::Error when the
  // bucket cannot be listed.
  bool active_backend_holds_files();

  // Copies every file to the other backend, progress recorded in the settings row, and switches the
  // stored type only after a complete copy (or at once when the source holds no file). Only one migration
  // runs at a time. Every copy is checked before it counts: a PUT carries Content-MD5, a download's MD5
  // must match the object's ETag before the file is renamed into place. A migration that stopped half way
  // (its row "in_progress" and not heard of for `migration_stale_after`) is recorded as interrupted by the
  // next start, which resumes it: a target file already there with the same size and MD5 is counted, not
  // copied again. Source files are never touched.
  Result migrate_files(const std::string& target_type, const std::optional<S3Config>& config = std::nullopt,
                       const Progress& progress = {});
  // Empties the status of the last migration; false while a migration is running. A migration found
  // stopped (stale) is first recorded as "failed" with "Migration interrompue".
  bool reset_migration_status();
  // The row's status as the status page shows it: a stale "in_progress" reads "failed", "Migration
  // interrompue".
  models::ParametresGlobauxStockage migration_view();
  // Deletes every file of the backend left behind; the active backend is refused.
  Result cleanup_source_after_migration(const std::string& source_type,
                                        const std::optional<S3Config>& config = std::nullopt);

  const std::filesystem::path& upload_folder() const { return options_.upload_folder; }

 private:
  enum class Backend { local, s3 };
  struct Active {
    Backend backend;
    S3Config s3;
  };
  Active active();
  // `quick`: one attempt and short time-outs (the connection test).
  std::unique_ptr<s3::Client> make_client(const S3Config& config, bool quick = false) const;
  bool migration_stale(const models::ParametresGlobauxStockage& row) const;
  sql::Timestamp now() const;
  Result copy_files(const std::string& target_type, const S3Config& s3, const std::vector<std::string>& files,
                    const Progress& progress);

  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<const crypto::SettingsCipher> cipher_;
  StorageOptions options_;
};

}  // namespace qn::services
