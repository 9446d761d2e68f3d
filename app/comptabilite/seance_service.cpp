/*
 * Keeps billing sessions from the posted form to the database row, together with their scanned
 * prescriptions and the prices taken from the practice's acts. Scans live in file storage, outside
 * the SQL transaction, so create and update store a new scan first, then write the row, and take
 * the new file away again when the row cannot be written. Once a change is committed, the
 * practice's billing caches are dropped. Reading goes the other way: a scan is served only after a
 * session row has been found for its path, and the list builds its count and its page from one
 * shared condition.
 */
#include "app/comptabilite/seance_service.hpp"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/comptabilite/billing_service.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/pagination.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::comptabilite {

namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Given both to the page window and to the Pagination object in list(); the two must agree or the
// page count would not match the rows shown.
constexpr int kSeancesPerPage = 20;

// The act category condition over the alias `a`: "controle" and "reeducation" take their accented rows.
std::string categorie_condition(const std::string& categorie, sql::Params& params) {
  // The category travels as a bound parameter, and the returned text names only placeholders, so
  // the caller must run its query with this same `params`.
  params.emplace_back("categorie", categorie);
  if (categorie == "controle" || categorie == "reeducation") {
    params.emplace_back("categorie_accent", categorie == "controle" ? "contrôle" : "rééducation");
    // The parentheses matter because acts() appends this after an AND; without them the OR would
    // also let in other practices' and inactive acts.
    return "(a.categorie = :categorie OR a.categorie = :categorie_accent)";
  }
  return "a.categorie = :categorie";
}

// For JSON output only: 2550 cents become 25.5. Sums and shares are worked out in whole cents
// before they come here.
double money_number(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// total × percentage (hundredths of a percent), to the cent, half away from zero.
std::int64_t seance_share(std::int64_t total_cents, std::int64_t percent_hundredths) {
  // The percentage counts hundredths of a percent, so 70 % is 7000 and the divisor is 10000. For
  // 2605 cents at 7000 the product is 18235000; adding 5000 and dividing gives 1824, the rounding
  // of 1823.5.
  const std::int64_t product = total_cents * percent_hundredths;
  // Integer division cuts towards zero, so a negative product is turned positive, rounded and
  // turned back: -18235000 gives -1824, where adding 5000 directly would give -1823.
  return product >= 0 ? (product + 5000) / 10000 : -((-product + 5000) / 10000);
}

// An act of another practice gets the same answer as an act that does not exist, so every caller
// can pass an id straight from the request.
models::ActeType practice_act(sql::Session& s, std::int64_t cabinet_id, std::int64_t acte_id) {
  auto acte = models::ActeType::find(s, acte_id);
  if (!acte || acte->cabinet_id != cabinet_id) throw http::NotFound("Acte introuvable.");
  return *acte;
}

// Gives an empty string when the patient row is gone, so that a message or audit text can still be
// built.
std::string patient_full_name(sql::Session& s, std::int64_t patient_id) {
  const auto r = s.query_one("SELECT prenom, nom FROM patients WHERE id = :id", {{"id", patient_id}});
  return r ? r->get<std::string>("prenom") + " " + r->get<std::string>("nom") : std::string();
}

std::string act_name(sql::Session& s, std::int64_t acte_id) {
  const auto r = s.scalar("SELECT nom FROM acte_types WHERE id = :id", {{"id", acte_id}});
  return r ? r->as<std::string>() : std::string();
}

// Splits on "/" and keeps empty pieces, so "12//a.pdf" yields three parts with an empty middle
// one. It stops after five, which is enough for the caller to see that there are not exactly
// three. The parts are views into `path`, which must outlive them.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With `<=`, a trailing slash still yields its last, empty part, and an empty path yields one
  // empty part.
  while (start <= path.size() && out.size() <= 4) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Does not commit. The values come from the whole object passed in, so callers start from the
// loaded session and change only what they mean to change, then commit themselves.
void write_seance(sql::Session& s, const models::Seance& se) {
  s.update("seances", se.id, models::Seance::fields().update_params(se));
}

}  // namespace

// The comparison is exact after trimming, so a code in capitals is not recognised. The accented
// spellings are mapped first, and text outside the known codes gives nothing, which callers treat
// as no category chosen.
std::optional<std::string> usable_categorie(std::string_view posted) {
  const std::string t = text::strip_blanks(posted);
  if (t == "contrôle") return std::string("controle");
  if (t == "rééducation") return std::string("reeducation");
  for (const char* c : models::ActeType::kCategories)
    if (t == c) return t;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> act_choices(sql::Session& s, std::int64_t cabinet_id,
                                                             const std::optional<std::string>& categorie) {
  // The "0" entry stands for no act chosen and stays first whatever the category.
  std::vector<std::pair<std::string, std::string>> out{{"0", "Sélectionner un acte..."}};
  // acts() reads a missing category as "no filter" and would return every active act, so the
  // function must return here to offer none until a category is chosen.
  if (!categorie || categorie->empty()) return out;
  for (const auto& a : SeanceService::acts(s, cabinet_id, categorie))
    out.emplace_back(std::to_string(a["id"].get<std::int64_t>()),
                     a["nom"].get<std::string>() + " - " + utils::french_amount(a["tarif_cents"].get<std::int64_t>()));
  return out;
}

// Judges by what follows the last dot: "scan.v2.PDF" passes, while "scan" and "scan." are refused.
bool accepted_prescription(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(filename.substr(dot + 1));
  // Lowers ASCII letters only, by their fixed distance: "P" (80) becomes "p" (112). Other bytes
  // are left alone, and the result does not depend on the locale.
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "pdf" || ext == "jpg" || ext == "jpeg" || ext == "png";
}

std::string prescription_file_name(std::string_view uploaded, sql::Timestamp local_now) {
  // Splits the local time into its day and the time since midnight. Flooring, rather than
  // truncating, keeps the second part from being negative even for a date before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(local_now);
  const std::chrono::year_month_day d{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> t{std::chrono::floor<std::chrono::seconds>(local_now - day)};
  char prefix[32];
  // For 5 March 2024 at 09:07:02 this writes "20240305_090702_", which is 16 characters and the
  // closing zero, well within the buffer. Zero padding makes names sort by time.
  std::snprintf(prefix, sizeof prefix, "%04d%02u%02u_%02d%02d%02d_", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()), static_cast<int>(t.hours().count()),
                static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()));
  return prefix + services::StoragePathService::safe_filename(uploaded);
}

// `storage_` and `file_cipher_` may be null: the methods test them before use, and a missing one
// is handled like a failed store, a failed deletion or an unreadable scan.
SeanceService::SeanceService(std::shared_ptr<services::RedisService> redis,
                             std::shared_ptr<services::StorageService> storage,
                             std::shared_ptr<services::EncryptionService> file_cipher)
    : redis_(std::move(redis)), storage_(std::move(storage)), file_cipher_(std::move(file_cipher)) {}

// Returns either a path or a warning, not both. Trouble with the key, the cipher or the storage
// ends as a warning and a log line rather than an exception, so that a session can be saved even
// when its scan cannot.
std::pair<std::optional<std::string>, std::optional<std::string>> SeanceService::store_prescription(
    const PrescriptionUpload& scan, const services::Actor& actor) const {
  // For practice 12 this gives something like "12/ordonnances/20240305_090702_scan.pdf".
  // read_prescription() checks these three parts, so the shape must change in both places
  // together.
  const std::string path = std::to_string(actor.cabinet_id) + "/" + kPrescriptionFolder + "/" +
                           prescription_file_name(scan.filename, utils::local_reading(std::chrono::system_clock::now()));
  std::optional<crypto::Bytes> key;
  // A key lookup that throws is logged and then treated like a key that is absent.
  try {
    if (file_cipher_) key = file_cipher_->get_session_key(actor.user_id, actor.cabinet_id);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lecture clé de session pour l'ordonnance: {}", e.what());
  }
  // Without a key the scan is dropped rather than stored in clear, and the user is asked to sign
  // in again and add it once more.
  if (!key) {
    QN_LOG_WARNING("Ordonnance non enregistrée (pas de clé de session) pour user {}", actor.user_id);
    return {std::nullopt,
            "L'ordonnance n'a pas été enregistrée : la clé de chiffrement de votre session est indisponible, "
            "reconnectez-vous puis ajoutez-la à nouveau."};
  }
  try {
    const Bytes plain(scan.data.begin(), scan.data.end());
    // The enciphered pieces are joined into one block, the form that decrypt_stored() takes back
    // when the scan is served.
    const Bytes stored = services::file_cipher::join(services::file_cipher::encrypt_content(plain, *key));
    if (storage_ && storage_->save_file(stored, path)) return {path, std::nullopt};
    QN_LOG_ERROR("Échec de l'enregistrement de l'ordonnance {}", path);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de l'enregistrement de l'ordonnance {}: {}", path, e.what());
  }
  // Reached both when the storage answers false or is absent and when enciphering or saving
  // throws. The text already speaks of a saved session, so it must be shown only once the row is
  // written, as after_save() does.
  return {std::nullopt, "L'ordonnance n'a pas pu être enregistrée ; la séance a été enregistrée sans elle."};
}

// Lets no standard exception out. It is called from catch blocks, where a new exception would
// replace the one being passed on, and after commits, where the change is already made. A file
// that stays behind is only logged.
void SeanceService::delete_stored(const std::string& path) const {
  try {
    if (!storage_ || !storage_->delete_file(path)) QN_LOG_WARNING("Suppression de l'ordonnance {} impossible", path);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Suppression de l'ordonnance {} impossible: {}", path, e.what());
  }
}

SeanceSaved SeanceService::create(sql::Session& s, const SeanceInput& in, const PrescriptionUpload* scan,
                                  const services::Actor& actor) const {
  SeanceSaved out;
  std::optional<std::string> stored;
  // The scan goes first because the row needs its path. When storing fails, `stored` stays empty,
  // the warning is set and creation goes on.
  if (scan) std::tie(stored, out.prescription_warning) = store_prescription(*scan, actor);
  try {
    // Looked up inside the try, so that an act the practice does not have also takes away the scan
    // just stored.
    const auto acte = practice_act(s, actor.cabinet_id, in.acte_type_id);
    const auto settings = models::ParametresComptabilite::get_parametres(s, actor.cabinet_id, false);
    models::Seance se;
    se.cabinet_id = actor.cabinet_id;
    se.patient_id = in.patient_id;
    se.acte_type_id = acte.id;
    // The category is copied into the session, and edit_seance() prefers this copy to the act's
    // own category.
    se.acte_categorie = acte.categorie;
    se.orthoptiste_id = actor.user_id;
    se.date_seance = in.date_seance;
    // The total comes from the act's price at the time of saving, not from the form, so a later
    // price change does not reach the session until it is edited.
    se.montant_total = acte.tarif_ngap_ccam;
    // A payer switched off in the settings gets a share of 0 here and its disable switch set to
    // true below, whatever the form posted. If only `mutuelle_actif` is off, a posted
    // `part_mutuelle` of 780 is saved as 0 while `part_ameli` is kept.
    se.part_ameli = settings.ameli_actif ? in.part_ameli : 0;
    se.part_mutuelle = settings.mutuelle_actif ? in.part_mutuelle : 0;
    se.disable_ameli = settings.ameli_actif ? in.disable_ameli : true;
    se.disable_mutuelle = settings.mutuelle_actif ? in.disable_mutuelle : true;
    se.statut = in.statut;
    se.date_envoi_fse = in.date_envoi_fse;
    se.date_paiement = in.date_paiement;
    se.type_reglement = in.type_reglement;
    se.ordonnance = stored.has_value();
    se.piece_jointe = stored;
    se.commentaire_seance = in.commentaire_seance;
    out.seance = models::Seance::create(s, se);
    s.commit();
    out.patient_name = patient_full_name(s, in.patient_id);
    // Dropped after the commit: if it came before, another request could fill the caches again
    // from the old rows.
    drop_billing_caches(redis_.get(), actor.cabinet_id);
    services::audit::log_action(s, actor.user_id, "create_seance",
                                {.resource_type = "seance", .resource_id = out.seance.id,
                                 .details = "Création séance " + out.patient_name + " - " + acte.nom,
                                 .cabinet_id = actor.cabinet_id},
                                actor.ctx);
    return out;
  } catch (...) {
    if (stored) delete_stored(*stored);  // the session was not written: its scan goes too
    throw;
  }
}

// Works on its own copy of the session, so the caller's record keeps its old values. The practice
// and the practitioner are not touched, whoever makes the edit.
SeanceSaved SeanceService::update(sql::Session& s, models::Seance se, const SeanceInput& in,
                                  const PrescriptionUpload* scan, const services::Actor& actor) const {
  SeanceSaved out;
  // Checked before the scan is stored, so an unknown act ends the call with no file to clean up.
  const auto acte = practice_act(s, actor.cabinet_id, in.acte_type_id);
  std::optional<std::string> stored;
  if (scan) std::tie(stored, out.prescription_warning) = store_prescription(*scan, actor);
  // Must be read before the next line overwrites the path, since the old file is deleted by this
  // name later on.
  const std::optional<std::string> previous = se.piece_jointe;
  if (stored) se.piece_jointe = stored;
  se.patient_id = in.patient_id;
  se.acte_type_id = acte.id;
  se.acte_categorie = acte.categorie;
  se.date_seance = in.date_seance;
  se.montant_total = acte.tarif_ngap_ccam;
  se.part_ameli = in.part_ameli;
  se.part_mutuelle = in.part_mutuelle;
  se.disable_ameli = in.disable_ameli;
  se.disable_mutuelle = in.disable_mutuelle;
  se.statut = in.statut;
  se.date_envoi_fse = in.date_envoi_fse;
  se.date_paiement = in.date_paiement;
  se.type_reglement = in.type_reglement;
  // Worked out from the path that remains, so the flag is also right when no scan was posted or
  // when the new one failed and the old one stayed.
  se.ordonnance = se.piece_jointe && !se.piece_jointe->empty();
  se.commentaire_seance = in.commentaire_seance;
  // Rebuilt after the fields above have their new values, so that the search text is made from
  // those and not from the old ones.
  se.refresh_search_text();
  se.updated_at = sql::utc_now();
  try {
    // If the write or the commit fails, the row still names the old scan, so only the new file is
    // taken away and the error goes on to the caller.
    write_seance(s, se);
    s.commit();
  } catch (...) {
    if (stored) delete_stored(*stored);
    throw;
  }
  // The old scan goes once the new path is committed.
  if (stored && previous && !previous->empty()) delete_stored(*previous);
  out.seance = se;
  out.patient_name = patient_full_name(s, se.patient_id);
  drop_billing_caches(redis_.get(), actor.cabinet_id);
  services::audit::log_action(s, actor.user_id, "update_seance",
                              {.resource_type = "seance", .resource_id = se.id,
                               .details = "Modification séance " + out.patient_name + " - " + acte.nom,
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
  return out;
}

void SeanceService::remove(sql::Session& s, const models::Seance& se, const services::Actor& actor) const {
  const std::string patient = patient_full_name(s, se.patient_id), acte = act_name(s, se.acte_type_id);
  s.execute("DELETE FROM seances WHERE id = :id AND cabinet_id = :cabinet_id", {{"id", se.id}, {"cabinet_id", se.cabinet_id}});
  s.commit();
  // The file goes after the commit. A failed deletion then leaves a stray file, whereas the other
  // order could leave a session pointing at a scan that is gone.
  if (se.piece_jointe && !se.piece_jointe->empty()) delete_stored(*se.piece_jointe);
  drop_billing_caches(redis_.get(), actor.cabinet_id);
  services::audit::log_action(s, actor.user_id, "delete_seance",
                              {.resource_type = "seance", .resource_id = se.id,
                               .details = "Suppression séance " + patient + " - " + acte, .cabinet_id = actor.cabinet_id},
                              actor.ctx);
}

models::Seance SeanceService::quick_status(sql::Session& s, models::Seance se, const std::string& statut,
                                           std::optional<sql::Timestamp> date_envoi_fse,
                                           std::optional<sql::Timestamp> date_paiement,
                                           const services::Actor& actor) const {
  se.statut = statut;
  // A date that is not given leaves the stored one as it is, so this method can set or replace a
  // date but not clear it.
  if (date_envoi_fse) se.date_envoi_fse = date_envoi_fse;
  if (date_paiement) se.date_paiement = date_paiement;
  se.updated_at = sql::utc_now();
  write_seance(s, se);
  s.commit();
  drop_billing_caches(redis_.get(), actor.cabinet_id);
  return se;
}

void SeanceService::audit_attestation(sql::Session& s, const models::Seance& se, const services::Actor& actor) const {
  services::audit::log_action(s, actor.user_id, "generate_attestation",
                              {.resource_type = "seance", .resource_id = se.id,
                               .details = "Génération attestation pour " + patient_full_name(s, se.patient_id) + " - " +
                                          act_name(s, se.acte_type_id),
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
}

void SeanceService::delete_prescription(sql::Session& s, models::Seance se, const services::Actor& actor) const {
  // An empty path counts as no prescription, the same test as in update() and remove().
  if (!se.piece_jointe || se.piece_jointe->empty()) throw http::UserError("Aucune ordonnance à supprimer", 400);
  // Copied because the field is cleared below while the path is still needed for the audit text.
  const std::string path = *se.piece_jointe;
  delete_stored(path);
  se.piece_jointe = std::nullopt;
  se.updated_at = sql::utc_now();
  write_seance(s, se);
  s.commit();
  drop_billing_caches(redis_.get(), actor.cabinet_id);
  services::audit::log_action(s, actor.user_id, "delete_ordonnance",
                              {.resource_type = "seance", .resource_id = se.id,
                               .details = "Suppression ordonnance " + path + " - séance " +
                                          patient_full_name(s, se.patient_id),
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
}

ServedPrescription SeanceService::read_prescription(sql::Session& s, std::string_view path,
                                                    const models::User& user) const {
  const auto parts = path_parts(path);
  // A user of practice 12 can ask only for "12/ordonnances/<name>". A wrong shape, another
  // practice's number and an unsafe path all get the same "not found" answer, before the database
  // or the storage is touched.
  if (parts.size() != 3 || parts[0] != std::to_string(user.cabinet_id) || parts[1] != kPrescriptionFolder ||
      !services::StorageService::is_safe_relative_path(path))
    throw http::NotFound("Fichier introuvable");
  // The path must match a session's `piece_jointe` exactly, so a file that no row names any
  // longer, such as an old scan whose deletion failed, is not served.
  const auto owner = s.query_one(
      "SELECT orthoptiste_id FROM seances WHERE cabinet_id = :cabinet_id AND piece_jointe = :path",
      {{"cabinet_id", user.cabinet_id}, {"path", std::string(path)}});
  if (!owner) throw http::NotFound("Fichier introuvable");
  // Limits practitioners to the sessions credited to them; other roles have already been held to
  // their practice by the query above.
  if (user.is_orthoptiste() && owner->get<std::int64_t>("orthoptiste_id") != user.id)
    throw http::Forbidden("Vous ne pouvez accéder qu'à vos propres séances.");
  std::optional<Bytes> bytes = storage_ ? storage_->get_file(path) : std::nullopt;
  if (!bytes) throw http::NotFound("Fichier introuvable");
  ServedPrescription out{{}, std::string(parts[2])};
  // Scans without the enciphered form are sent unchanged and need no key.
  if (!services::file_cipher::looks_encrypted(*bytes)) {
    out.bytes.assign(bytes->begin(), bytes->end());  // kept as it was uploaded before scans were enciphered
    return out;
  }
  try {
    const auto key = file_cipher_ ? file_cipher_->get_session_key(user.id, user.cabinet_id) : std::nullopt;
    // Thrown so that a missing key and a failed decipherment end in the same catch, with one log
    // line and one refusal.
    if (!key) throw services::file_cipher::FileDecryptError("pas de clé de session");
    const auto plain = services::file_cipher::decrypt_stored(*bytes, *key);
    out.bytes.assign(plain.begin(), plain.end());
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Déchiffrement de l'ordonnance {} impossible: {}", path, e.what());
    throw http::Forbidden("Accès refusé - impossible de déchiffrer le fichier");
  }
  return out;
}

Json SeanceService::list(sql::Session& s, const services::data_sharing::Viewer& viewer, const SeanceSearch& search,
                         int page) const {
  // The condition is written for the alias `se`, which the count and the inner page query must
  // therefore both use for the sessions.
  const auto owners = services::data_sharing::owner_filter(s, redis_.get(), viewer, "se.orthoptiste_id", "comptabilite");
  // The patients are joined only for the page's rows: the count reads the sessions alone, and a search
  // picks the matching patients first (a practice holds far fewer patients than sessions).
  std::string where = " FROM seances se WHERE se.cabinet_id = :cabinet_id AND (" + owners.condition + ")";
  // Starts from the owner filter's own parameters, because its condition refers to them. Names
  // added below must not clash with those.
  sql::Params params = owners.params;
  // Bound once but used twice when a text is searched: for the sessions and for the patients in
  // the subquery.
  params.emplace_back("cabinet_id", viewer.cabinet_id);
  if (!search.query.empty()) {
    where +=
        " AND se.patient_id IN (SELECT p.id FROM patients p WHERE p.cabinet_id = :cabinet_id"
        " AND p.search_text LIKE :query ESCAPE '\\')";
    // The typed text is folded before it is compared with `search_text`, and like_contains()
    // prepares it for LIKE with the backslash that the ESCAPE clause names.
    params.emplace_back("query", text::like_contains(text::fold_for_search(search.query)));
  }
  if (search.date_debut) {
    where += " AND se.date_seance >= :date_debut";
    params.emplace_back("date_debut", utils::iso_date(*search.date_debut));
  }
  if (search.date_fin) {
    where += " AND se.date_seance <= :date_fin";
    params.emplace_back("date_fin", utils::iso_date(*search.date_fin));
  }
  if (!search.statut.empty()) {
    where += " AND se.statut = :statut";
    params.emplace_back("statut", search.statut);
  }
  if (search.orthoptiste_id) {
    where += " AND se.orthoptiste_id = :orthoptiste_id";
    params.emplace_back("orthoptiste_id", *search.orthoptiste_id);
  }
  // The count and the page share `where` and its parameters, so a filter added above reaches both,
  // and the total stays in step with the rows.
  const auto window = utils::page_window(s, "SELECT COUNT(*)" + where, params, page, kSeancesPerPage);
  Json items = Json::array();
  // Without page parameters the row query is skipped, and the page goes out with an empty array
  // and the counted total.
  if (window.page_params) {
    // The inner query cuts the page out before the joins; the outer one sorts again because a join
    // does not promise to keep the order. Sorting by id after the date gives sessions of the same
    // day a fixed place, so that none repeats or goes missing between pages. An act or
    // practitioner that is gone gives NULL, but a session without its patient row drops out of the
    // join.
    const std::string sql =
        "SELECT se.id AS id, se.date_seance AS date_seance, se.montant_total AS montant_total,"
        " se.part_ameli AS part_ameli, se.part_mutuelle AS part_mutuelle, se.statut AS statut,"
        " se.date_envoi_fse AS date_envoi_fse, se.date_paiement AS date_paiement, se.piece_jointe AS piece_jointe,"
        " se.orthoptiste_id AS orthoptiste_id, p.prenom AS prenom, p.nom AS nom,"
        " (SELECT a.nom FROM acte_types a WHERE a.id = se.acte_type_id) AS acte,"
        " (SELECT u.first_name || ' ' || u.last_name FROM users u WHERE u.id = se.orthoptiste_id) AS orthoptiste"
        " FROM (SELECT se.*" + where + " ORDER BY se.date_seance DESC, se.id DESC LIMIT :limit OFFSET :offset) se"
        " JOIN patients p ON p.id = se.patient_id ORDER BY se.date_seance DESC, se.id DESC";
    for (const auto& r : s.query(sql, *window.page_params)) {
      // Only a carrier for the model's own amount and colour formatting; just the status and the
      // total are filled in.
      models::Seance se;
      se.statut = r.get<std::string>("statut");
      se.montant_total = r["montant_total"].as_cents();
      // NULL and an empty path both mean no scan, and both go out as JSON null.
      const bool has_scan = !r["piece_jointe"].is_null() && !r.get<std::string>("piece_jointe").empty();
      items.push_back(Json{
          {"id", r.get<std::int64_t>("id")},
          {"date_seance", utils::french_date(r["date_seance"].as_timestamp())},
          {"patient", r.get<std::string>("prenom") + " " + r.get<std::string>("nom")},
          {"acte", r["acte"].is_null() ? std::string() : r.get<std::string>("acte")},
          {"orthoptiste", r["orthoptiste"].is_null() ? std::string() : r.get<std::string>("orthoptiste")},
          {"orthoptiste_id", r.get<std::int64_t>("orthoptiste_id")},
          {"montant_total", money_number(se.montant_total)},
          {"montant_formatted", se.get_montant_formatted()},
          {"part_ameli", utils::french_amount(r["part_ameli"].as_cents())},
          {"part_mutuelle", utils::french_amount(r["part_mutuelle"].as_cents())},
          {"statut", se.statut},
          {"statut_color", se.get_statut_color("badge")},
          {"date_envoi_fse", r["date_envoi_fse"].is_null() ? Json() : Json(utils::french_date(r["date_envoi_fse"].as_timestamp()))},
          {"date_paiement", r["date_paiement"].is_null() ? Json() : Json(utils::french_date(r["date_paiement"].as_timestamp()))},
          {"piece_jointe", has_scan ? Json(r.get<std::string>("piece_jointe")) : Json()}});
    }
  }
  // Uses the page held by `window`, the one the rows were read for, and not the `page` argument.
  return utils::Pagination(window.page, kSeancesPerPage, window.total).to_json(std::move(items));
}

Json SeanceService::acts(sql::Session& s, std::int64_t cabinet_id, const std::optional<std::string>& categorie) {
  std::string sql =
      "SELECT a.id AS id, a.nom AS nom, a.categorie AS categorie, a.tarif_ngap_ccam AS tarif FROM acte_types a"
      " WHERE a.cabinet_id = :cabinet_id AND a.is_active = :active";
  sql::Params params{{"cabinet_id", cabinet_id}, {"active", true}};
  // With no category, or an empty one, the active acts of all categories are returned.
  if (categorie && !categorie->empty()) sql += " AND " + categorie_condition(*categorie, params);
  // The id settles the order between acts of the same name.
  sql += " ORDER BY a.nom, a.id";
  Json out = Json::array();
  for (const auto& r : s.query(sql, params)) {
    const std::int64_t cents = r["tarif"].as_cents();
    // The price goes out in three forms: `tarif` as a number, `tarif_text`, and `tarif_cents`,
    // which act_choices() needs for its labels. The JSON route removes the last two.
    out.push_back(Json{{"id", r.get<std::int64_t>("id")},
                       {"nom", r.get<std::string>("nom")},
                       {"categorie", r.get<std::string>("categorie")},
                       {"tarif", money_number(cents)},
                       {"tarif_text", utils::cents_text(cents)},
                       {"tarif_cents", cents}});
  }
  return out;
}

Json SeanceService::tariff(sql::Session& s, std::int64_t cabinet_id, std::int64_t acte_id) {
  const auto acte = practice_act(s, cabinet_id, acte_id);
  const auto p = models::ParametresComptabilite::get_parametres(s, cabinet_id);
  // Each share is rounded to the cent on its own, and a payer switched off gets 0. A price of 2600
  // cents with percentages of 6000 and 4000 gives 1560 and 1040, sent as 15.6 and 10.4.
  const std::int64_t ameli = p.ameli_actif ? seance_share(acte.tarif_ngap_ccam, p.pourcentage_ameli) : 0;
  const std::int64_t mutuelle = p.mutuelle_actif ? seance_share(acte.tarif_ngap_ccam, p.pourcentage_mutuelle) : 0;
  return Json{{"tarif", money_number(acte.tarif_ngap_ccam)},
              {"part_ameli", money_number(ameli)},
              {"part_mutuelle", money_number(mutuelle)},
              {"ameli_actif", p.ameli_actif},
              {"mutuelle_actif", p.mutuelle_actif}};
}

}  // namespace qn::comptabilite
