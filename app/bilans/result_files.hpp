// Result files of an assessment: the documents of its five standardised tests (a stored path in a result
// column) and the images of its template's image fields (a stored path in a field value row).
//
// A stored path is relative and begins with the practice identifier:
//   <practice>/practitioners/<user>[/patients/<patient>]/<folder>/<name>_<8 hex><ext>   kept apart
//   <practice>/cabinet[/patients/<patient>]/<folder>/<name>_<8 hex><ext>                shared
// Files are enciphered at rest with the writer's session key (IV followed by the AES-256-CBC ciphertext);
// a file written without a key is plain, and nothing in the bytes tells the two apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/bilans/group.hpp"

namespace qn::http {
struct UploadedFile;
class Response;
}  // namespace qn::http

namespace qn::bilans {

// The result columns hold at most this many characters, so a stored path never grows past it.
inline constexpr std::size_t kStoredPathMax = 200;

inline constexpr const char* kResultColumns[] = {"resultat_dem_test", "resultat_pvse", "resultat_tvps",
                                                 "resultat_mvpt4", "resultat_dtvp"};
bool is_result_column(std::string_view name);

// The name's extension (after its last dot, compared in lower case) is one of the configured ones.
bool allowed_file(std::string_view filename, const config::Config& config);
// png, jpg, jpeg, gif or webp.
bool allowed_image_file(std::string_view filename);

// Who writes a file.
struct FileWriter {
  std::int64_t user_id = 0;
  std::int64_t cabinet_id = 0;  // 0: a user without practice (files stay plain)
  bool isolated = true;         // under practitioners/<user> rather than cabinet
};

// The folder part of a stored path, ending with "/".
std::string stored_folder(const FileWriter& writer, std::string_view folder, std::optional<std::int64_t> patient_id);
// The client's name made safe, with "_" and the eight hex digits before its extension (which keeps its
// dot and case); the stem is cut so that `folder_path` followed by the name fits kStoredPathMax. Nothing
// when no safe name is left.
std::optional<std::string> unique_name(std::string_view client_name, std::string_view hex8,
                                       std::string_view folder_path);

// Stores an upload of the form: the stored path, or nothing (no file, a refused name, a storage failure;
// never raises for a storage or cipher failure). Enciphered in memory with the writer's session key.
std::optional<std::string> save_uploaded_file(const Deps& deps, const FileWriter& writer,
                                              const http::UploadedFile* file, std::string_view folder,
                                              std::optional<std::int64_t> patient_id);
// The same for the signed-in user of the page.
std::optional<std::string> save_uploaded_file(BilanPage& page, const http::UploadedFile* file,
                                              std::string_view folder, std::optional<std::int64_t> patient_id);
// A form value that is already a stored path is kept as it is.
inline std::optional<std::string> save_uploaded_file(BilanPage&, const std::string& stored_path, std::string_view,
                                                     std::optional<std::int64_t>) {
  return stored_path;
}

// What the serving of a stored file answers on a refusal (each route keeps the texts its clients read).
struct ServeTexts {
  std::string malformed;  // a path that is no stored path of a practice; empty: answered as `foreign`
  std::string foreign;    // another practice's or practitioner's path
  std::string missing;
  int malformed_status = 400;
};

// The stored file at `path` for the signed-in user: refused (http::UserError with the texts above) unless
// the user may read the path (own practice, own or granted practitioner folder, an open patient), read
// from the active storage with the local fall-back, deciphered with the user's session key unless the
// bytes begin like PNG, JPEG, GIF, PDF or ZIP or are too short to be enciphered; a failed decipher serves
// the stored bytes. Images and PDF inline, anything else as an attachment. An assessment's DEM chart
// picture ("bilans/dem_test_<id>_..."), kept outside the practices' folders, is served from the upload
// folder when it is the picture the assessment names and the user may open that assessment. A file that
// cannot be read is a failure: the route's failure text answers it.
http::Response serve_stored_file(BilanPage& page, const std::string& path, const ServeTexts& texts);

}  // namespace qn::bilans
