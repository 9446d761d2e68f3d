/*
 * Gathers the data of one assessment into a single JSON object, with its pictures as Base64 beside
 * it. prepare_bilan_data_with_anonymization drives the work: metadata, cabinet and patient, then
 * the template's tabs, then a DEM picture if none was read, and last the sessions and follow-up. A
 * picture goes through encode_image, which has readable_image_path check the reference against its
 * owner before reading. Sessions, follow-up and DEM drawing log their failures and leave a gap,
 * whereas a missing template throws. The DEM step also updates the database row and the caller's
 * bilan.
 */
#include "app/services/ai/report_data.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <unordered_map>

#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/form_template.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/records/dem_chart_file.hpp"
#include "app/services/records/dem_picture.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/template/text.hpp"

namespace qn::ai {

namespace {

using Json = nlohmann::ordered_json;

std::string gather_date(const sql::Timestamp& t) {
  // floor, not a plain cast, keeps dates before 1970 right: a cast rounds towards zero, so noon on
  // 31 December 1969 would become 1 January 1970.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

// An absent value stays in the JSON as null, so its key is present in either case.
Json gather_date_or_null(const std::optional<sql::Timestamp>& t) { return t ? Json(gather_date(*t)) : Json(nullptr); }
Json gather_text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Null and "" are blank; 0, false and empty lists are not, so a measured zero survives the filters
// built on this test.
bool gather_blank(const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

// Whole years between the birth date and `today`, one less before this year's birthday (a birthday on 29
// February counts from 1 March in other years).
std::optional<int> gather_age(const sql::Timestamp& birth, const sql::Timestamp& today) {
  // A default-constructed timestamp stands for an unknown birth date, and the age is then left out
  // instead of being counted from it.
  if (birth == sql::Timestamp{}) return std::nullopt;
  using namespace std::chrono;
  const year_month_day b{floor<days>(birth)}, t{floor<days>(today)};
  int age = static_cast<int>(t.year()) - static_cast<int>(b.year());
  // The pairs compare the month first, then the day. Born 15/06/2018 and seen on 14/06/2025: 2025
  // - 2018 = 7, but (6, 14) < (6, 15), so the age is 6; a day later it is 7.
  if (std::pair(unsigned(t.month()), unsigned(t.day())) < std::pair(unsigned(b.month()), unsigned(b.day()))) --age;
  return age;
}

// The DEM measures count when any of them holds a value other than zero or empty text.
bool gather_dem_measures(const models::Bilan& b) {
  for (const auto& v : {b.dem_vertical_a, b.dem_vertical_b, b.dem_horizontal})
    if (v && *v != 0.0) return true;
  for (const auto& v : {b.dem_substitution, b.dem_omission, b.dem_addition, b.dem_transposition})
    if (v && *v != 0) return true;
  // The classification is text, so its zero is the string "0", which counts as no measure.
  return b.dem_classification && !b.dem_classification->empty() && *b.dem_classification != "0";
}

// The chart data holds at least one chart: a non-empty list, a map with a non-empty value, any other
// non-empty value. Text that does not parse holds none.
bool gather_dem_charts(const std::optional<std::string>& text, Json& parsed) {
  if (!text || text->empty()) return false;
  if (http::parse_json_text(*text, parsed) != http::JsonText::ok) return false;
  if (parsed.is_array()) return !parsed.empty();
  if (parsed.is_object()) {
    // One level is examined: {"a": [], "b": ""} holds no chart, while {"a": 0} or {"a": {"x":
    // null}} does, since 0 is not blank and the inner map is not empty.
    for (const auto& v : parsed)
      if (!gather_blank(v) && !((v.is_object() || v.is_array()) && v.empty())) return true;
    return false;
  }
  // Reached for a bare string, number, boolean or null; the text null parses correctly and still
  // counts as no chart.
  return !gather_blank(parsed);
}

// The session's custom values: field label (its technical name when the label is empty) to value, for
// the enabled fields of every session listed, in one statement.
std::unordered_map<std::int64_t, Json> gather_session_fields(sql::Session& s, const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, Json> out;
  // Without this return the statement would end in "IN ()", which standard SQL does not accept.
  if (ids.empty()) return out;
  std::string in;
  sql::Params params;
  // Builds one bound parameter per session: three ids give ":s0, :s1, :s2" with s0, s1 and s2 in
  // params. The names in the text and in params must stay in step.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    in += (i ? ", :s" : ":s") + std::to_string(i);
    params.emplace_back("s" + std::to_string(i), ids[i]);
  }
  params.emplace_back("yes", true);
  // The ordered JSON type keeps insertion order, so sorting by field_id also fixes the order in
  // which a session's fields appear.
  const std::string q = std::string("SELECT v.seance_id, v.value_text, v.value_json, f.label, f.technical_name FROM ") +
                        models::kSessionTemplates.values_table + " v JOIN " + models::kSessionTemplates.fields_table +
                        " f ON f.id = v.field_id WHERE f.enabled = :yes AND v.seance_id IN (" + in +
                        ") ORDER BY v.seance_id, v.field_id";
  for (const auto& r : s.query(q, params)) {
    const std::int64_t seance = r["seance_id"].as_int();
    Json value = nullptr;
    // value_json takes precedence over value_text, which is read only when the JSON column is NULL
    // or holds a JSON null.
    if (!r.is_null("value_json")) {
      const std::string text = r["value_json"].as_string();
      Json parsed;
      // A stored value too deep or too large for the bounded reader is kept as its text.
      value = http::parse_json_text(text, parsed) == http::JsonText::ok ? std::move(parsed) : Json(text);
      if (value.is_null()) value = r.is_null("value_text") ? Json(nullptr) : Json(r["value_text"].as_string());
    } else if (!r.is_null("value_text")) {
      value = r["value_text"].as_string();
    }
    // A session whose values are all blank gets no entry in the map; gather_sessions then gives it
    // an empty object.
    if (gather_blank(value)) continue;
    std::string label = r.is_null("label") ? std::string() : r["label"].as_string();
    if (label.empty()) label = r["technical_name"].as_string();
    auto& fields = out[seance];
    if (fields.is_null()) fields = Json::object();
    // Two fields with the same label in one session share a key: the one with the higher field_id
    // overwrites the value, at the position of the first.
    fields[label] = std::move(value);
  }
  return out;
}

// Returns the most recent visible sessions, newest first, at most kReportSessions of them. A
// failure is logged and whatever was built so far is returned, so the caller gets an array in
// either case.
Json gather_sessions(sql::Session& s, const models::Bilan& bilan) {
  using S = models::SeanceReeducation;
  // The column list comes from the same field table that from_row reads below, so the two cannot
  // drift apart. Both statements are built once, on the first call.
  static const std::string q = "SELECT " + S::fields().select_list() +
                               " FROM seances_reeducation WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id"
                               " AND is_visible = :yes ORDER BY date_seance DESC, id DESC LIMIT " +
                               std::to_string(kReportSessions);
  static const std::string types = "SELECT technical_name, name FROM session_types WHERE cabinet_id = :cabinet_id";
  Json entries = Json::array();
  try {
    std::vector<S> sessions;
    for (const auto& r : s.query(q, {{"patient_id", bilan.patient_id}, {"cabinet_id", bilan.cabinet_id}, {"yes", true}}))
      sessions.push_back(S::fields().from_row(r));
    if (sessions.empty()) return entries;
    std::map<std::string, std::string> type_names;
    for (const auto& r : s.query(types, {{"cabinet_id", bilan.cabinet_id}}))
      type_names.emplace(r["technical_name"].as_string(), r["name"].as_string());
    std::vector<std::int64_t> ids;
    for (const auto& seance : sessions) ids.push_back(seance.id);
    std::unordered_map<std::int64_t, Json> custom;
    // A separate try, so that failing to read the custom values costs only those values: custom
    // stays empty and the sessions are still listed.
    try {
      custom = gather_session_fields(s, ids);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Erreur récupération champs personnalisés séance {}: {}", ids.front(), e.what());
    }
    for (const auto& seance : sessions) {
      // An empty type gives "Non défini", a technical name known to the cabinet gives its display
      // name, and an unknown one is shown as stored. The emptiness test below keeps a session type
      // with an empty technical name from replacing "Non défini".
      std::string type = seance.type_reeducation.empty() ? "Non défini" : seance.type_reeducation;
      if (auto it = type_names.find(seance.type_reeducation); it != type_names.end() && !seance.type_reeducation.empty())
        type = it->second;
      auto fields = custom.find(seance.id);
      entries.push_back({{"date_seance", gather_date(seance.date_seance)},
                         {"type_reeducation", type},
                         {"axe_travaille", seance.axe_travaille},
                         {"sous_axe", gather_text_or_null(seance.sous_axe)},
                         {"duree", seance.get_duree_formatted()},
                         {"observations", gather_text_or_null(seance.observations)},
                         {"adaptations", gather_text_or_null(seance.adaptations)},
                         {"prochain_objectif", gather_text_or_null(seance.prochain_objectif)},
                         {"score", seance.score ? Json(*seance.score) : Json(nullptr)},
                         {"evaluation", gather_text_or_null(seance.evaluation)},
                         {"champs_personnalises", fields != custom.end() ? fields->second : Json::object()}});
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur récupération séances de rééducation: {}", e.what());
  }
  return entries;
}

// Returns the patient's follow-up files with their deciphered data, or null when there is none to
// show, never an empty list.
Json gather_follow_up(sql::Session& s, const models::Bilan& bilan, const models::SecureFieldCipher* cipher) {
  Json dossiers = Json::array();
  try {
    for (const auto& d : models::DossierOrthoptie::get_for_patient(s, bilan.patient_id, bilan.cabinet_id)) {
      // Each file has its own try, so one unreadable document does not lose the others. The entry
      // is fully built before push_back, so a failure leaves no partial element.
      try {
        // Without a cipher each file takes the catch path, where the clear text is absent too: it
        // is logged and left out.
        if (!cipher) throw std::runtime_error("aucun déchiffrement disponible");
        dossiers.push_back({{"type_protocole", d.type_protocole},
                            {"created_at", gather_date_or_null(d.created_at)},
                            {"updated_at", gather_date_or_null(d.updated_at)},
                            {"data", d.data(*cipher)}});
      } catch (const std::exception& e) {
        // A document that deciphers but that the bounded reader refuses (nested too deep, too large) goes
        // as its text; one that does not decipher is left out.
        const auto clear = cipher && d.data_encrypted ? cipher->decrypt_field(*d.data_encrypted, d.cabinet_id)
                                                      : std::nullopt;
        if (clear && !clear->empty()) {
          QN_LOG_WARNING("Dossier orthoptie {} illisible en JSON, transmis comme texte: {}", d.id, e.what());
          dossiers.push_back({{"type_protocole", d.type_protocole},
                              {"created_at", gather_date_or_null(d.created_at)},
                              {"updated_at", gather_date_or_null(d.updated_at)},
                              {"data", *clear}});
        } else {
          QN_LOG_WARNING("Erreur déchiffrement dossier orthoptie {}: {}", d.id, e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur récupération suivi orthoptie: {}", e.what());
  }
  return dossiers.empty() ? Json(nullptr) : dossiers;
}

// Empty text is refused explicitly, since the loop alone would accept it.
bool gather_all_digits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Turns a stored reference into a path relative to the upload root, or nullopt if this owner may
// not read it. The checks run on the shortened path, the very one returned.
std::optional<std::string> readable_image_path(std::string_view reference, const ImageOwner& owner) {
  if (reference.empty()) return std::nullopt;
  std::string path(reference);
  // Keeps what follows the last "/uploads/", whose length is 9: "/static/uploads/12/a.png" becomes
  // "12/a.png". A reference without that part is taken as already relative.
  if (const auto at = path.rfind("/uploads/"); at != std::string::npos) path = path.substr(at + 9);
  if (!services::StorageService::is_safe_relative_path(path)) return std::nullopt;
  const auto slash = path.find('/');
  const std::string_view first = std::string_view(path).substr(0, slash);
  // Compared as text, not as numbers. For cabinet 12, "12/a.png" passes; "13/a.png", "012/a.png"
  // and a bare "12" do not.
  if (gather_all_digits(first) && slash != std::string::npos && first == std::to_string(owner.cabinet_id)) return path;
  // The shared "bilans" folder: only the picture this assessment names as its own DEM chart.
  if (owner.dem_picture && *owner.dem_picture == path && services::dem_picture_bilan_id(path) == owner.bilan_id)
    return path;
  return std::nullopt;
}

std::optional<std::string> sniff_image_type(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  // A RIFF file carries a four-byte size after its tag, so "WEBP" sits at offset 8 and 12 bytes
  // are needed to decide.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Gives nullopt whenever the picture cannot be used: path refused, other extension, nothing read,
// no key, failed decryption or unknown signature. The field name is left empty for the caller to
// fill in.
std::optional<EncodedImage> encode_image(services::StorageService* storage, const std::filesystem::path& upload_folder,
                                         std::string_view reference, const ImageOwner& owner,
                                         const std::optional<std::vector<std::uint8_t>>& file_key) {
  const auto path = readable_image_path(reference, owner);
  if (!path) return std::nullopt;
  const std::string ext = tmpl::utf8_lower(std::filesystem::path(*path).extension().string());
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif" && ext != ".webp") return std::nullopt;
  std::optional<crypto::Bytes> bytes;
  try {
    // A storage failure is logged and not fatal, because the local folder may still be tried
    // below.
    if (storage) bytes = storage->get_file(*path);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Lecture de l'image {} impossible: {}", *path, e.what());
  }
  // The DEM chart picture is written beside the program, under the local upload folder, whatever the storage.
  if (!bytes && !path->starts_with(std::to_string(owner.cabinet_id) + "/") && !upload_folder.empty()) {
    // Tried only if storage gave no value at all; an empty file from storage does not lead here. A
    // file that cannot be opened leaves bytes unset.
    std::ifstream in(upload_folder / *path, std::ios::binary);
    if (in) bytes = crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!bytes || bytes->empty()) return std::nullopt;
  // Files stored in clear go straight on; an encrypted one needs the key, else its ciphertext
  // would be examined as a picture.
  if (services::file_cipher::looks_encrypted(*bytes)) {
    if (!file_key) return std::nullopt;
    try {
      bytes = services::file_cipher::decrypt_stored(*bytes, *file_key);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Déchiffrement de l'image {} impossible: {}", *path, e.what());
      return std::nullopt;
    }
  }
  // Taken after decryption, because assigning bytes would leave an earlier view dangling. Sixteen
  // bytes are enough for the longest signature, which needs 12.
  const std::string_view head(reinterpret_cast<const char*>(bytes->data()), std::min<std::size_t>(bytes->size(), 16));
  // The type sent comes from the content, not the extension: a JPEG stored as .png is announced as
  // image/jpeg.
  const auto type = sniff_image_type(head);
  if (!type) return std::nullopt;
  return EncodedImage{{}, crypto::base64_encode(*bytes), *type};
}

// Throws when the assessment has no template. The bilan is not const because the DEM step may set
// its resultat_dem_test.
GatheredData prepare_bilan_data_with_anonymization(sql::Session& s, models::Bilan& bilan,
                                                   const models::Patient& patient, bool anonymize,
                                                   const GatherContext& ctx) {
  GatheredData out;
  Json& data = out.data;
  const std::string type = bilan.type_bilan(s);
  data["metadata"] = {{"type_bilan", type},
                      {"date_bilan", gather_date(bilan.date_bilan)},
                      {"prescripteur", gather_text_or_null(bilan.prescripteur)},
                      {"ordonnance_ref", gather_text_or_null(bilan.ordonnance_ref)},
                      {"ordonnance_date", gather_date_or_null(bilan.ordonnance_date)},
                      {"lieu", gather_text_or_null(bilan.lieu)},
                      {"duree_minutes", bilan.duree_minutes ? Json(*bilan.duree_minutes) : Json(nullptr)}};

  const auto cabinet = models::Cabinet::find(s, bilan.cabinet_id);
  std::string specialty_name;
  if (cabinet) {
    specialty_name = cabinet->get_specialty_name();
    const auto& sp = cabinet->specialty;
    data["cabinet"] = {{"nom", cabinet->nom},
                       {"specialite", specialty_name},
                       {"titre_professionnel", sp && !sp->professional_title.empty() ? sp->professional_title : "Praticien"},
                       {"description_specialite", sp ? sp->description.value_or("") : std::string()}};
  } else {
    // Placeholders keep the same keys when the cabinet is not found. specialty_name then stays
    // empty, so the follow-up is not gathered either.
    data["cabinet"] = {{"nom", "Non précisé"},
                       {"specialite", "Non précisée"},
                       {"titre_professionnel", "Praticien"},
                       {"description_specialite", ""}};
  }

  const auto age = gather_age(patient.date_naissance, ctx.today);
  // Anonymizing replaces the last and first names by placeholders at this point; the other entries
  // are the same in both modes.
  data["patient"] = {{"nom", anonymize ? "{{NOM}}" : patient.nom},
                     {"prenom", anonymize ? "{{PRENOM}}" : patient.prenom},
                     {"age", age ? Json(*age) : Json(nullptr)},
                     {"sexe", patient.sexe.empty() ? Json(nullptr) : Json(patient.sexe)},
                     {"motif_consultation", gather_text_or_null(patient.motif_consultation)},
                     {"antecedents_medicaux", gather_text_or_null(patient.antecedents_medicaux)},
                     {"antecedents_familiaux", gather_text_or_null(patient.antecedents_familiaux)},
                     {"traitements_en_cours", gather_text_or_null(patient.traitements_en_cours)},
                     {"allergies", gather_text_or_null(patient.allergies)},
                     {"medecin_traitant", gather_text_or_null(patient.medecin_traitant)},
                     {"medecin_prescripteur", gather_text_or_null(patient.medecin_prescripteur)}};

  // The template's tabs and enabled fields, in order: system fields read from the assessment's columns,
  // the others from its custom values.
  const auto layout = services::BilanTemplateService::get_template_for_bilan(s, bilan.id, bilan.cabinet_id);
  if (!layout) throw std::runtime_error("modèle introuvable pour le bilan " + std::to_string(bilan.id));
  const auto custom = services::BilanTemplateService::get_field_values(s, bilan.id);
  auto fields_by_tab = models::BilanTemplateTab::fields_by_tab(s, layout->id);
  // System fields are looked up here by technical name, custom ones by field id in the map above.
  const Json columns = bilan.to_dict();
  Json tabs = Json::object(), test_files = Json::object(), annexes = Json::object();
  // Carries the picture currently named by the assessment, which lets readable_image_path accept
  // that one path outside the cabinet's folder.
  ImageOwner owner{bilan.cabinet_id, bilan.id, bilan.resultat_dem_test};
  for (const auto& tab : layout->tabs(s)) {
    Json kept = Json::object();
    for (const auto& field : fields_by_tab[tab.id]) {
      if (!field.enabled) continue;
      Json value = nullptr;
      // A system field with no matching column stays null and is dropped below; custom values are
      // not consulted for it.
      if (field.is_system) {
        if (auto it = columns.find(field.technical_name); it != columns.end()) value = *it;
      } else if (auto it = custom.find(field.id); it != custom.end()) {
        value = it->second;
      }
      if (field.field_type == "image" && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        // A copy, since value may be replaced by the marker while the path is still needed for the
        // annexes.
        const std::string stored = value.get<std::string>();
        test_files[field.technical_name] = stored;
        // The marker replaces the path only when the picture was encoded, so it always refers to
        // an entry in out.images. Otherwise the stored path remains the value, and test_files and
        // annexes list it in both cases.
        if (auto image = encode_image(ctx.storage, ctx.upload_folder, stored, owner, ctx.file_key)) {
          image->field = field.technical_name;
          out.images.push_back(std::move(*image));
          value = "[IMAGE UPLOADÉE: " + field.technical_name + "]";
        }
        annexes[field.technical_name] = {{"path", stored}, {"label", field.label}, {"tab", tab.name}};
      }
      if (gather_blank(value)) continue;
      kept[field.technical_name] = {{"label", field.label}, {"value", std::move(value)}, {"type", field.field_type}};
    }
    // A tab with no kept field is left out entirely.
    if (!kept.empty()) tabs[tab.technical_name] = {{"name", tab.name}, {"fields", std::move(kept)}};
  }
  data["tabs"] = std::move(tabs);

  // The DEM charts as a picture when none was read from the template.
  const bool dem_read = std::any_of(out.images.begin(), out.images.end(),
                                    [](const EncodedImage& i) { return i.field == "resultat_dem_test"; });
  // Requires stored charts and no picture already read under resultat_dem_test; the measures and
  // the parsed charts are checked next, so an assessment with nothing but zeros gets no drawing.
  if (bilan.dem_charts_json && !bilan.dem_charts_json->empty() && !dem_read) {
    try {
      Json charts;
      if (gather_dem_measures(bilan) && gather_dem_charts(bilan.dem_charts_json, charts)) {
        // The converter receives the stored text wrapped as a JSON string; the parsed charts serve
        // only for the test above.
        const auto path = dem_test::convert_dem_charts_to_image(Json(*bilan.dem_charts_json), bilan.id, ctx.upload_folder,
                                                                ctx.file_cipher, {ctx.user_id, bilan.cabinet_id});
        if (path) {
          // The row and the object in memory are changed together, so later readers of bilan see
          // the new path.
          s.update("bilans", bilan.id, {{"resultat_dem_test", *path}});
          bilan.resultat_dem_test = *path;
          // Set once the path is recorded, even if encoding the picture then fails.
          out.dem_picture_made = true;
          // Must come before encode_image: the path is compared with this member, and the old
          // value would have the new picture refused.
          owner.dem_picture = *path;
          if (auto image = encode_image(ctx.storage, ctx.upload_folder, *path, owner, ctx.file_key)) {
            image->field = "resultat_dem_test";
            // The tabs are already moved into data, so this picture appears in the images,
            // test_files and annexes but has no marker among the tab fields.
            out.images.push_back(std::move(*image));
            test_files["resultat_dem_test"] = *path;
            annexes["resultat_dem_test"] = {{"path", *path}, {"label", "Résultat DEM Test"}, {"tab", "Tests"}};
          }
          QN_LOG_INFO("Image DEM générée automatiquement pour le bilan {}: {}", bilan.id, *path);
        }
      }
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Impossible de générer automatiquement l'image DEM pour le bilan {}: {}", bilan.id, e.what());
    }
  }

  data["seances_reeducation"] = gather_sessions(s, bilan);
  // Lower-casing makes "Orthoptie" and "ORTHOPTIE" match; any other specialty gets null without a
  // query.
  data["suivi_orthoptie"] = tmpl::utf8_lower(specialty_name) == "orthoptie" ? gather_follow_up(s, bilan, ctx.field_cipher)
                                                                             : Json(nullptr);
  // Moved in last because the DEM step may still add its picture to both maps.
  data["test_files"] = std::move(test_files);
  data["annexes_data"] = std::move(annexes);
  return out;
}

}  // namespace qn::ai
