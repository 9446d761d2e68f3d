// RGPDExportService: the records and stored files of one practice in one ZIP archive, as the practice's
// right to data portability asks, limited to what the requesting user may open under the sharing grants: a JSON file and a spreadsheet per kind of record, copies of the stored files, a
// README and a SCHEMA, all in French. Each dataset is read in pages of 1,000 rows and written row by row to
// its JSON file and its sheet in a working folder; stored files are streamed to that folder and added to the
// archive from disk, so nothing grows in memory with the practice's size.
//
// The archive is written under a temporary name in the export folder and renamed when complete; any failure
// removes it and the working folder. An archive made for a requester has beside it the record of who asked
// ("<name>.owner", the user's id), written before the archive appears: only that user downloads it. Its name carries the practice, the time and eight random hexadecimal
// characters: "export_rgpd_cabinet_{id}_{YYYYmmdd}_{HHMMSS}_{8 hex}.zip" (`is_archive_name`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/crypto/crypto.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Database;
class Session;
}

namespace qn::services {

class StorageService;

// An export that could not be made: the text says why, in French, for the user; the detail went to the log.
struct PracticeExportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PracticeExportStats {
  std::int64_t patients = 0, bilans = 0, seances_cliniques = 0, seances_comptables = 0, documents = 0,
               rendez_vous = 0, depenses = 0, fichiers_s3 = 0;
  // The counters in their fixed order.
  nlohmann::ordered_json to_json() const;
};

// The user who asks for the archive: it then holds only the patients, records and files that the sharing
// grants open to them, as the pages do (their own, those colleagues opened to them, and those without owner).
struct PracticeExportRequester {
  std::int64_t user_id = 0;
  std::string role_name;
};

struct PracticeExportOptions {
  std::filesystem::path export_folder;
  // Without a requester (tools, benches) the archive holds the whole practice.
  std::optional<PracticeExportRequester> requester;
  std::string support_contact_email;  // README's contact line; a sentence of its own when empty
  // The requesting user's file key: enciphered files are deciphered with it; without it (or when it does not
  // open them) they are left out and listed in the README.
  std::optional<crypto::Bytes> file_key;
  bool spreadsheets = true;     // false: a CSV file in place of each spreadsheet
  sql::Timestamp export_date{};  // now (UTC) when left at zero
  std::string suffix;           // eight random hexadecimal characters when empty
};

class RGPDExportService {
 public:
  static constexpr const char* EXPORT_VERSION = "1.0";
  static constexpr const char* RESPONSABLE_TRAITEMENT = "Quillarion - Logiciel de gestion de cabinet paramédical";

  RGPDExportService(std::int64_t cabinet_id, std::shared_ptr<sql::Database> db, std::shared_ptr<StorageService> storage,
                    PracticeExportOptions options);
  ~RGPDExportService();

  // The archive's absolute path; `stats()` then holds the counters. Throws (after removing the working
  // folder and any part of the archive) on a missing practice ("Cabinet {id} non trouvé"), an unreadable
  // record or a write failure; a stored file that cannot be read is skipped.
  std::filesystem::path generate_export();

  const PracticeExportStats& stats() const { return stats_; }
  // Stored paths of files that were enciphered and could not be deciphered (listed in the README).
  const std::vector<std::string>& undecipherable() const { return undecipherable_; }
  const std::string& archive_name() const { return archive_name_; }

  // The archive name of a practice at a time with a suffix.
  static std::string make_archive_name(std::int64_t cabinet_id, sql::Timestamp when, std::string_view suffix);
  // True only for the exact form of an archive name of that practice, nothing before or after.
  static bool is_archive_name(std::string_view name, std::int64_t cabinet_id);
  // The record of who asked for the archive at `archive`.
  static std::filesystem::path owner_record(const std::filesystem::path& archive);
  // The user the archive `name` of the folder was made for; none when it has no readable record (made
  // without a requester, or the record is gone).
  static std::optional<std::int64_t> archive_owner(const std::filesystem::path& export_folder, std::string_view name);
  // Deletes archives (and abandoned partial ones, and their owners' records) older than `max_age_seconds`
  // from the folder; answers how many went. Never throws.
  static int sweep(const std::filesystem::path& export_folder, int max_age_seconds);
  // The last segment of a stored path made safe as one entry name: no separator, no "..", no control
  // character, at most 120 bytes (cut on a character boundary); "fichier" when nothing is left.
  static std::string clean_segment(std::string_view stored_path);

 private:
  struct Work;
  void write_datasets(Work& w);
  void run_in_parallel(Work& w, const std::vector<std::function<void(sql::Session&)>>& tasks);
  void copy_files(Work& w);
  void write_readme(Work& w, const std::string& cabinet_name);
  std::string scope_lines(Work& w);
  void write_schema(Work& w);

  std::int64_t cabinet_id_;
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<StorageService> storage_;
  PracticeExportOptions options_;
  PracticeExportStats stats_;
  std::vector<std::string> undecipherable_;
  std::string archive_name_;
};

}  // namespace qn::services
