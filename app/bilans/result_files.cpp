// Result files: the writer of the form's uploads, the clipboard upload, the removal and the serving of a
// stored file (JSON under /bilans/api; the print area's /bilans/uploads reuses the serving).
#include "app/bilans/result_files.hpp"
#include "app/bilans/result_file_writer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/records/dem_picture.hpp"
#include "app/web/served_file.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/user.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/access.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bilans {

namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::int64_t> whole_id(std::string_view s) {
  std::int64_t out = 0;
  if (s.empty() || s.size() > 18) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || out <= 0) return std::nullopt;
  return out;
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string_view last_path_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Windows device names stay reserved whatever follows their first dot; the desktop edition's data folder
// may be copied there, so the rule holds on every system.
bool reserved_device_name(std::string_view name) {
  const std::string first = lowered(name.substr(0, name.find('.')));
  static constexpr std::array kNames{"con", "prn", "aux", "nul"};
  if (std::find(kNames.begin(), kNames.end(), first) != kNames.end()) return true;
  return first.size() == 4 && (first.starts_with("com") || first.starts_with("lpt")) && first[3] >= '1' &&
         first[3] <= '9';
}

std::string eight_hex() { return crypto::hex_lower(crypto::random_bytes(4)); }

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The user's session key, or nothing (no practice, no key store, expired session).
std::optional<crypto::Bytes> session_key_of(const Deps& deps, std::int64_t user_id, std::int64_t cabinet_id) {
  if (cabinet_id <= 0 || !deps.file_cipher) return std::nullopt;
  return deps.file_cipher->get_session_key(user_id, cabinet_id);
}

// The bytes as they are stored: IV and ciphertext under the key, the plain bytes without one (or when
// enciphering fails, which is logged).
Bytes stored_form(const Deps& deps, std::int64_t user_id, std::int64_t cabinet_id, Bytes plain,
                  std::string_view name) {
  const auto key = session_key_of(deps, user_id, cabinet_id);
  if (!key) {
    QN_LOG_WARNING("Pas de clé de session, fichier non chiffré: {}", name);
    return plain;
  }
  try {
    return services::file_cipher::join(services::file_cipher::encrypt_content(plain, *key));
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur chiffrement fichier {}: {}", name, e.what());
    return plain;
  }
}

fs::path upload_root(const Deps& deps) {
  if (deps.config && !deps.config->upload_folder.empty()) return deps.config->upload_folder;
  return "uploads";
}

// The local copy under the upload folder when the active storage does not answer for the path.
std::optional<Bytes> local_copy(const Deps& deps, const std::string& path) {
  if (!services::StorageService::is_safe_relative_path(path)) return std::nullopt;
  const fs::path file = upload_root(deps) / path;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_local_copy(const Deps& deps, const std::string& path, const Bytes& data) {
  if (!services::StorageService::is_safe_relative_path(path)) return false;
  const fs::path file = upload_root(deps) / path;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

// Stores through the active storage; should the storage raise, the local upload folder takes the file.
bool store_bytes(const Deps& deps, const std::string& path, const Bytes& data) {
  try {
    if (!deps.storage) throw std::runtime_error("aucun stockage");
    if (deps.storage->save_file(data, path)) return true;
    QN_LOG_ERROR("Échec sauvegarde fichier: {}", path);
    return false;
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Stockage indisponible ({}), repli local", e.what());
    if (write_local_copy(deps, path, data)) {
      QN_LOG_INFO("Fallback: fichier sauvegardé localement: {}", path);
      return true;
    }
    QN_LOG_ERROR("Échec sauvegarde fichier: {}", path);
    return false;
  }
}

// A stored file named by a column or value row, deleted unless the text could lead out of the
// practice's own files; errors are only logged.
void delete_previous_file(const Deps& deps, std::int64_t cabinet_id, const std::optional<std::string>& stored) {
  if (!stored || stored->empty() || !deps.storage) return;
  const auto segments = path_segments(*stored);
  const bool climbs = std::find(segments.begin(), segments.end(), std::string_view("..")) != segments.end() ||
                      stored->find('\\') != std::string::npos;
  if (climbs || segments.front() != std::to_string(cabinet_id)) {
    QN_LOG_WARNING("Suppression ignorée pour le chemin {}", *stored);
    return;
  }
  try {
    deps.storage->delete_file(*stored);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Suppression du fichier {} impossible: {}", *stored, e.what());
  }
}

using Body = nlohmann::json;

const Body* body_object(BilanPage& page) {
  const Body* body = page.req.json_if_any();
  return body && body->is_object() ? body : nullptr;
}

std::optional<std::string> text_member(const Body& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string() || body[key].get_ref<const std::string&>().empty())
    return std::nullopt;
  return body[key].get<std::string>();
}

// An integer member: a JSON integer or a text of digits.
std::optional<std::int64_t> id_member(const Body& body, const char* key) {
  if (!body.contains(key)) return std::nullopt;
  const auto& v = body[key];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return whole_id(v.get_ref<const std::string&>());
  return std::nullopt;
}

bool sent(const Body& body, const char* key) { return body.contains(key) && !body[key].is_null(); }

// The assessment of the body, in the user's practice (another practice's looks missing, after the
// security event) and shared with the user.
models::Bilan body_bilan(BilanPage& page, std::int64_t id) {
  auto found = models::Bilan::find(page.db(), id);
  if (found && found->cabinet_id != page.cabinet_id()) {
    access::detail::log_cross_tenant(page.req, page.db(), models::Bilan::kModelName, id, found->cabinet_id,
                                     page.cabinet_id());
    found.reset();
  }
  if (!found) throw http::UserError("Bilan introuvable", 404);
  if (!services::data_sharing::can_access_resource(page.db(), page.deps.redis.get(), page.viewer(),
                                                   models::Bilan::kModelName, found->cabinet_id,
                                                   services::data_sharing::get_practitioner_id_for_resource(*found),
                                                   "bilans"))
    throw http::UserError("Accès refusé", 403);
  return std::move(*found);
}

// A field the file belongs to: a result column, or an image field of the author's template.
struct TargetField {
  std::string column;                       // set for a result column
  std::optional<models::BilanTemplateField> image;  // set for a template image field
};

std::optional<TargetField> resolve_field(BilanPage& page, const std::string& field_name,
                                         const models::Bilan* bilan) {
  if (is_result_column(field_name)) return TargetField{field_name, std::nullopt};
  if (!bilan) return std::nullopt;
  const std::string_view technical =
      std::string_view(field_name).starts_with("custom_") ? std::string_view(field_name).substr(7) : field_name;
  const auto tmpl = services::BilanTemplateService::get_template_for_bilan(page.db(), bilan->id, page.cabinet_id());
  if (!tmpl) return std::nullopt;
  for (const auto& tab : tmpl->tabs(page.db()))
    for (auto& field : tab.template_fields(page.db()))
      if (field.field_type == "image" && (field.technical_name == field_name || field.technical_name == technical))
        return TargetField{{}, std::move(field)};
  return std::nullopt;
}

std::optional<std::string> column_value(const models::Bilan& b, const std::string& column) {
  if (column == "resultat_dem_test") return b.resultat_dem_test;
  if (column == "resultat_pvse") return b.resultat_pvse;
  if (column == "resultat_tvps") return b.resultat_tvps;
  if (column == "resultat_mvpt4") return b.resultat_mvpt4;
  if (column == "resultat_dtvp") return b.resultat_dtvp;
  return std::nullopt;
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

constexpr std::array kClipboardFormats{"png", "jpg", "jpeg", "gif", "webp"};
// Pasted images a patient's folder takes within a day of the last one.
constexpr std::int64_t kClipboardImagesPerPatient = 200;

// Whether the bytes start as a picture of the declared format does.
bool image_bytes_of(std::string_view format, const std::vector<std::uint8_t>& bytes) {
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    if (bytes.size() < at + magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i)
      if (bytes[at + i] != static_cast<std::uint8_t>(magic[i])) return false;
    return true;
  };
  if (format == "png") return starts("\x89PNG\r\n\x1a\n");
  if (format == "jpg" || format == "jpeg") return starts("\xff\xd8\xff");
  if (format == "gif") return starts("GIF87a") || starts("GIF89a");
  if (format == "webp") return starts("RIFF") && starts("WEBP", 8);
  return false;
}

// POST /bilans/api/upload-clipboard-image: an image pasted into the form, stored under the patient's
// shared folder and, when the user may edit the assessment, put in its field.
http::Response upload_clipboard_image(BilanPage& page) {
  const Body* body = body_object(page);
  if (!body || !text_member(*body, "image") || !text_member(*body, "field_name"))
    throw http::UserError("Données manquantes", 400);
  const std::string image = body->at("image").get<std::string>();
  const std::string field_name = body->at("field_name").get<std::string>();

  std::optional<models::Bilan> bilan;
  if (sent(*body, "bilan_id")) {
    const auto id = id_member(*body, "bilan_id");
    if (!id) throw http::UserError("Bilan introuvable", 404);
    bilan = body_bilan(page, *id);
  }
  // The form of a new assessment pastes before the record exists: creating one is then the right asked.
  if (!page.role_may("bilans", bilan ? "update" : "create"))
    throw http::UserError("Permissions insuffisantes", 403);
  const std::optional<std::int64_t> patient_id = bilan ? std::optional(bilan->patient_id) : id_member(*body, "patient_id");
  if (!patient_id) throw http::UserError("patient_id requis pour organiser les fichiers", 400);
  web::require_patient(page, page.deps.redis.get(), *patient_id,
                       {"Patient introuvable", "Patient introuvable", web::kPatientNotYours, {}, 404});

  if (!is_result_column(field_name) && !bilan) throw http::UserError("Bilan requis pour les champs dynamiques", 400);
  const auto target = resolve_field(page, field_name, bilan ? &*bilan : nullptr);
  if (!target) throw http::UserError("Champ non valide ou non trouvé dans le template", 400);

  constexpr std::string_view kHead = "data:image/";
  if (!std::string_view(image).starts_with(kHead)) throw http::UserError("Format de données image invalide", 400);
  const auto comma = image.find(',');
  const std::string_view head = std::string_view(image).substr(0, comma);
  const std::string format(head.substr(kHead.size(), head.find(';') == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : head.find(';') - kHead.size()));
  if (std::find(kClipboardFormats.begin(), kClipboardFormats.end(), format) == kClipboardFormats.end())
    throw http::UserError("Format d'image non supporté", 400);
  const auto decoded =
      comma == std::string::npos ? std::nullopt : crypto::base64_decode(std::string_view(image).substr(comma + 1));
  if (!decoded) throw std::runtime_error("image base64 illisible");
  if (!image_bytes_of(format, *decoded)) throw http::UserError("Le contenu n'est pas une image valide", 400);
  if (page.deps.redis && page.deps.redis->increment_counter("clipboard_images:patient:" + std::to_string(*patient_id),
                                                            page.cabinet_id()) > kClipboardImagesPerPatient)
    throw http::UserError("Trop d'images collées pour ce patient aujourd'hui. Réessayez demain.", 429);

  const auto& user = page.user();
  const std::string filename = "clipboard_" + local_stamp() + "_" + eight_hex() + "." + format;
  const std::string path = std::to_string(page.cabinet_id()) + "/cabinet/patients/" + std::to_string(*patient_id) +
                           "/bilans/" + filename;
  // Enciphered before it leaves memory, whichever storage takes it.
  const Bytes stored = stored_form(page.deps, user.id, user.cabinet_id, *decoded, filename);
  if (!store_bytes(page.deps, path, stored)) throw http::UserError("Erreur sauvegarde fichier", 500);

  if (bilan) {
    auto& s = page.db();
    if (!target->column.empty())
      delete_previous_file(page.deps, page.cabinet_id(), column_value(*bilan, target->column));
    else if (auto row = result_file_writer::value_row(s, bilan->id, target->image->id))
      delete_previous_file(page.deps, page.cabinet_id(), row->value_text);
    result_file_writer::put_file(s, bilan->id, target->column, target->image ? target->image->id : 0, path);
  }
  return http::Response::json(
      Json{{"success", true}, {"filename", filename}, {"path", path}, {"message", "Image uploadée avec succès"}});
}

// POST /bilans/api/remove-file: the file of a field of an assessment, and the field emptied.
http::Response remove_file(BilanPage& page) {
  const Body* body = body_object(page);
  if (!body || !text_member(*body, "field_name")) throw http::UserError("Données manquantes", 400);
  if (!sent(*body, "bilan_id")) throw http::UserError("Bilan ID requis", 400);
  const auto id = id_member(*body, "bilan_id");
  if (!id) throw http::UserError("Bilan introuvable", 404);
  const std::string field_name = body->at("field_name").get<std::string>();
  const models::Bilan bilan = body_bilan(page, *id);
  if (!page.role_may("bilans", "update")) throw http::UserError("Permission refusée", 403);
  const auto target = resolve_field(page, field_name, &bilan);
  if (!target) throw http::UserError("Champ non valide", 400);

  const auto removed = result_file_writer::clear_field(page.db(), bilan.id, target->column,
                                                       target->image ? target->image->id : 0,
                                                       column_value(bilan, target->column));
  // After the commit: a failed removal never leaves the record naming a deleted file.
  delete_previous_file(page.deps, page.cabinet_id(), removed);
  return http::Response::json(Json{{"success", true}, {"message", "Fichier supprimé avec succès"}});
}

// GET /bilans/api/serve-file?path=...
http::Response serve_file(BilanPage& page) {
  const std::string* path = page.req.args().find("path");
  if (!path || path->empty()) throw http::UserError("Chemin de fichier requis", 400);
  static const ServeTexts kTexts{"Chemin invalide", "Accès refusé", "Fichier introuvable", 400};
  return serve_stored_file(page, *path, kTexts);
}

}  // namespace

bool is_result_column(std::string_view name) {
  return std::find(std::begin(kResultColumns), std::end(kResultColumns), name) != std::end(kResultColumns);
}

bool allowed_file(std::string_view filename, const config::Config& config) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = lowered(filename.substr(dot + 1));
  return std::find(config.allowed_extensions.begin(), config.allowed_extensions.end(), ext) !=
         config.allowed_extensions.end();
}

bool allowed_image_file(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = lowered(filename.substr(dot + 1));
  return std::find(kClipboardFormats.begin(), kClipboardFormats.end(), ext) != kClipboardFormats.end();
}

std::string stored_folder(const FileWriter& writer, std::string_view folder, std::optional<std::int64_t> patient_id) {
  std::string out = std::to_string(writer.cabinet_id);
  out += writer.isolated ? "/practitioners/" + std::to_string(writer.user_id) : std::string("/cabinet");
  if (patient_id) out += "/patients/" + std::to_string(*patient_id);
  out += "/";
  out += folder;
  out += "/";
  return out;
}

std::optional<std::string> unique_name(std::string_view client_name, std::string_view hex8,
                                       std::string_view folder_path) {
  std::string safe = services::StoragePathService::safe_filename(client_name);
  if (safe.empty()) return std::nullopt;
  std::string stem = safe, ext;
  if (const auto dot = safe.rfind('.'); dot != std::string::npos) {
    stem = safe.substr(0, dot);
    ext = safe.substr(dot);
  } else if (const auto client_dot = client_name.rfind('.');
             client_dot != std::string_view::npos &&
             services::StoragePathService::safe_filename(client_name.substr(client_dot + 1)) == safe) {
    // Nothing of the stem survived (a name all in another script): the extension is kept.
    stem = "fichier";
    ext = "." + safe;
  }
  if (reserved_device_name(safe)) stem.insert(0, "_");
  const std::size_t fixed = folder_path.size() + 1 + hex8.size() + ext.size();
  if (fixed >= kStoredPathMax) return std::nullopt;
  stem.resize(std::min(stem.size(), kStoredPathMax - fixed));
  return stem + "_" + std::string(hex8) + ext;
}

std::optional<std::string> save_uploaded_file(const Deps& deps, const FileWriter& writer,
                                              const http::UploadedFile* file, std::string_view folder,
                                              std::optional<std::int64_t> patient_id) {
  if (!file || file->filename.empty() || !deps.config || !allowed_file(file->filename, *deps.config))
    return std::nullopt;
  const std::string folder_path = stored_folder(writer, folder, patient_id);
  const auto name = unique_name(file->filename, eight_hex(), folder_path);
  if (!name) return std::nullopt;
  const std::string path = folder_path + *name;
  // Neither step throws: a file the cipher refuses is stored plain, one the storage refuses goes to the local copy.
  const Bytes stored = stored_form(deps, writer.user_id, writer.cabinet_id, bytes_of(file->data), *name);
  if (store_bytes(deps, path, stored)) return path;
  return std::nullopt;
}

std::optional<std::string> save_uploaded_file(BilanPage& page, const http::UploadedFile* file,
                                              std::string_view folder, std::optional<std::int64_t> patient_id) {
  const auto& user = page.user();
  const FileWriter writer{user.id, user.cabinet_id,
                          services::data_sharing::should_filter_by_practitioner(page.viewer())};
  return save_uploaded_file(page.deps, writer, file, folder, patient_id);
}

namespace {

// The stored bytes as the browser takes them: deciphered with the user's session key when they look
// enciphered (a failed decipher serves them as stored), images and PDF inline, anything else as an
// attachment.
http::Response stored_file_answer(BilanPage& page, const std::string& path, Bytes bytes) {
  const auto& user = page.user();
  // A plain image, PDF or ZIP, or a file too short to hold an IV and a block, is served as stored.
  if (user.cabinet_id > 0 && bytes.size() > services::file_cipher::IV_LENGTH &&
      services::file_cipher::looks_encrypted(bytes)) {
    try {
      if (const auto key = session_key_of(page.deps, user.id, user.cabinet_id)) {
        auto plain = services::file_cipher::decrypt_stored(bytes, *key);
        if (!plain.empty()) bytes = std::move(plain);
      }
    } catch (const services::file_cipher::FileDecryptError& e) {
      // A file stored plain (before its practice had a key) does not decipher: it is served as stored.
      QN_LOG_DEBUG("Déchiffrement non nécessaire ou échoué pour {}: {}", path, e.what());
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Erreur vérification chiffrement {}: {}", path, e.what());
    }
  }
  const auto type = web::served_type(path);
  http::Response res(200, std::string(bytes.begin(), bytes.end()), type.content_type);
  res.set_header("Content-Disposition", web::content_disposition(type.inline_display, last_path_segment(path)));
  res.set_header("Cache-Control", "private, max-age=3600");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", web::kSandboxPolicy);
  return res;
}

// The DEM chart picture lies outside every practice's folder: the assessment it belongs to says who reads it.
http::Response serve_dem_picture(BilanPage& page, const std::string& path, std::int64_t bilan_id,
                                 const ServeTexts& texts) {
  const auto picture = services::read_dem_picture(page.req, page.db(), page.deps.redis.get(), page.user(), path,
                                                  bilan_id, upload_root(page.deps));
  if (picture.access == services::PictureAccess::refused) throw http::UserError(texts.foreign, 403);
  if (picture.access == services::PictureAccess::missing) throw http::UserError(texts.missing, 404);
  std::ifstream in(picture.file, std::ios::binary);
  if (!in) throw http::UserError(texts.missing, 404);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return stored_file_answer(page, path, std::move(bytes));
}

}  // namespace

http::Response serve_stored_file(BilanPage& page, const std::string& path, const ServeTexts& texts) {
  if (const auto bilan_id = services::dem_picture_bilan_id(path))
    return serve_dem_picture(page, path, *bilan_id, texts);
  const auto& user = page.user();
  const auto segments = path_segments(path);
  const bool malformed = segments.size() < 2 || !whole_id(segments.front()) ||
                         !services::StorageService::is_safe_relative_path(path);
  const bool foreign = malformed || segments.front() != std::to_string(user.cabinet_id);
  if (foreign)
    QN_LOG_WARNING("[SECURITY] Tentative d'accès cross-tenant fichier '{}' par user {} (cabinet {})", path, user.id,
                   user.cabinet_id);
  if (malformed && !texts.malformed.empty()) throw http::UserError(texts.malformed, texts.malformed_status);
  if (foreign) throw http::UserError(texts.foreign, 403);
  // Another practitioner's folder, or a patient the user may not open.
  if (!page.deps.storage_paths || !page.deps.storage_paths->can_access_path(path, user)) {
    QN_LOG_WARNING("Accès refusé au fichier {} pour user {}", path, user.id);
    throw http::UserError(texts.foreign, 403);
  }
  // A storage that fails goes to the route's failure text ("Erreur lors de la lecture du fichier"), logged.
  std::optional<Bytes> bytes = page.deps.storage ? page.deps.storage->get_file(path) : std::nullopt;
  if (!bytes) bytes = local_copy(page.deps, path);
  if (!bytes) throw http::UserError(texts.missing, 404);
  return stored_file_answer(page, path, std::move(*bytes));
}

void result_file_routes(BilanGroup& group, const web::Guard& guard) {
  group.routes({
      {"/api/upload-clipboard-image", "upload_clipboard_image", http::POST, upload_clipboard_image, {},
       {.failure = "Erreur lors de l'upload", .log = "Erreur upload clipboard: "}, {}, false, web::document_body()},
      {"/api/remove-file", "remove_file", http::POST, remove_file, {},
       {.failure = "Erreur lors de la suppression", .log = "Erreur suppression fichier: "}},
      {"/api/serve-file", "serve_file", http::GET, serve_file,
       guard.audited_permission("bilans", "read", "Permissions insuffisantes"),
       {.failure = "Erreur lors de la lecture du fichier", .log = "Erreur lecture fichier: "}},
  });
}

}  // namespace qn::bilans
