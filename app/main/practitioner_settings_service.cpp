/*
 * Saves the practitioner settings with their logo, and handles the background colours, the start
 * guide mark and two per-user switches. save wraps write_settings, which swaps the logo file,
 * updates the row, then the background and theme, then audits; save turns a failure into a
 * rollback and a user-facing error. The switches go through set_flag, which commits, and write
 * their audit entry afterwards. Logo paths are built and old logos removed per practice id.
 */
#include "app/main/practitioner_settings_service.hpp"

#include "app/models/appointment_roles.hpp"
#include "app/models/roles.hpp"

#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/model_error.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/ascii.hpp"
#include "framework/sql/database.hpp"

namespace qn::main::practitioner_settings {

namespace {

constexpr const char* kNoAppointments =
    "La prise de rendez-vous en ligne est réservée aux praticiens qui reçoivent des patients.";

// Works byte by byte on a copy, so the length does not change.
std::string settings_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// Takes what follows the last dot: "Logo.Final.PNG" gives "png". No dot, or a dot at the end,
// gives an empty string, which matches no image type.
std::string extension(std::string_view filename) {
  const auto dot = filename.rfind('.');
  return dot == std::string_view::npos ? std::string() : settings_lower(filename.substr(dot + 1));
}

// Compares the eight bytes of the PNG signature; shorter content does not match.
bool is_png(std::string_view b) { return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }
// Asks for the three leading marker bytes and at least one more, so a file made of the marker
// alone is refused.
bool is_jpeg(std::string_view b) { return b.size() > 3 && b.starts_with("\xFF\xD8\xFF"); }

// Pads to two digits, 7 to "07" and 12 to "12", so that the stamps in logo names keep a fixed
// width and sort by time.
std::string settings_two(long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

// Looks at the name alone. logo_path relies on it to see whether a cleaned name is still an image
// name.
bool has_image_extension(std::string_view filename) {
  const std::string ext = extension(filename);
  return ext == "png" || ext == "jpg" || ext == "jpeg";
}

// Name and content have to agree: PNG bytes under a .jpg name are refused, while jpg and jpeg are
// treated alike. replace_logo does not call it, so it belongs before the upload is handed over.
bool is_acceptable_logo(std::string_view filename, std::string_view bytes) {
  const std::string ext = extension(filename);
  if (ext == "png") return is_png(bytes);
  if (ext == "jpg" || ext == "jpeg") return is_jpeg(bytes);
  return false;
}

// Practice 12 gets 12/cabinet/config/ followed by date, underscore, time, underscore and the
// cleaned name. The stamp stops at the second, so the same name sent twice within one second gives
// the same path; replace_logo allows for that.
std::string logo_path(std::int64_t cabinet_id, std::chrono::system_clock::time_point now, std::string_view filename) {
  using namespace std::chrono;
  const auto local = utils::local_reading(now);
  // Rounding down to the day splits the reading: the day gives the calendar date, and what is left
  // is the time since midnight.
  const auto d = floor<days>(local);
  const year_month_day ymd{d};
  const hh_mm_ss hms{local - d};
  const std::string stamp = std::to_string(static_cast<int>(ymd.year())) +
                            settings_two(static_cast<unsigned>(ymd.month())) + settings_two(static_cast<unsigned>(ymd.day())) + "_" +
                            settings_two(hms.hours().count()) + settings_two(hms.minutes().count()) + settings_two(hms.seconds().count());
  // Cleaned before it enters the path. The test that follows also catches a bare extension: ".png"
  // has 4 characters, which is 3 + 1, so it becomes "logo.png". The extension is then taken from
  // the original name, as the cleaned one may have lost it.
  std::string name = services::StoragePathService::safe_filename(filename);
  // A name made only of characters the cleaning drops keeps its image extension.
  if (!has_image_extension(name) || name.size() <= extension(name).size() + 1) name = "logo." + extension(filename);
  return std::to_string(cabinet_id) + "/cabinet/config/" + stamp + "_" + name;
}

// The new file is stored first and the old one removed after, so a failed save returns without a
// path and leaves the previous logo in place.
LogoResult replace_logo(services::StorageService& storage, std::int64_t cabinet_id, const std::optional<std::string>& previous,
                        std::string_view filename, std::string_view bytes, std::chrono::system_clock::time_point now) {
  LogoResult out;
  const std::string path = logo_path(cabinet_id, now, filename);
  const services::StorageService::Bytes data(bytes.begin(), bytes.end());
  if (!storage.save_file(data, path)) {
    QN_LOG_ERROR("Échec sauvegarde logo via services::StorageService: {}", path);
    return out;
  }
  QN_LOG_INFO("Logo sauvegardé via services::StorageService: {}", path);
  out.path = path;
  // Nothing to remove without a previous logo. When the old path equals the new one, the save has
  // just overwritten that file, and deleting it would delete the new logo.
  if (!previous || previous->empty() || *previous == path) return out;
  // The new logo is already stored here, so trouble removing the old one is logged as a warning
  // and does not fail the call.
  try {
    // A slash marks a full storage path; a bare name belongs to the older layout handled in the
    // other branch.
    if (previous->find('/') != std::string::npos) {
      // Only a file of this practice's own area is removed.
      if (!services::StoragePathService::validate_file_access(*previous, cabinet_id))
        throw std::runtime_error("chemin hors du cabinet: " + *previous);
      if (!storage.delete_file(*previous)) throw std::runtime_error("suppression refusée: " + *previous);
    } else if (*previous != "." && *previous != ".." && previous->find('\\') == std::string::npos) {
      // A bare name is looked up in the practice's own cabinet folder. Dots and backslashes were
      // ruled out just above, so it stays a single name inside that folder.
      const auto legacy = storage.upload_folder() / std::to_string(cabinet_id) / "cabinet" / *previous;
      std::error_code ec;
      // The error_code form does not throw, and a file that is already gone reads as false, so
      // there is simply nothing to do.
      if (std::filesystem::is_regular_file(legacy, ec)) {
        std::filesystem::remove(legacy, ec);
        if (ec) throw std::runtime_error(ec.message());
      }
    }
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Erreur suppression ancien logo: {}", e.what());
  }
  return out;
}

namespace {

// The statement must use :v, :now and :id. It commits at once, which also commits whatever else
// was pending on the session.
void set_flag(sql::Session& s, const char* update, std::int64_t user_id, bool enabled) {
  s.execute(update, {{"v", enabled}, {"now", sql::utc_now()}, {"id", user_id}});
  s.commit();
}

// Masculine singular, to agree with "RDV en ligne". The payment switch needs the feminine plural
// and spells its own words.
std::string onoff(bool on) { return on ? "activé" : "désactivé"; }

// Does the work without catching anything: errors pass up to save, which owns the rollback.
void write_settings(sql::Session& s, services::StorageService* storage, const SettingsUpdate& u,
                    const std::optional<LogoUpload>& logo, const services::Actor& actor,
                    std::chrono::system_clock::time_point now) {
  using models::ParametresOrthoptiste;
  // Read before the update, because the current logo name is needed to remove the old file.
  const auto current = ParametresOrthoptiste::get_parametres(s, actor.cabinet_id).value();
  // The logo name is set when there is both an upload and a storage service; otherwise it stays
  // unset. The text fields are handed over as optionals, so a blank stays an absent value.
  ParametresOrthoptiste::Identity identity;
  if (logo && storage)
    identity.logo_filename =
        replace_logo(*storage, actor.cabinet_id, current.logo_filename, logo->filename, logo->bytes, now).path;
  identity.nom = u.nom;
  identity.prenom = u.prenom;
  identity.numero_rpps = u.numero_rpps;
  identity.telephone = u.telephone;
  identity.email = u.email;
  identity.site_internet = u.site_internet;
  identity.adresse = u.adresse;
  identity.header_html = u.header_html;
  identity.footer_html = u.footer_html;
  identity.updated_by_id = actor.user_id;
  identity.cabinet_id = actor.cabinet_id;
  // The returned row is the one the background and theme updates below are applied to.
  auto saved = ParametresOrthoptiste::update_parametres(s, identity).value();
  // One filled colour is enough to send the whole background, with both flags. With four blanks
  // the block is skipped and the flags are not sent either.
  if (!u.ball1_color1.empty() || !u.ball1_color2.empty() || !u.ball2_color1.empty() || !u.ball2_color2.empty()) {
    ParametresOrthoptiste::Background b;
    b.ball1_color1 = u.ball1_color1;
    b.ball1_color2 = u.ball1_color2;
    b.ball2_color1 = u.ball2_color1;
    b.ball2_color2 = u.ball2_color2;
    b.use_gradient = u.use_gradient;
    b.spheres_enabled = u.spheres_enabled;
    saved.update_background_colors(s, b);
  }
  // A blank theme means no change of theme.
  if (!u.ui_theme.empty()) saved.update_ui_theme(s, u.ui_theme);
  services::audit::log_action(s, actor.user_id, "update_parametres_orthoptiste",
                    {.details = "Modification paramètres orthoptiste - " + u.prenom.value_or("") + " " +
                                u.nom.value_or("")},
                    actor.ctx);
}

}  // namespace

// A ModelError keeps its own text for the user; anything else becomes a 500 with a fixed message.
// Both roll back before throwing, so the caller gets the session without a half-done transaction.
void save(sql::Session& s, services::StorageService* storage, const SettingsUpdate& update, const std::optional<LogoUpload>& logo,
          const services::Actor& actor, std::chrono::system_clock::time_point now) {
  try {
    write_settings(s, storage, update, logo, actor, now);
  } catch (const models::ModelError& e) {
    s.rollback();
    throw http::UserError(e.what());
  } catch (const std::exception& e) {
    s.rollback();
    // The database's own text stays in the log.
    QN_LOG_ERROR("Erreur mise à jour paramètres orthoptiste: {}", e.what());
    // The user's message is the fixed text; the original one is passed beside it as a separate
    // argument.
    throw http::UserError("erreur interne", 500, e.what());
  }
}

// Must offer the keys fill_form reads from get_background_colors, since callers of
// background_colours get one or the other without knowing which.
nlohmann::ordered_json default_background_colours() {
  return {{"ball1_color1", "#1845ad"}, {"ball1_color2", "#23a2f6"}, {"ball2_color1", "#424040"},
          {"ball2_color2", "#f09819"}, {"use_gradient", true},      {"spheres_enabled", true}};
}

// Colours are decoration, so a failed read is logged and answered with the defaults instead of
// breaking the page that asked.
nlohmann::ordered_json background_colours(sql::Session& s, std::int64_t cabinet_id) {
  try {
    return models::ParametresOrthoptiste::get_parametres(s, cabinet_id).value().get_background_colors();
  } catch (const std::exception& e) {
    // Clears the failed transaction, so that the page's later queries on this session can still
    // run.
    s.rollback();
    QN_LOG_ERROR("Erreur récupération couleurs arrière-plan: {}", e.what());
    return default_background_colours();
  }
}

// The test on :no makes repeats harmless: a second call matches no row, and updated_at keeps the
// time of the first.
void mark_start_guide_seen(sql::Session& s, std::int64_t cabinet_id) {
  s.execute("UPDATE cabinets SET onboarding_completed = :yes, updated_at = :now"
            " WHERE id = :id AND onboarding_completed = :no",
            {{"yes", true}, {"no", false}, {"now", sql::utc_now()}, {"id", cabinet_id}});
  s.commit();
}

// Loads the account a switch is about to act on. An unknown id gives not found, an account of
// another practice gives forbidden, so a returned user belongs to the given practice.
models::User colleague(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  auto target = models::User::find(s, user_id);
  if (!target) throw http::NotFound("Utilisateur non trouvé");
  if (target->cabinet_id != cabinet_id) throw http::Forbidden("Accès non autorisé");
  return std::move(*target);
}

// Lists active accounts of the practice with one of two roles, each with its current switch state.
// The id ends the sort so that namesakes keep a stable order.
nlohmann::ordered_json online_booking_practitioners(sql::Session& s, std::int64_t cabinet_id) {
  static constexpr const char* kPractitioners =
      "SELECT u.id, u.first_name, u.last_name, u.username, u.rdv_en_ligne_enabled FROM users u"
      " JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c AND u.is_active = :on"
      " AND r.name IN (:rp, :ro) ORDER BY u.last_name, u.first_name, u.id";
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The accounts that hold appointments (models::roles::holds_appointments), as the booking site offers them.
  for (const auto& r : s.query(kPractitioners, {{"c", cabinet_id},
                                                {"on", true},
                                                {"rp", models::roles::kPraticien},
                                                {"ro", models::roles::kOrthoptiste}})) {
    // Missing names read as empty strings. With both missing the result is a single space, which
    // the next test takes as blank, and the username is shown instead.
    std::string name = r.opt<std::string>("first_name").value_or("") + " " + r.opt<std::string>("last_name").value_or("");
    if (name.find_first_not_of(' ') == std::string::npos) name = r.get<std::string>("username");
    out.push_back({{"id", r.get<std::int64_t>("id")}, {"name", name}, {"enabled", r.get<bool>("rdv_en_ligne_enabled")}});
  }
  return out;
}

// The role tested is that of the account being switched, not of the person acting. The user object
// is not modified; callers should use the returned state.
bool set_rdv_en_ligne(sql::Session& s, const models::User& target, bool enabled, const models::User* by,
                      const services::Actor& actor) {
  // Switching off stays open to every account, so that a flag left on by an earlier role can be cleared.
  if (enabled && !models::roles::holds_appointments(target.role_name)) throw http::UserError(kNoAppointments, 400);
  set_flag(s, "UPDATE users SET rdv_en_ligne_enabled = :v, updated_at = :now WHERE id = :id", target.id, enabled);
  // The acting person is named when given: "RDV en ligne activé pour" the target, then "par" the
  // other. With a null by, the sentence stops at the target.
  std::string details = "RDV en ligne " + onoff(enabled) + " pour " + target.get_full_name();
  if (by) details += " par " + by->get_full_name();
  services::audit::log_action(s, actor.user_id, "toggle_rdv_en_ligne", {.details = details}, actor.ctx);
  return enabled;
}

// Unlike the booking switch, this one asks for no particular role. The flag is committed before
// the audit entry is written, so a failed update leaves no entry.
bool set_notifications_paiement(sql::Session& s, const models::User& user, bool enabled, const services::Actor& actor) {
  set_flag(s, "UPDATE users SET notifications_paiement_actives = :v, updated_at = :now WHERE id = :id", user.id,
           enabled);
  services::audit::log_action(s, actor.user_id, "toggle_notifications_paiement",
                    {.details = std::string("Notifications de paiement ") + (enabled ? "activées" : "désactivées") +
                                " pour " + user.get_full_name()},
                    actor.ctx);
  return enabled;
}

}  // namespace qn::main::practitioner_settings
