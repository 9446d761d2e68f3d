#include "app/main/uploads.hpp"

#include "app/main/group.hpp"
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "app/auth_user.hpp"
#include "app/services/records/dem_picture.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/access.hpp"
#include "app/web/served_file.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"

namespace qn::main {

namespace {

std::string_view last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Bytes read for the user, deciphered when they are enciphered: refused when the user holds no key that
// opens them.
void decipher_for(MainPage& page, const std::string& path, std::vector<std::uint8_t>& bytes) {
  const auto& user = page.user();
  if (user.cabinet_id == 0 || !services::file_cipher::looks_encrypted(bytes)) return;
  // Without a key store there is no file key at all.
  const auto key = page.deps.file_cipher ? page.deps.file_cipher->get_session_key(user.id, user.cabinet_id)
                                         : std::optional<crypto::Bytes>{};
  try {
    if (!key) throw services::file_cipher::FileDecryptError("no file key");
    bytes = services::file_cipher::decrypt_stored(bytes, *key);
  } catch (const services::file_cipher::FileDecryptError&) {
    QN_LOG_WARNING("Impossible de déchiffrer le fichier {} pour l'utilisateur {}", path, user.id);
    throw http::HttpError(403, kUndecipherable);
  }
}

// An assessment's DEM chart picture, kept on the local disk outside the practices' folders (the report's
// annex shows it by this address): read when the assessment is open to the user.
http::Response serve_dem_picture(MainPage& page, const std::string& path, std::int64_t bilan_id) {
  const auto folder = page.deps.storage ? page.deps.storage->upload_folder() : std::filesystem::path();
  const auto picture =
      services::read_dem_picture(page.req, page.db(), page.deps.redis.get(), page.user(), path, bilan_id, folder);
  if (picture.access == services::PictureAccess::refused) throw http::HttpError(403, kRefusedPath);
  if (picture.access == services::PictureAccess::missing) throw http::HttpError(404);
  std::ifstream in(picture.file, std::ios::binary);
  if (!in) throw http::HttpError(404);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  decipher_for(page, path, bytes);
  http::Response res(200, std::string(bytes.begin(), bytes.end()), "image/png");
  res.set_header("Content-Disposition", web::content_disposition(true, last_segment(path)));
  return res;
}

// The route's failures answer the framework's page for their status (the group's page policy); an
// unexpected one is the row's read error, never a half-served file.
http::Response serve(MainPage& page) {
  const std::string path = page.req.param("filename");
  const auto& user = page.user();
  const Deps& sv = page.deps;
  if (const auto bilan_id = services::dem_picture_bilan_id(path)) return serve_dem_picture(page, path, *bilan_id);
  if (!services::StorageService::is_safe_relative_path(path) || !sv.storage_paths->can_access_path(path, user)) {
    QN_LOG_WARNING("Accès refusé au fichier {} pour user {}", path, user.id);
    throw http::HttpError(403, kRefusedPath);
  }
  if (!sv.storage->file_exists(path)) {
    QN_LOG_WARNING("Fichier non trouvé: {}", path);
    throw http::HttpError(404);
  }
  const auto type = web::served_type(path);
  const std::string disposition = web::content_disposition(type.inline_display, last_segment(path));

  if (!sv.storage->is_s3_enabled()) {
    const auto local = sv.storage->get_local_path(path);
    std::error_code ec;
    // A folder exists for the storage but is no file to serve.
    if (!local || !std::filesystem::is_regular_file(*local, ec)) throw http::HttpError(404);
    if (user.cabinet_id == 0 || !services::file_cipher::looks_encrypted(*local)) {
      auto res = http::Response::send_file(*local, type.content_type);
      res.set_header("Content-Disposition", disposition);
      return res;
    }
  }

  auto bytes = sv.storage->get_file(path);
  if (!bytes) {
    QN_LOG_ERROR("Impossible de lire le fichier S3: {}", path);
    throw http::HttpError(500, kReadError);
  }
  decipher_for(page, path, *bytes);
  http::Response res(200, std::string(bytes->begin(), bytes->end()), type.content_type);
  res.set_header("Content-Disposition", disposition);
  return res;
}

}  // namespace

// A storage failure answers the framework's page with the row's own text, never the storage's.
MainRoutes upload_routes() {
  return {{"/uploads/<path:filename>", "uploaded_file", http::GET, serve, {},
           {.failure = kReadError, .log = "Erreur lors de la lecture du fichier: "}}};
}

void install_upload_headers(http::WebApp& web) {
  // Before the application's security headers, which only fill headers left unset.
  web.add_after_request(http::hook_order::security_headers - 1, [](http::Request& req, http::Response& res) {
    if (!req.path.starts_with("/uploads/")) return;
    res.set_header("Content-Security-Policy", web::kSandboxPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
  });
}

}  // namespace qn::main
