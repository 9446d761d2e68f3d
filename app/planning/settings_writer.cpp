/*
 * Applies the changes made to a practice's planning settings: services, holidays, absences, weekly
 * working hours and availability. The acting user supplies the practice and the author of the rows
 * created here. Services and weekly schedules are written, then audited, then committed, whereas
 * absences are committed first and audited last. Absence and schedule changes also drop the
 * practitioner's cached planning, after the commit, so that a reader refilling the cache finds the
 * new rows. Name and date conflicts are raised as 409 user errors before anything is written.
 */
#include "app/planning/settings_writer.hpp"

#include <chrono>
#include <map>
#include <set>

#include "app/base/actor.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/planning/availability.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/catalogue/type_sync_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::planning {

namespace {

// Fixed look of the services made by `import_prestations`, which takes name, price and category
// from the act type and only the duration from the request.
constexpr const char* kImportColour = "#3B82F6";
constexpr const char* kImportIcon = "fas fa-stethoscope";

// The calendar reads the practitioner's planning from the cache: dropped after a change; a cache failure
// only logs.
void drop_planning_cache(services::RedisService* cache, std::int64_t cabinet_id, std::int64_t orthoptiste_id) {
  // A null cache is accepted and means there is nothing to drop.
  if (!cache) return;
  try {
    // Callers have already committed when they get here, so an exception must not escape: it would
    // report a failure for a change that is stored.
    cache->invalidate_rdv_cache(cabinet_id, orthoptiste_id);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Cache du planning non mis à jour: {}", e.what());
  }
}

// There is no filter on `is_active`, so a deactivated act type still holds its name. Act types are
// searched rather than services because creating a service also creates an act type.
bool act_name_taken(sql::Session& s, std::int64_t cabinet_id, const std::string& nom) {
  return s.scalar("SELECT 1 FROM acte_types WHERE cabinet_id = :c AND nom = :n", {{"c", cabinet_id}, {"n", nom}})
      .has_value();
}

}  // namespace

// Creates the service together with its act type through `type_sync`, and returns the id of the
// service. The name check comes first so that a conflict leaves nothing to undo.
std::int64_t create_prestation(sql::Session& s, const services::Actor& actor, const PrestationValues& values) {
  if (act_name_taken(s, actor.cabinet_id, values.nom)) {
    QN_LOG_ERROR("Erreur création prestation: un type d'acte porte déjà le nom {}", values.nom);
    throw http::UserError(kActNameTaken, 409);
  }
  services::type_sync::NewPrestation in;
  in.name = values.nom;
  in.label = values.categorie;
  // An empty description is left unset in the request instead of being passed as an empty string.
  if (!values.description.empty()) in.description = values.description;
  in.icon = values.icon;
  in.duree_minutes = values.duree_minutes;
  in.tarif_cents = values.montant_cents;
  in.hex_color = values.couleur;
  const auto made = services::type_sync::create_from_prestation(s, actor.cabinet_id, actor.user_id, in);
  // The request filled above says nothing about the active state, so an inactive service is
  // created first and then switched off through the id just returned.
  if (!values.is_active)
    s.execute("UPDATE prestations SET is_active = :no WHERE id = :id", {{"no", false}, {"id", made.prestation.id}});
  // The audit row commits the service with it.
  services::audit::log_action(s, actor.user_id, "creation_prestation",
                              {.resource_type = "prestation", .resource_id = made.prestation.id,
                               .details = "Création prestation " + values.nom + " avec synchronisation (ActeType #" +
                                          std::to_string(made.acte.id) + ")"});
  // Comes after the optional deactivation and the audit entry, so a service meant to be inactive
  // is not committed here while still active.
  s.commit();
  return made.prestation.id;
}

// The statement below finds the service by id alone, so the caller must pass one already read for
// the actor's practice, as `shared_prestation` does.
void update_prestation(sql::Session& s, const services::Actor& actor, models::Prestation prestation,
                       const PrestationValues& values) {
  // The name is checked only when it changes. A service has an act type synchronised with it, so
  // checking an unchanged name could find that act type and refuse a plain edit of the price or
  // duration.
  if (values.nom != prestation.nom && act_name_taken(s, actor.cabinet_id, values.nom)) {
    QN_LOG_ERROR("Erreur modification prestation: un type d'acte porte déjà le nom {}", values.nom);
    throw http::UserError(kActNameTaken, 409);
  }
  services::type_sync::PrestationChange change;
  change.nom = values.nom;
  change.duree_minutes = values.duree_minutes;
  change.montant_cents = values.montant_cents;
  change.hex_color = values.couleur;
  change.icon = values.icon;
  change.description = values.description;
  // The sync gets both names: `nom` is the new one, this is the one held before the edit.
  change.old_name = prestation.nom;
  services::type_sync::update_from_prestation(s, prestation, change);
  // Category and active state are not part of the change passed to the sync, so they are written
  // here, before the same commit.
  s.execute("UPDATE prestations SET categorie = :cat, is_active = :a, updated_at = :u WHERE id = :id",
            {{"cat", values.categorie}, {"a", values.is_active}, {"u", sql::utc_now()}, {"id", prestation.id}});
  services::audit::log_action(s, actor.user_id, "modification_prestation",
                              {.resource_type = "prestation", .resource_id = prestation.id,
                               .details = "Modification prestation " + values.nom});
  s.commit();
}

// Returns true when the service was only deactivated and false when its row was deleted, so the
// caller can word its message. Neither branch touches the act types.
bool remove_prestation(sql::Session& s, const services::Actor& actor, const models::Prestation& prestation) {
  // One appointment is enough, whatever its date or state. The row is then kept so that the
  // appointment's `prestation_id` still leads to a service.
  const bool used = s.scalar("SELECT 1 FROM rendezvous WHERE prestation_id = :id", {{"id", prestation.id}}).has_value();
  if (used) {
    s.execute("UPDATE prestations SET is_active = :no WHERE id = :id", {{"no", false}, {"id", prestation.id}});
    services::audit::log_action(s, actor.user_id, "desactivation_prestation",
                                {.resource_type = "prestation", .resource_id = prestation.id,
                                 .details = "Désactivation prestation " + prestation.nom + " (utilisée dans des RDV)"});
  } else {
    s.execute("DELETE FROM prestations WHERE id = :id", {{"id", prestation.id}});
    services::audit::log_action(s, actor.user_id, "suppression_prestation",
                                {.resource_type = "prestation", .resource_id = prestation.id,
                                 .details = "Suppression prestation " + prestation.nom});
  }
  s.commit();
  return used;
}

// Turns chosen act types into services, line by line. A refused line does not stop the others: it
// goes to `ignorees` with its reason, while created ones go to `creees`. Lines are handled in
// request order, which matters when two of them share a name.
ImportResult import_prestations(sql::Session& s, const services::Actor& actor, const std::vector<ImportLine>& lines) {
  // The practice's active act types and active services' names, read once.
  std::map<std::int64_t, models::ActeType> actes;
  // Indexed by id so that each line is resolved without another query, and limited to the
  // practice's active act types.
  for (const auto& r : s.query("SELECT " + models::ActeType::fields().select_list() +
                                   " FROM acte_types WHERE cabinet_id = :c AND is_active = :yes",
                               {{"c", actor.cabinet_id}, {"yes", true}})) {
    auto a = models::ActeType::fields().from_row(r);
    actes.emplace(a.id, std::move(a));
  }
  std::set<std::string> taken;
  // Only active services reserve their name; a deactivated one does not block an import under the
  // same name.
  for (const auto& r : s.query("SELECT nom FROM prestations WHERE cabinet_id = :c AND is_active = :yes",
                               {{"c", actor.cabinet_id}, {"yes", true}}))
    taken.insert(r.get<std::string>("nom"));
  ImportResult out;
  for (const auto& line : lines) {
    const auto found = actes.find(line.acte_id);
    // An id that is unknown, inactive or from another practice is skipped silently and appears in
    // neither result list.
    if (found == actes.end()) continue;
    const auto& acte = found->second;
    // Tested before the duration, so a line failing on both counts is reported for its name.
    if (taken.count(acte.nom)) {
      out.ignorees.push_back({acte.nom, "Une prestation avec ce nom existe déjà"});
      continue;
    }
    // Online booking reads the duration as the form bounds it.
    if (line.duree_minutes < 5 || line.duree_minutes > 480) {
      out.ignorees.push_back({acte.nom, "La durée doit être entre 5 minutes et 8 heures"});
      continue;
    }
    models::Prestation p;
    p.cabinet_id = actor.cabinet_id;
    p.nom = acte.nom;
    // The check above leaves a value from 5 to 480, so the narrowing cast loses nothing.
    p.duree_minutes = static_cast<int>(line.duree_minutes);
    // Copied without conversion, as both fields hold the amount in the same unit.
    p.montant = acte.tarif_ngap_ccam;
    p.categorie = acte.categorie;
    p.couleur = kImportColour;
    p.icon = kImportIcon;
    p.description = "Importé depuis le type d'acte: " + acte.nom;
    p.is_active = true;
    p.created_by = actor.user_id;
    // Written directly through the model rather than through `type_sync` as in
    // `create_prestation`, since the act type already exists.
    models::Prestation::create(s, p);
    // Reserves the name for the rest of the request. If act 7 is sent twice, with 30 then 45
    // minutes, the first line creates a 30-minute service and the second is ignored as a
    // duplicate.
    taken.insert(acte.nom);
    out.creees.push_back({acte.nom, line.duree_minutes, acte.tarif_ngap_ccam});
  }
  // An import that created nothing leaves no audit entry, though the commit below still runs.
  if (!out.creees.empty())
    services::audit::log_action(s, actor.user_id, "import_prestations_from_actes",
                                {.resource_type = "prestation",
                                 .details = "Import de " + std::to_string(out.creees.size()) +
                                            " prestations depuis types d'actes"});
  s.commit();
  return out;
}

void add_holiday(sql::Session& s, const services::Actor& actor, sql::Timestamp day, const std::string& nom,
                 bool is_active) {
  // The day is compared as its text, as the slot check reads it.
  const std::string day_text = utils::iso_date(std::chrono::floor<std::chrono::days>(day));
  // The active flag is not tested, so an inactive holiday also occupies its date and a second one
  // is refused.
  if (s.scalar("SELECT 1 FROM jours_feries WHERE cabinet_id = :c AND date = :d", {{"c", actor.cabinet_id}, {"d", day_text}}))
    throw http::UserError("Un jour férié existe déjà pour cette date.", 409);
  models::JourFerie j;
  j.cabinet_id = actor.cabinet_id;
  j.date = day;
  j.nom = nom;
  j.is_active = is_active;
  j.created_by = actor.user_id;
  models::JourFerie::create(s, j);
  s.commit();
}

// Stores the absence, cancels the appointments it affects and returns how many were cancelled.
// `absence` is a private copy whose practice and author are overwritten from the actor, whatever
// the caller had put there.
std::size_t declare_absence(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                            models::Absence absence, const std::string& practitioner_name) {
  absence.cabinet_id = actor.cabinet_id;
  absence.created_by = actor.user_id;
  // The created object replaces the copy because the cancellation and the audit entry below work
  // from the stored absence, including its id.
  absence = models::Absence::create(s, absence);
  // Runs before the commit. Committing first would leave a stored absence with its appointments
  // still in place if the cancellation failed.
  const std::size_t cancelled = annuler_rdv_concernes(s, absence).size();
  s.commit();
  // Must follow the commit: dropped earlier, the cache could be refilled by a reader that still
  // sees the old planning.
  drop_planning_cache(cache, absence.cabinet_id, absence.orthoptiste_id);
  services::audit::log_action(s, actor.user_id, "creation_absence",
                              {.resource_type = "absence", .resource_id = absence.id,
                               .details = "Déclaration absence " + practitioner_name + " - " +
                                          utils::iso_date(absence.date_debut) + " au " +
                                          utils::iso_date(absence.date_fin)});
  return cancelled;
}

void change_absence(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                    const models::Absence& changed, const std::string& practitioner_name) {
  // Decides whether hours are kept. An all-day absence stores NULL for both, even if `changed`
  // still carries hours from when it covered part of a day.
  const bool all_day = changed.all_day();
  // Rewrites all the editable columns at once, so `changed` must be a complete absence and not
  // just the modified fields. An absent hour or note is stored as NULL. The practice in the WHERE
  // clause keeps an id from elsewhere from being updated.
  s.execute("UPDATE absences SET orthoptiste_id = :o, date_debut = :d, date_fin = :f, is_all_day = :a, "
            "heure_debut = :hd, heure_fin = :hf, type_absence = :t, motif = :m, notes = :n, updated_at = :u "
            "WHERE id = :id AND cabinet_id = :c",
            {{"o", changed.orthoptiste_id},
             {"d", utils::iso_date(changed.date_debut)},
             {"f", utils::iso_date(changed.date_fin)},
             {"a", all_day},
             {"hd", all_day || !changed.heure_debut ? sql::Value() : sql::Value(*changed.heure_debut)},
             {"hf", all_day || !changed.heure_fin ? sql::Value() : sql::Value(*changed.heure_fin)},
             {"t", changed.type_absence},
             {"m", changed.motif},
             {"n", changed.notes ? sql::Value(*changed.notes) : sql::Value()},
             {"u", sql::utc_now()},
             {"id", changed.id},
             {"c", actor.cabinet_id}});
  s.commit();
  drop_planning_cache(cache, actor.cabinet_id, changed.orthoptiste_id);
  services::audit::log_action(s, actor.user_id, "modification_absence",
                              {.resource_type = "absence", .resource_id = changed.id,
                               .details = "Modification absence " + practitioner_name + " - " +
                                          utils::iso_date(changed.date_debut) + " au " +
                                          utils::iso_date(changed.date_fin)});
}

// Returns false, with nothing deleted, dropped or logged, when the id does not match an absence of
// the practice.
bool delete_absence(sql::Session& s, services::RedisService* cache, const services::Actor& actor, std::int64_t id) {
  const auto row = s.query_one("SELECT a.orthoptiste_id, a.date_debut, a.date_fin, u.first_name, u.last_name "
                               "FROM absences a JOIN users u ON u.id = a.orthoptiste_id WHERE a.id = :id AND a.cabinet_id = :c",
                               {{"id", id}, {"c", actor.cabinet_id}});
  if (!row) return false;
  // The practitioner, name and dates are taken out before the DELETE because the cache drop and
  // the audit text need them once the row is gone.
  const auto orthoptiste_id = row->get<std::int64_t>("orthoptiste_id");
  const std::string name = row->get<std::string>("first_name") + " " + row->get<std::string>("last_name");
  const std::string dates = utils::iso_date(row->get<sql::Timestamp>("date_debut")) + " au " +
                            utils::iso_date(row->get<sql::Timestamp>("date_fin"));
  s.execute("DELETE FROM absences WHERE id = :id AND cabinet_id = :c", {{"id", id}, {"c", actor.cabinet_id}});
  s.commit();
  drop_planning_cache(cache, actor.cabinet_id, orthoptiste_id);
  services::audit::log_action(s, actor.user_id, "suppression_absence",
                              {.resource_type = "absence", .resource_id = id,
                               .details = "Suppression absence " + name + " - " + dates});
  return true;
}

// Replaces the practitioner's whole week. The position in `days` is the stored weekday number, so
// the list must be in week order and include the days off: the third entry is saved as
// `jour_semaine` 2. An empty list erases the week.
void save_working_hours(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                        std::int64_t orthoptiste_id, const std::string& full_name, const std::vector<WeekDay>& days) {
  // The commit comes only after the new rows are created, so the old week is not committed as
  // deleted before its replacement exists.
  s.execute("DELETE FROM horaires_travail WHERE orthoptiste_id = :o AND cabinet_id = :c",
            {{"o", orthoptiste_id}, {"c", actor.cabinet_id}});
  for (std::size_t jour = 0; jour < days.size(); ++jour) {
    const auto& day = days[jour];
    models::HoraireTravail h;
    h.cabinet_id = actor.cabinet_id;
    h.orthoptiste_id = orthoptiste_id;
    h.jour_semaine = static_cast<int>(jour);
    h.is_active = day.active;
    // A day off still gets a row, but its hours are not copied even if the form sent some.
    if (day.active) {
      h.heure_debut = day.debut;
      h.heure_fin = day.fin;
      h.pause_debut = day.pause_debut;
      h.pause_fin = day.pause_fin;
    }
    h.created_by = actor.user_id;
    models::HoraireTravail::create(s, h);
  }
  services::audit::log_action(s, actor.user_id, "configuration_horaires_travail",
                              {.resource_type = "horaire_travail", .resource_id = orthoptiste_id,
                               .details = "Configuration horaires de travail " + full_name});
  s.commit();
  drop_planning_cache(cache, actor.cabinet_id, orthoptiste_id);
}

void create_default_hours(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                          std::int64_t orthoptiste_id, const std::string& full_name) {
  // The rows come from the model. Unlike `save_working_hours`, this function issues no DELETE of
  // its own beforehand.
  models::HoraireTravail::creer_horaires_defaut(s, orthoptiste_id, actor.cabinet_id, actor.user_id);
  services::audit::log_action(s, actor.user_id, "creation_horaires_defaut",
                              {.resource_type = "horaire_travail", .resource_id = orthoptiste_id,
                               .details = "Création horaires par défaut " + full_name});
  s.commit();
  drop_planning_cache(cache, actor.cabinet_id, orthoptiste_id);
}

// Works like `save_working_hours`, replacing the week under the same weekday numbering, but here a
// day off is expressed by having no row.
void save_availability(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                       std::int64_t orthoptiste_id, const std::string& full_name, const std::vector<WeekDay>& days) {
  s.execute("DELETE FROM disponibilites_orthoptiste WHERE orthoptiste_id = :o AND cabinet_id = :c",
            {{"o", orthoptiste_id}, {"c", actor.cabinet_id}});
  for (std::size_t jour = 0; jour < days.size(); ++jour) {
    const auto& day = days[jour];
    // Skipping keeps the index moving, so later days keep their number: active, off, active gives
    // rows for days 0 and 2.
    if (!day.active) continue;
    models::DisponibiliteOrthoptiste d;
    d.cabinet_id = actor.cabinet_id;
    d.orthoptiste_id = orthoptiste_id;
    d.jour_semaine = static_cast<int>(jour);
    // A missing start or end becomes an empty string, so the caller has to provide both for an
    // active day. The breaks stay optional and are passed on as they are.
    d.heure_debut = day.debut.value_or("");
    d.heure_fin = day.fin.value_or("");
    d.pause_debut = day.pause_debut;
    d.pause_fin = day.pause_fin;
    d.created_by = actor.user_id;
    models::DisponibiliteOrthoptiste::create(s, d);
  }
  services::audit::log_action(s, actor.user_id, "configuration_disponibilites",
                              {.resource_type = "disponibilite", .resource_id = orthoptiste_id,
                               .details = "Configuration disponibilités " + full_name});
  s.commit();
  // Done last, as in the other schedule changes, so that the next calendar read rebuilds from the
  // committed week.
  drop_planning_cache(cache, actor.cabinet_id, orthoptiste_id);
}

}  // namespace qn::planning
