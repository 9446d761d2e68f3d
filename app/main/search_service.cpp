/*
 * Answers the global search in one of two modes: with a chosen patient it gathers that patient's
 * records by category, otherwise it matches the text against patients, colleagues and services.
 * run() reads the user's rights and practice once and shares them with the category builders
 * through a Context; each builder asks for at most ten rows and fills a JSON category with a
 * label, an icon, a creation link and items. In patient mode the visibility check must come before
 * the builders, which read records only when it has passed. The search then leaves an audit entry,
 * and an exception on the way turns into a rollback and a JSON error.
 */
#include "app/main/search_service.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "app/models/account_rules.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/text.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::main::search_service {

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using services::data_sharing::Viewer;

// Applies to each category, not to the whole answer: the six categories of a chosen patient can
// bring 60 items together. The total returned by run() therefore counts what is listed, not every
// match in the database.
constexpr int kLimit = 10;

using utils::french_amount;
using utils::french_date;
using utils::hour_minute;
std::string duration(int minutes) { return utils::duration_text(minutes); }

std::string full_name(const sql::Row& r) { return r.get<std::string>("prenom") + " " + r.get<std::string>("nom"); }

// The first `n` characters (code points) of a text.
std::string first_chars(const std::string& s, std::size_t n) {
  // `i` is a byte offset and `count` a number of characters, so the cut never falls inside a
  // multi-byte character. For "été" and n = 2, `i` ends at 3, as "é" takes two bytes, and the
  // result is "ét". A text shorter than n comes back whole.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    text::next_code_point(s, i);
    ++count;
  }
  return s.substr(0, i);
}

// Lowers the searched text because the queries compare it with LOWER(column): "Dupont" becomes
// "%dupont%", found anywhere in the value.
std::string like_pattern(const std::string& text) { return "%" + tmpl::utf8_lower(text) + "%"; }

// `items` starts as an empty array, so a category without records reaches the page as [] and not
// as null. The creation address is filled in whatever `can_add` says; the flag alone tells whether
// to offer it.
Json category(const char* label, const char* icon, bool can_add, std::string add_url) {
  return {{"label", label},
          {"icon", std::string("<i class=\"") + icon + "\"></i>"},
          {"can_add", can_add},
          {"add_url", std::move(add_url)},
          {"items", Json::array()}};
}

// The id is a Json value because callers differ: the orthoptic files pass it as text, the other
// categories as a number.
Json item(Json id, std::string title, std::string subtitle, std::string url, std::string extra) {
  return {{"id", std::move(id)},
          {"title", std::move(title)},
          {"subtitle", std::move(subtitle)},
          {"url", std::move(url)},
          {"extra", std::move(extra)}};
}

// The user's rights, read once.
class Rights {
 public:
  // Loads every permission of the user's role with one query, so the many has() tests of a search
  // cost no further database access.
  Rights(sql::Session& s, const models::User& u) {
    for (const auto& r : s.query("SELECT resource, action FROM permissions WHERE role_id = :role", {{"role", u.role_id}}))
      pairs_.emplace(r.get<std::string>("resource"), r.get<std::string>("action"));
  }
  // Both words must match exactly: "create" on a resource does not imply "read", and a resource
  // without a row is refused.
  bool has(const std::string& resource, const std::string& action) const {
    return pairs_.contains({resource, action});
  }

 private:
  std::set<std::pair<std::string, std::string>> pairs_;
};

// The assessment type's label: its type's name, else the label of its older type name.
std::string type_label(const std::optional<std::string>& type_name, const std::optional<std::string>& legacy) {
  // An empty name counts as missing, like a null one. With neither a name nor an older type,
  // get_type_label receives nullopt and decides the text itself.
  if (type_name && !type_name->empty()) return *type_name;
  return models::Bilan::get_type_label(legacy ? std::optional<std::string_view>(*legacy) : std::nullopt);
}

// Holds references and pointers to objects owned by run() and its caller, so it must not outlive
// that call. `cabinet` is null when the user's practice was not found.
struct Context {
  sql::Session& s;
  services::RedisService* cache;
  const models::User& user;
  Viewer viewer;
  const Rights& rights;
  const models::Cabinet* cabinet;
  // A local reading held in a sys_seconds. Patients' ages and the planning's lower bound both
  // floor it to the day, so "today" changes at local midnight.
  sys_seconds local_now;
  // The chosen patient is one the user may see: only then are its records read.
  bool patient_visible = false;

  // Without a practice every module counts as switched off, which spares the callers a null test.
  bool module(const char* key) const { return cabinet && cabinet->is_module_enabled(key); }
  // The returned condition is pasted into the caller's SQL, so `alias` must be the one that query
  // gives its table, and the filter's parameters must be bound with it through params().
  services::data_sharing::SharingFilter filter(std::string_view model, std::string_view alias) const {
    return services::data_sharing::apply_practitioner_filter(s, cache, viewer, model, {}, alias, "sh");
  }
  // Adds the practice and the filter's own parameters to the caller's. Queries bound through here
  // must not pass cabinet_id themselves; those without a sharing filter, for orthoptic files and
  // tasks, bind it by hand.
  sql::Params params(const services::data_sharing::SharingFilter& f, sql::Params more) const {
    more.emplace_back("cabinet_id", viewer.cabinet_id);
    more.insert(more.end(), f.params.begin(), f.params.end());
    return more;
  }
};

Json search_patients(const Context& c, const std::string& text) {
  Json cat = category("Patients", "fas fa-user", c.rights.has("patients", "create"), "/patients/patient/create");
  // The patient lookup of every page: active patients of the practice, sharing applied, by surname.
  models::PatientSearch args;
  args.query = text;
  args.cabinet_id = c.viewer.cabinet_id;
  args.limit = kLimit;
  // Only the date matters for an age, so the time of day is dropped: 14:30 becomes 00:00 of the
  // same day.
  const sys_seconds today = floor<days>(c.local_now);
  const auto scope = services::data_sharing::patient_lookup_scope(c.s, c.cache, &c.viewer, args.cabinet_id);
  // Without a scope there is nothing to search in: the category goes back with its creation link
  // and no items.
  if (!scope) return cat;
  for (const auto& p : models::Patient::search(c.s, {scope->condition, scope->params}, args)) {
    Json it = item(p.id, p.get_full_name(),
                   "Né(e) le " + french_date(p.date_naissance) + " (" + std::to_string(p.get_age(today)) + " ans)",
                   "/patients/patient/" + std::to_string(p.id), p.get_contact_info());
    // Only patient items carry this flag. Their id is what run() accepts as the selected patient
    // in order to list that patient's records.
    it["can_select"] = true;
    cat["items"].push_back(std::move(it));
  }
  return cat;
}

void add_suivi_orthoptie(const Context& c, Json& results, std::int64_t pid) {
  const std::string page = "/patients/patient/" + std::to_string(pid) + "/suivi";
  Json cat = category("Suivi Orthoptie", "fas fa-eye", c.rights.has("bilans", "create"), page);
  // The test governs the whole loop below. This query has no sharing condition of its own, so
  // sharing rests on this test; the category is stored either way, with its items empty for an
  // unseen patient.
  if (c.patient_visible)
  for (const auto& r : c.s.query("SELECT d.id, d.type_protocole, d.created_at FROM dossiers_orthoptie d"
                                 " WHERE d.cabinet_id = :cabinet_id AND d.patient_id = :pid AND d.is_active = :active"
                                 " ORDER BY d.created_at DESC LIMIT " + std::to_string(kLimit),
                                 {{"cabinet_id", c.viewer.cabinet_id}, {"pid", pid}, {"active", true}})) {
    const auto created = r.opt<sys_seconds>("created_at");
    const std::string protocole = r.get<std::string>("type_protocole");
    // All files of a patient lead to the same follow-up page, as the address is built from the
    // patient and not from the file.
    cat["items"].push_back(item(r["id"].as_string(), "Dossier " + protocole,
                                "Créé le " + (created ? french_date(*created) : std::string()), page,
                                "Protocole: " + protocole));
  }
  results["suivi_orthoptie"] = std::move(cat);
}

void add_bilans(const Context& c, Json& results, std::int64_t pid, const std::string& patient_name) {
  Json cat = category("Bilans", "fas fa-file-medical", c.rights.has("bilans", "create"),
                      "/bilans/patient/" + std::to_string(pid) + "/nouveau");
  const auto f = c.filter("Bilan", "b");
  // The assessment types' table may not be registered in this application, and joining it then
  // would make the query fail. The other branch selects NULL under the same column name, so the
  // loop reads `type_name` in both cases and type_label falls back on the older type.
  const bool types = sql::TableRegistry::instance().find("assessment_types") != nullptr;
  const std::string sql =
      std::string("SELECT b.id, b.date_creation, b.type_bilan_legacy, ") +
      (types ? "t.name AS type_name FROM bilans b LEFT JOIN assessment_types t ON t.id = b.assessment_type_id"
             : "NULL AS type_name FROM bilans b") +
      " WHERE b.cabinet_id = :cabinet_id AND b.patient_id = :pid AND " + f.condition + " LIMIT " +
      std::to_string(kLimit);
  if (c.patient_visible)
  for (const auto& r : c.s.query(sql, c.params(f, {{"pid", pid}}))) {
    // The creation date may be null; the subtitle is then just "Créé le ".
    const auto created = r.opt<sys_seconds>("date_creation");
    cat["items"].push_back(item(r.get<std::int64_t>("id"), "Bilan de " + patient_name,
                                "Créé le " + (created ? french_date(*created) : std::string()),
                                "/bilans/bilan/" + std::to_string(r.get<std::int64_t>("id")),
                                "Type de bilan : " + type_label(r.opt<std::string>("type_name"),
                                                                r.opt<std::string>("type_bilan_legacy"))));
  }
  results["bilans"] = std::move(cat);
}

void add_reeducation(const Context& c, Json& results, std::int64_t pid, const std::string& patient_name) {
  Json cat = category("Rééducation", "fas fa-heartbeat", c.rights.has("bilans", "create"),
                      "/reeducation/seance/create?patient_id=" + std::to_string(pid));
  const auto f = c.filter("SeanceReeducation", "r");
  if (c.patient_visible)
  // The type by its name in the practice's catalogue, the stored code only when none has it.
  for (const auto& r : c.s.query("SELECT r.id, r.date_seance, r.duree, COALESCE(st.name, r.type_reeducation) AS type_name"
                                 " FROM seances_reeducation r LEFT JOIN session_types st"
                                 " ON st.cabinet_id = r.cabinet_id AND st.technical_name = r.type_reeducation"
                                 " WHERE r.cabinet_id = :cabinet_id AND r.patient_id = :pid AND " +
                                     f.condition + " LIMIT " + std::to_string(kLimit),
                                 c.params(f, {{"pid", pid}}))) {
    // A session without a stored duration reads "Non définie", which keeps it apart from one whose
    // duration is zero.
    const auto minutes = r.opt<std::int64_t>("duree");
    cat["items"].push_back(item(r.get<std::int64_t>("id"), "Séance rééducation - " + patient_name,
                                french_date(r.get<sys_seconds>("date_seance")) + " - " +
                                    (minutes ? duration(static_cast<int>(*minutes)) : std::string("Non définie")),
                                "/reeducation/seance/" + std::to_string(r.get<std::int64_t>("id")) + "/edit",
                                "Type: " + r.opt<std::string>("type_name").value_or("")));
  }
  results["reeducation"] = std::move(cat);
}

void add_comptabilite(const Context& c, Json& results, std::int64_t pid, const std::string& patient_name) {
  Json cat = category("Comptabilité", "fas fa-euro-sign", c.rights.has("comptabilite", "create"),
                      "/comptabilite/seance/create?patient_id=" + std::to_string(pid));
  // The alias is "se", matching FROM seances se below; a change to one must be made to the other.
  const auto f = c.filter("Seance", "se");
  if (c.patient_visible)
  for (const auto& r : c.s.query("SELECT se.id, se.date_seance, se.montant_total, se.statut FROM seances se"
                                 " WHERE se.cabinet_id = :cabinet_id AND se.patient_id = :pid AND " +
                                     f.condition + " LIMIT " + std::to_string(kLimit),
                                 c.params(f, {{"pid", pid}}))) {
    // The amount is read in cents, the form handed to french_amount, so no floating-point rounding
    // comes in. A null status leaves "Statut: " with nothing after it.
    cat["items"].push_back(item(r.get<std::int64_t>("id"), "Séance - " + patient_name,
                                french_date(r.get<sys_seconds>("date_seance")) + " - " +
                                    french_amount(r["montant_total"].as_cents()),
                                "/comptabilite/seance/" + std::to_string(r.get<std::int64_t>("id")) + "/edit",
                                "Statut: " + r.opt<std::string>("statut").value_or("")));
  }
  results["comptabilite"] = std::move(cat);
}

void add_planning(const Context& c, Json& results, std::int64_t pid, const std::string& patient_name, bool past) {
  Json cat = category("Rendez-vous", "fas fa-calendar-alt", c.rights.has("planning", "create"),
                      "/planning/rdv/nouveau?patient_id=" + std::to_string(pid));
  const auto f = c.filter("RendezVous", "r");
  sql::Params extra{{"pid", pid}};
  std::string from;
  // The bound is the start of the local day, not the present moment: at 14:30, this morning's
  // 08:00 appointment is still listed and yesterday's is not. The SQL text and its :today
  // parameter are added together, so neither exists without the other.
  if (!past) {
    from = " AND r.date_debut >= :today";
    extra.emplace_back("today", sys_seconds{floor<days>(c.local_now)});
  }
  if (c.patient_visible)
  for (const auto& r : c.s.query("SELECT r.id, r.date_debut, r.notes FROM rendezvous r"
                                 " WHERE r.cabinet_id = :cabinet_id AND r.patient_id = :pid AND " +
                                     f.condition + from + " ORDER BY r.date_debut, r.id LIMIT " +
                                     std::to_string(kLimit),
                                 c.params(f, extra))) {
    // Notes may be long or null: at most 100 characters are shown, and null gives an empty text.
    const auto debut = r.get<sys_seconds>("date_debut");
    cat["items"].push_back(item(r.get<std::int64_t>("id"), "RDV avec " + patient_name,
                                french_date(debut) + " à " + hour_minute(debut),
                                "/planning/?rdv_id=" + std::to_string(r.get<std::int64_t>("id")),
                                first_chars(r.opt<std::string>("notes").value_or(""), 100)));
  }
  results["planning"] = std::move(cat);
}

void add_taches(const Context& c, Json& results, std::int64_t pid) {
  Json cat = category("Tâches", "fas fa-tasks", true, "/taches/create?patient_id=" + std::to_string(pid));
  // Only active tasks that are not archived are listed, newest first. The LEFT JOIN keeps a task
  // without a column; with no due date either, its subtitle is " • Sans échéance".
  if (c.patient_visible)
  for (const auto& r : c.s.query("SELECT t.id, t.titre, t.priorite, t.date_echeance, col.nom AS colonne FROM taches t"
                                 " LEFT JOIN tache_colonnes col ON col.id = t.colonne_id"
                                 " WHERE t.cabinet_id = :cabinet_id AND t.patient_id = :pid"
                                 " AND t.is_active = :yes AND t.is_archived = :no"
                                 " ORDER BY t.created_at DESC, t.id DESC LIMIT " + std::to_string(kLimit),
                                 {{"cabinet_id", c.viewer.cabinet_id}, {"pid", pid}, {"yes", true}, {"no", false}})) {
    const auto due = r.opt<sys_seconds>("date_echeance");
    cat["items"].push_back(item(r.get<std::int64_t>("id"), r.get<std::string>("titre"),
                                r.opt<std::string>("colonne").value_or("") + " • " +
                                    (due ? french_date(*due) : std::string("Sans échéance")),
                                "/taches/" + std::to_string(r.get<std::int64_t>("id")) + "/edit",
                                "Priorité: " + r.opt<std::string>("priorite").value_or("")));
  }
  results["taches"] = std::move(cat);
}

std::optional<Json> search_users(const Context& c, const std::string& text) {
  // The model supplies the condition that leaves out super-administrators, along with its
  // parameters; the text below extends it, so both must stay together. The single :q serves all
  // five comparisons, and joining the names in both orders lets "marie dupont" and "dupont marie"
  // find the same person.
  auto [where, params] = models::User::get_non_superadmin_users_query(c.s, c.viewer.cabinet_id);
  params.emplace_back("q", like_pattern(text));
  const auto users = models::User::query(
      c.s,
      where + " AND (LOWER(u.last_name) LIKE :q OR LOWER(u.first_name) LIKE :q OR LOWER(u.email) LIKE :q"
              " OR LOWER(u.first_name || ' ' || u.last_name) LIKE :q OR LOWER(u.last_name || ' ' || u.first_name)"
              " LIKE :q) ORDER BY u.last_name, u.first_name, u.id LIMIT " + std::to_string(kLimit),
      params);
  // No match means no category at all, unlike the patients' category, which is returned even when
  // empty.
  if (users.empty()) return std::nullopt;
  Json cat = category("Utilisateurs", "fas fa-users", c.user.is_admin(), "/auth/user/create");
  // A colleague's account opens to those who manage accounts; to anyone else, the list of users.
  const bool manages = models::manages_accounts(c.user);
  // Users may also open their own account's edit page without the right to manage accounts.
  for (const auto& u : users)
    cat["items"].push_back(item(u.id, u.get_full_name(), u.role_name + " - " + u.email,
                                manages || u.id == c.user.id ? "/auth/user/" + std::to_string(u.id) + "/edit"
                                                             : std::string("/auth/users"),
                                std::string("Actif: ") + (u.is_active ? "Oui" : "Non")));
  return cat;
}

std::optional<Json> search_prestations(const Context& c, const std::string& text) {
  // The sharing condition applies here as it does to patient records. In the query, COALESCE turns
  // a null description or category into an empty text, which simply does not match.
  const auto f = c.filter("Prestation", "pr");
  const auto rows = c.s.query(
      "SELECT pr.id, pr.nom, pr.duree_minutes, pr.montant, pr.categorie FROM prestations pr"
      " WHERE pr.cabinet_id = :cabinet_id AND " + f.condition +
          " AND (LOWER(pr.nom) LIKE :q OR LOWER(COALESCE(pr.description, '')) LIKE :q"
          " OR LOWER(COALESCE(pr.categorie, '')) LIKE :q) ORDER BY pr.nom, pr.id LIMIT " + std::to_string(kLimit),
      c.params(f, {{"q", like_pattern(text)}}));
  if (rows.empty()) return std::nullopt;
  // Services have no permission of their own here: creating one depends on the planning's
  // "create", just as run() asks for the planning's "read" before this search.
  Json cat = category("Prestations", "fas fa-briefcase", c.rights.has("planning", "create"),
                      "/planning/prestation/nouvelle");
  for (const auto& r : rows)
    cat["items"].push_back(item(r.get<std::int64_t>("id"), r.get<std::string>("nom"),
                                "Durée: " + duration(static_cast<int>(r.get<std::int64_t>("duree_minutes"))) + " - " +
                                    french_amount(r["montant"].as_cents()),
                                "/planning/prestations?prestation_id=" + std::to_string(r.get<std::int64_t>("id")),
                                r.opt<std::string>("categorie").value_or("")));
  return cat;
}

}  // namespace

// Accepts plain digits only, so a sign, a blank or a letter gives nullopt, which run() takes as no
// patient chosen. "42" is built as 4, then 4 * 10 + 2. The limit of 18 digits prevents overflow:
// 999999999999999999 fits in 64 bits, while some 19-digit numbers do not.
std::optional<std::int64_t> parse_patient_id(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

Json run(sql::Session& s, services::RedisService* cache, const models::User& user, const Query& query,
         const services::audit::RequestContext& ctx, system_clock::time_point now) {
  const std::string text = text::strip_blanks(query.text);
  // A blank search ends before any query or audit entry. With a patient chosen, blank text is
  // accepted, because that mode does not filter on the text: it only appears in the audit entry
  // and the answer.
  if (text.empty() && !query.selected_patient_id) return Json{{"results", Json::object()}, {"total", 0}};
  try {
    const Rights rights(s, user);
    // Must be declared before the Context and stay in the same scope, since `c` keeps a pointer
    // into this optional and a reference to `rights`.
    const auto cabinet = models::Cabinet::find(s, user.cabinet_id);
    Context c{s, cache, user, Viewer::of(user), rights, cabinet ? &*cabinet : nullptr, utils::local_reading(now)};
    Json results = Json::object();
    std::int64_t total = 0;
    // Stays null in text mode and for a patient the user may not see.
    Json selected = nullptr;

    if (query.selected_patient_id) {
      const std::int64_t pid = *query.selected_patient_id;
      // The chosen patient counts only when the user may see it: of the practice and shared with them.
      std::string patient_name;
      bool visible = false;
      // Searching by id and practice together means that another practice's patient yields no row.
      // The answer is then the same as for a patient not shared with the user: empty categories
      // and no name.
      if (auto p = s.query_one("SELECT id, nom, prenom, created_by FROM patients WHERE id = :id AND cabinet_id = :c",
                               {{"id", pid}, {"c", user.cabinet_id}})) {
        visible = services::data_sharing::can_access_resource(s, cache, c.viewer, "Patient", user.cabinet_id,
                                                    services::data_sharing::get_practitioner_id_for_resource("Patient", *p),
                                                    "patients");
        if (visible) {
          patient_name = full_name(*p);
          selected = {{"id", pid}, {"name", patient_name}};
        }
      }
      // A practice not yet tied to a specialty row keeps its technical name in specialty_type.
      const bool orthoptic = cabinet && (cabinet->specialty ? cabinet->specialty->technical_name
                                                            : cabinet->specialty_type) == "orthoptiste";
      // An unseen patient's records are not looked at; their categories stay empty.
      c.patient_visible = visible;
      const std::int64_t lookup = pid;
      // The first three categories share the right to read "bilans" but differ in what else they
      // need: the practice's specialty here, the module for the assessments, nothing more for the
      // rehabilitation sessions. The calls' order is also the order in the answer, as ordered_json
      // keeps insertion order.
      if (rights.has("bilans", "read") && orthoptic) add_suivi_orthoptie(c, results, lookup);
      if (rights.has("bilans", "read") && c.module("bilan")) add_bilans(c, results, lookup, patient_name);
      if (rights.has("bilans", "read")) add_reeducation(c, results, lookup, patient_name);
      if (rights.has("comptabilite", "read") && c.module("comptabilite"))
        add_comptabilite(c, results, lookup, patient_name);
      if (rights.has("planning", "read") && c.module("planning"))
        add_planning(c, results, lookup, patient_name, query.include_past_rdv);
      if (rights.has("taches", "read") && c.module("taches")) add_taches(c, results, lookup);
      // A category without items still counts one.
      for (const auto& [key, cat] : results.items()) {
        const auto n = static_cast<std::int64_t>(cat["items"].size());
        // With 3 assessments, 0 appointments and 2 tasks, the total is 3 + 1 + 2 = 6. An unseen
        // patient with four permitted categories gives 4.
        total += n == 0 ? 1 : n;
      }
    } else {
      if (rights.has("patients", "read")) {
        results["patients"] = search_patients(c, text);
        // In this mode the total is the plain sum of the items, so an empty patients' category
        // adds nothing.
        total += static_cast<std::int64_t>(results["patients"]["items"].size());
      }
      // Colleagues are searched according to the user's role, not a row of the permissions table.
      if (user.is_admin() || user.is_orthoptiste()) {
        if (auto cat = search_users(c, text)) {
          // Counted before the move on the next line, which leaves `*cat` without its items.
          total += static_cast<std::int64_t>((*cat)["items"].size());
          results["utilisateurs"] = std::move(*cat);
        }
      }
      if (rights.has("planning", "read") && c.module("planning")) {
        if (auto cat = search_prestations(c, text)) {
          total += static_cast<std::int64_t>((*cat)["items"].size());
          results["prestations"] = std::move(*cat);
        }
      }
    }

    // For "dupont" with 6 items the entry reads "Recherche globale: 'dupont' - 6 résultats"; a
    // chosen patient's id is inserted before the count, even when that patient was not visible.
    std::string details = "Recherche globale: '" + text + "'";
    if (query.selected_patient_id) details += " (patient sélectionné: " + std::to_string(*query.selected_patient_id) + ")";
    details += " - " + std::to_string(total) + " résultats";
    // Still inside the try: if logging throws, the results already gathered are dropped and the
    // error object is returned.
    services::audit::log_action(s, user.id, "search_global", {.details = details}, ctx);
    return Json{{"results", std::move(results)}, {"total", total}, {"query", text}, {"selected_patient", selected}};
  } catch (const std::exception& e) {
    // A failed statement can leave the transaction unusable, so it is rolled back before anything
    // else. The object returned below has the same three members as search_envelope in the routes,
    // so the script reads both refusals alike.
    s.rollback();
    QN_LOG_ERROR("Erreur lors de la recherche globale: {}", e.what());
    return Json{{"error", "Erreur lors de la recherche"}, {"results", Json::object()}, {"total", 0}};
  }
}

}  // namespace qn::main::search_service
