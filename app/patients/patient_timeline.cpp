/*
 * Gathers what one patient's page shows by querying source after source through the same session.
 * Each row becomes a small JSON object that goes two ways: into the list of its kind, and wrapped
 * by event() into a common shape for the timeline. The users' names are read first because every
 * block resolves its author through them. For the tables queried here, scope() builds the WHERE
 * text together with its bound values, and the two must stay paired. Events pile up source by
 * source and are sorted only at the end, on their ISO day.
 */
#include "app/patients/patient_timeline.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "app/services/data_sharing_service.hpp"
#include "app/models/patient_file.hpp"
#include "app/services/records/document_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::patients::patient_timeline {

namespace {

using Json = nlohmann::ordered_json;
using services::data_sharing::Viewer;

// The time of day is dropped, so two rows of one day count as equal in the timeline's sort. NULL
// gives an empty text, which sorts after every real date.
std::string iso_day(const sql::Value& v) {
  if (v.is_null()) return {};
  return utils::iso_date(utils::day_of(v.as_timestamp()));
}

// Works from the ISO text so that "date" and "date_fr" describe the same day. The text may be
// empty, since iso_day returns that for NULL.
std::string french_day(const std::string& iso) { return utils::french_date_of_iso(iso); }

// NULL and an empty text become the same value, which lets callers test empty() alone.
std::string text_or_empty(const sql::Row& r, std::string_view column) {
  const auto& v = r[column];
  return v.is_null() ? std::string() : v.as_string();
}

// Keeps NULL apart from zero: a score of 0 stays 0 in the JSON, a missing one becomes null.
Json nullable_int(const sql::Value& v) { return v.is_null() ? Json(nullptr) : Json(v.as_int()); }

// The first 100 characters (not bytes) of a text.
std::string first_100(const std::string& text) {
  // Counts the characters begun so far. With 101 times "é" (2 bytes each), the count passes 100 at
  // byte 200 and the prefix is those 200 bytes, so no character is cut in half.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lead byte starts a character: the 101st one ends the prefix.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > 100) return text.substr(0, i);
  }
  // Reached with 100 characters or fewer: the text is returned whole.
  return text;
}

// The cast to unsigned char matters: passing a negative char to tolower is undefined, and the
// bytes of accented letters are negative where char is signed.
std::string timeline_lower(std::string s) {
  // ASCII letters suffice: the words looked for are "contrôle" and "controle", whose "ô" is kept as is.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names of the practice's users, read once for every source of the page.
using Names = std::unordered_map<std::int64_t, std::string>;
// Limited to the practice, so an id belonging to a user elsewhere is not in the map and name_of
// gives an empty name for it.
Names user_names(sql::Session& s, std::int64_t cabinet_id) {
  Names names;
  for (const auto& r : s.query("SELECT id, first_name, last_name FROM users WHERE cabinet_id = :cabinet_id",
                               {{"cabinet_id", cabinet_id}}))
    names[r.get<std::int64_t>("id")] = text_or_empty(r, "first_name") + " " + text_or_empty(r, "last_name");
  return names;
}
// A NULL owner and an unknown id both give an empty name, so a row without a known author is still
// shown.
std::string name_of(const Names& names, const sql::Value& id) {
  if (id.is_null()) return {};
  auto it = names.find(id.as_int());
  return it == names.end() ? std::string() : it->second;
}

// Every placeholder in where needs its value in params. A caller that adds a condition with a new
// placeholder must add the value here too, as the blocks do with :visible.
struct Scope {
  std::string where;
  sql::Params params;
};
// The alias must be the one used in the caller's FROM clause; it is pasted into the SQL, so it has
// to be a literal from the code, while both ids are bound. Alias "b" gives "b.patient_id =
// :patient_id AND b.cabinet_id = :cabinet_id". An empty model leaves the practitioner filter out.
Scope scope(sql::Session& s, services::RedisService* cache, const Viewer& viewer, std::string_view model, std::string_view alias,
            std::int64_t patient_id, std::int64_t cabinet_id) {
  Scope out{std::string(alias) + ".patient_id = :patient_id AND " + std::string(alias) + ".cabinet_id = :cabinet_id",
            {{"patient_id", patient_id}, {"cabinet_id", cabinet_id}}};
  if (!model.empty()) {
    auto f = services::data_sharing::apply_practitioner_filter(s, cache, viewer, model, std::nullopt, alias);
    // The parentheses keep an OR inside the filter from escaping the patient and practice
    // conditions, since AND binds tighter.
    out.where += " AND (" + f.condition + ")";
    out.params.insert(out.params.end(), f.params.begin(), f.params.end());
  }
  return out;
}

// The date must be the ISO text, because the final sort compares it as a string. obj is taken by
// value, so each caller moves its object in once the list has its own copy.
Json event(std::string date, const char* type, std::string title, std::string subtitle, const char* icon,
           const char* color, std::string user, std::string link, std::string status, Json obj) {
  return Json{{"date", std::move(date)},   {"type", type},     {"title", std::move(title)},
              {"subtitle", std::move(subtitle)}, {"icon", icon}, {"color", color},
              {"user", std::move(user)},   {"link", std::move(link)}, {"status", std::move(status)},
              {"obj", std::move(obj)}};
}

}  // namespace

// Only an absent duration gives the fixed text; a stored 0 is a duration and goes through
// duration_text like 65, which reads "1h05".
std::string format_duration(std::optional<std::int64_t> minutes) {
  if (!minutes) return "Non définie";
  return utils::duration_text(*minutes);
}

std::string format_cents(std::int64_t cents) { return utils::cents_text(cents); }

PatientPageData load(sql::Session& s, services::RedisService* cache, const Viewer& viewer, std::int64_t patient_id,
                     std::int64_t cabinet_id, const LinkRights& rights) {
  PatientPageData out;
  const auto link_if = [](bool open, std::string link) { return open ? link : std::string(); };
  // Decides the edit link alone, not whether the row is shown. With own_sessions_of set to 7, an
  // owner of 7 passes while 8 or NULL does not; when it is unset every owner passes.
  const auto own = [&rights](const sql::Value& owner) {
    return !rights.own_sessions_of || (!owner.is_null() && owner.as_int() == *rights.own_sessions_of);
  };
  const Names names = user_names(s, cabinet_id);
  // Filled in the order of the blocks below, which becomes the order of events sharing a day:
  // assessments, rehabilitation, billing, documents, files. Moving a block changes that order.
  std::vector<Json> events;

  {
    auto sc = scope(s, cache, viewer, "Bilan", "b", patient_id, cabinet_id);
    sc.params.emplace_back("visible", true);
    for (const auto& r : s.query("SELECT b.id, b.date_creation, b.date_bilan, b.statut, b.conclusion_generale, "
                                 "b.orthophoniste_id FROM bilans b WHERE " + sc.where +
                                     " AND b.is_visible = :visible ORDER BY b.date_creation DESC, b.id DESC",
                                 sc.params)) {
      const auto id = r.get<std::int64_t>("id");
      // The event is placed by creation date; date_bilan is only carried along for display.
      const std::string day = iso_day(r["date_creation"]);
      const std::string conclusion = text_or_empty(r, "conclusion_generale");
      const std::string statut = text_or_empty(r, "statut");
      Json obj{{"id", id},
               {"date", day},
               {"date_fr", french_day(day)},
               {"date_bilan", french_day(iso_day(r["date_bilan"]))},
               {"statut", statut},
               {"conclusion_generale", conclusion},
               {"praticien", name_of(names, r["orthophoniste_id"])}};
      // A copy goes to the list first, because obj is moved into the event right after and must
      // not be read again.
      out.bilans.push_back(obj);
      // Only the stored "valide" reads as validated; any other status, NULL included, shows as a
      // draft.
      events.push_back(event(day, "bilan", "Bilan #" + std::to_string(id),
                             conclusion.empty() ? "Aucune conclusion" : first_100(conclusion) + "...",
                             "fas fa-file-medical", "sky", name_of(names, r["orthophoniste_id"]),
                             link_if(rights.bilans, "/bilans/bilan/" + std::to_string(id)), statut == "valide" ? "Validé" : "Brouillon",
                             std::move(obj)));
    }
  }

  {
    auto sc = scope(s, cache, viewer, "SeanceReeducation", "r", patient_id, cabinet_id);
    sc.params.emplace_back("visible", true);
    // Progress series read from the same rows: scored sessions by date ascending, per type and axis.
    std::map<std::string, Json> progress;
    // The map iterates by key, so the order in which series first appear is kept here.
    std::vector<std::string> progress_order;
    // A session's type is shown by its name in the practice's catalogue, the stored code only when none has it.
    const auto rows = s.query("SELECT r.id, r.date_seance, r.type_reeducation, r.axe_travaille, r.observations, "
                              "r.score, r.duree, r.created_by, st.name AS type_name FROM seances_reeducation r "
                              "LEFT JOIN session_types st ON st.cabinet_id = r.cabinet_id "
                              "AND st.technical_name = r.type_reeducation WHERE " + sc.where +
                                  " AND r.is_visible = :visible ORDER BY r.date_seance DESC, r.id DESC",
                              sc.params);
    // First pass, newest first as the query returns them. The rows stay in memory because the
    // progress series walk them a second time, backwards.
    for (const auto& r : rows) {
      const auto id = r.get<std::int64_t>("id");
      const std::string day = iso_day(r["date_seance"]);
      const std::string observations = text_or_empty(r, "observations");
      const auto duree = r.opt<std::int64_t>("duree");
      std::string subtitle;
      // Observations win over the score, and the score is tested for NULL rather than zero, so a
      // score of 0 reads "Score: 0/10".
      if (!observations.empty()) subtitle = first_100(observations) + "...";
      else if (!r.is_null("score")) subtitle = "Score: " + std::to_string(r.get<std::int64_t>("score")) + "/10";
      else subtitle = "Score non défini";
      Json obj{{"id", id},
               {"date", day},
               {"date_fr", french_day(day)},
               {"type_reeducation", text_or_empty(r, "type_reeducation")},
               {"axe_travaille", text_or_empty(r, "axe_travaille")},
               {"observations", observations},
               {"score", nullable_int(r["score"])},
               {"duree_formatted", format_duration(duree)},
               {"createur", name_of(names, r["created_by"])}};
      out.seances_reeducation.push_back(obj);
      const std::string type_name = r.is_null("type_name") ? text_or_empty(r, "type_reeducation") : text_or_empty(r, "type_name");
      // Added after the copy went to the list, so only the event's object carries type_label.
      obj["type_label"] = type_name;
      events.push_back(event(day, "reeducation", type_name, subtitle, "fas fa-dumbbell",
                             "purple", name_of(names, r["created_by"]),
                             link_if(rights.reeducation && own(r["created_by"]),
                                     "/reeducation/seance/" + std::to_string(id) + "/edit"), format_duration(duree),
                             std::move(obj)));
    }
    // Walking the descending rows backwards gives ascending dates without another query. Scores 7
    // (March), NULL (February) and 4 (January) become the series [4, 7].
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      // Skipping the whole row keeps "data" and "dates" the same length, matched by index.
      if (it->is_null("score")) continue;
      const std::string type = text_or_empty(*it, "type_reeducation");
      const std::string axe = text_or_empty(*it, "axe_travaille");
      // Built from the stored code, not the catalogue name, so renaming a type changes the label
      // and leaves the key alone.
      const std::string key = type + "_" + axe;
      const std::string shown = it->is_null("type_name") ? type : text_or_empty(*it, "type_name");
      // An existing series is left untouched; added is true only on the first scored session of a
      // key, which is when the key enters progress_order.
      auto [entry, added] = progress.try_emplace(key, Json{{"label", shown + " - " + axe},
                                                           {"data", Json::array()},
                                                           {"dates", Json::array()}});
      if (added) progress_order.push_back(key);
      entry->second["data"].push_back(it->get<std::int64_t>("score"));
      entry->second["dates"].push_back(french_day(iso_day((*it)["date_seance"])));
    }
    // ordered_json keeps insertion order, so the page receives the series in the order they first
    // appeared.
    for (const auto& key : progress_order) out.progress_data[key] = progress[key];
  }

  {
    // Unlike the two blocks above, no visibility condition is added. The left join keeps sessions
    // that have no act type.
    auto sc = scope(s, cache, viewer, "Seance", "s", patient_id, cabinet_id);
    for (const auto& r : s.query("SELECT s.id, s.date_seance, s.montant_total, s.statut, s.acte_categorie, "
                                 "s.orthoptiste_id, a.nom AS acte_nom, a.categorie AS acte_type_categorie "
                                 "FROM seances s LEFT JOIN acte_types a ON a.id = s.acte_type_id WHERE " +
                                     sc.where + " ORDER BY s.date_seance DESC, s.id DESC",
                                 sc.params)) {
      const auto id = r.get<std::int64_t>("id");
      const std::string day = iso_day(r["date_seance"]);
      const std::string acte = text_or_empty(r, "acte_nom");
      // The category stored on the session takes precedence; the act type's is used when that one
      // is NULL or empty.
      std::string categorie = text_or_empty(r, "acte_categorie");
      if (categorie.empty()) categorie = text_or_empty(r, "acte_type_categorie");
      const std::string statut = text_or_empty(r, "statut");
      // A NULL amount is shown as zero.
      const std::string montant = utils::french_amount(r["montant_total"].is_null() ? 0 : r["montant_total"].as_cents());
      const std::string acte_lower = timeline_lower(acte);
      // Looks at the act's name and sets the event's type, icon and colour, whereas the list is
      // chosen by category. An act "Contrôle annuel" without a category gives a "controle" event
      // but is listed in seances_comptables.
      const bool control_type =
          acte_lower.find("contrôle") != std::string::npos || acte_lower.find("controle") != std::string::npos;
      Json obj{{"id", id},
               {"date", day},
               {"date_fr", french_day(day)},
               {"acte", acte},
               {"acte_categorie", categorie},
               {"montant_formatted", montant},
               {"statut", statut},
               {"praticien", name_of(names, r["orthoptiste_id"])}};
      (categorie == "controle" ? out.controles : out.seances_comptables).push_back(obj);
      events.push_back(event(day, control_type ? "controle" : "comptabilite", acte, montant + " - " + statut,
                             control_type ? "fas fa-clipboard-check" : "fas fa-euro-sign",
                             control_type ? "orange" : "gray", name_of(names, r["orthoptiste_id"]),
                             link_if(rights.comptabilite && own(r["orthoptiste_id"]),
                                     "/comptabilite/seance/" + std::to_string(id) + "/edit"), statut, std::move(obj)));
    }
  }

  // The viewer is not passed here, so these are selected by patient and practice. Documents of one
  // day keep the order the service returns.
  for (const auto& d : services::documents::list_by_patient(s, patient_id, cabinet_id)) {
    const std::string day = utils::iso_date(utils::day_of(d.date_document));
    std::string type = d.type_document;
    // First letter in capitals, the rest in lower case ("ordonnance" -> "Ordonnance").
    type = timeline_lower(type);
    // The emptiness test protects type[0]. Only the event's title uses this form; the object keeps
    // the stored type.
    if (!type.empty()) type[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
    Json obj{{"id", d.id}, {"date", day}, {"date_fr", french_day(day)}, {"type_document", d.type_document},
             {"createur", name_of(names, sql::Value(d.created_by_id))}};
    out.documents.push_back(obj);
    events.push_back(event(day, "document", type, "Document généré", "fas fa-file-alt", "indigo",
                           name_of(names, sql::Value(d.created_by_id)), link_if(rights.documents, "/documents/" + std::to_string(d.id) + "/print"),
                           "Document", std::move(obj)));
  }

  {
    // The empty model means no practitioner filter, and the table name serves as alias because the
    // query declares none.
    auto sc = scope(s, cache, viewer, {}, "patient_files", patient_id, cabinet_id);
    // The selected columns come from the model's own field list, which from_row then reads back.
    for (const auto& r : s.query("SELECT " + models::PatientFile::fields().select_list() + " FROM patient_files WHERE " +
                                     sc.where + " ORDER BY created_at DESC, id DESC",
                                 sc.params)) {
      const auto f = models::PatientFile::from_row(r);
      const std::string day = f.created_at ? utils::iso_date(utils::day_of(*f.created_at)) : std::string();
      const std::string description = f.description.value_or("");
      const std::string uploader = name_of(names, sql::Value(f.uploaded_by_id));
      Json obj{{"id", f.id},
               {"date", day},
               {"date_fr", french_day(day)},
               {"filename", f.filename},
               {"file_type", f.file_type},
               {"description", description},
               {"size_formatted", utils::french_size(f.file_size)},
               {"uploaded_by", uploader}};
      out.uploaded_files.push_back(obj);
      // The file's size fills the status slot. Any type other than exactly "pdf" gets the image
      // icon.
      events.push_back(event(day, "upload", f.filename, description.empty() ? "Fichier externe" : description,
                             f.file_type == "pdf" ? "fas fa-file-pdf" : "fas fa-file-image", "teal", uploader,
                             link_if(rights.documents, "/documents/patient/files/" + std::to_string(f.id) + "/download"), utils::french_size(f.file_size),
                             std::move(obj)));
    }
  }

  // Newest date first; events of one date keep the order of their sources.
  std::stable_sort(events.begin(), events.end(), [](const Json& a, const Json& b) {
    // ISO days compare as text in date order: "2024-03-10" is greater than "2024-03-09". The
    // comparison must stay strict, as the sort requires, and ties then keep their insertion order.
    // get_ref avoids copying the string at each comparison.
    return a["date"].get_ref<const std::string&>() > b["date"].get_ref<const std::string&>();
  });
  for (auto& e : events) out.timeline_events.push_back(std::move(e));
  return out;
}

}  // namespace qn::patients::patient_timeline
