#include "app/models/cabinet.hpp"

#include "app/models/model_error.hpp"
#include "app/models/tables.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {
namespace {

using namespace qn::sql;
using nlohmann::ordered_json;





// Created once the custom links' table (installation settings) is declared.

struct SpecialtySeed {
  const char *name, *technical, *description, *icon, *color, *title, *female, *plural;
  bool system;
  int order;
};

const SpecialtySeed kSpecialties[] = {
    {"Orthoptie", "orthoptiste", "Rééducation et réadaptation de la fonction visuelle", "fas fa-eye", "blue", "Orthoptiste",
     "Orthoptiste", "Orthoptistes", true, 1},
    {"Orthophonie", "orthophoniste", "Troubles de la communication, du langage et de la déglutition",
     "fas fa-comment-medical", "purple", "Orthophoniste", "Orthophoniste", "Orthophonistes", false, 2},
    {"Psychomotricité", "psychomotricien", "Troubles psychomoteurs et développementaux", "fas fa-child", "green",
     "Psychomotricien", "Psychomotricienne", "Psychomotriciens", false, 3},
    {"Ergothérapie", "ergotherapeute", "Autonomie et indépendance dans les activités quotidiennes", "fas fa-hands-helping",
     "orange", "Ergothérapeute", "Ergothérapeute", "Ergothérapeutes", false, 4},
    {"Kinésithérapie", "kinesitherapeute", "Rééducation motrice et fonctionnelle", "fas fa-running", "red",
     "Kinésithérapeute", "Kinésithérapeute", "Kinésithérapeutes", false, 5},
    {"Podologie", "podologue", "Affections du pied et troubles de la marche", "fas fa-shoe-prints", "teal", "Podologue",
     "Podologue", "Podologues", false, 6},
    {"Diététique", "dieteticien", "Nutrition et équilibre alimentaire", "fas fa-apple-alt", "lime", "Diététicien",
     "Diététicienne", "Diététiciens", false, 7},
    {"Audioprothèse", "audioprothesiste", "Correction des déficiences auditives", "fas fa-deaf", "indigo",
     "Audioprothésiste", "Audioprothésiste", "Audioprothésistes", false, 8},
    {"Orthoprothèse", "orthoprothesiste", "Appareillage orthopédique et prothétique", "fas fa-wheelchair", "gray",
     "Orthoprothésiste", "Orthoprothésiste", "Orthoprothésistes", false, 9},
    {"Autre", "autre", "Autre spécialité paramédicale", "fas fa-user-md", "slate", "Praticien", "Praticienne", "Praticiens",
     true, 99},
};

struct TestSeed {
  const char *name, *code, *description, *url_column;
};
const TestSeed kTests[] = {
    {"DEM Test", "dem_test", "Developmental Eye Movement Test", "dem_test_url"},
    {"PVSE", "pvse", "Perception Visuelle Sans Erreur", "pvse_url"},
    {"MVPT", "mvpt", "Motor-Free Visual Perception Test", "mvpt_url"},
    {"TVPS", "tvps", "Test of Visual Perceptual Skills", "tvps_url"},
};

ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json parse_modules(const Value& v) {
  if (v.is_null()) return nullptr;
  auto parsed = ordered_json::parse(v.as_string(), nullptr, false);
  return parsed.is_discarded() ? ordered_json(nullptr) : parsed;
}

constexpr const char* kSpecialtySelect = "SELECT * FROM specialties";
constexpr const char* kTestSelect = "SELECT * FROM external_tests";

}  // namespace

void register_cabinet_tables() {
  auto& r = TableRegistry::instance();
  r.add(Table{
    "specialties",
    {col::id(), col::string("name", 100).not_null().unique_key(),
     col::string("technical_name", 50).not_null().unique_key(), col::string("description", 255),
     col::string("icon", 50).default_to("fas fa-user-md"), col::string("color", 20).default_to("blue"),
     col::string("professional_title", 100).not_null(), col::string("professional_title_female", 100),
     col::string("professional_title_plural", 100), col::boolean("is_active").not_null().default_to(true),
     col::boolean("is_system").not_null().default_to(false), col::integer("order").default_to(0),
     col::date_time("created_at"), col::date_time("updated_at")},
    {},
    {{"idx_specialty_active", {"is_active"}}, {"idx_specialty_technical", {"technical_name"}}}});
  r.add(Table{
    "cabinets",
    {col::id(), col::string("nom", 100).not_null().unique_key(), col::text("adresse"), col::string("code_postal", 10),
     col::string("ville", 100), col::string("telephone", 20), col::string("email", 120), col::string("siret", 14),
     col::boolean("is_active").not_null().default_to(true),
     col::json("modules_enabled").default_json(R"({"ia": true, "comptabilite": true, "planning": true, "bilan": true, "taches": true})"),
     col::integer("specialty_id").indexed().refs("specialties"),
     col::string("specialty_type", 20).not_null().default_to("orthoptiste"), col::date_time("created_at"),
     col::date_time("updated_at"), col::boolean("onboarding_completed").not_null().default_to(false)}});
  r.add(Table{
    "external_tests",
    {col::id(), col::string("name", 100).not_null(), col::string("code", 50).not_null().unique_key(),
     col::string("description", 255), col::string("url", 500), col::string("icon", 50).default_to("fas fa-external-link-alt"),
     col::boolean("is_active").not_null().default_to(true), col::integer("order").default_to(0),
     col::date_time("created_at"), col::date_time("updated_at"),
     // The test outlives the super-administrator who last changed it.
     col::integer("updated_by_id").refs("users", OnDelete::set_null)}});
  r.add(Table{
    "specialty_external_tests",
    {col::integer("specialty_id").primary().refs("specialties", OnDelete::cascade),
     col::integer("external_test_id").primary().refs("external_tests", OnDelete::cascade), col::date_time("created_at")}});
  // Created once the custom links' table (installation settings) is declared.
  r.add(Table{
    "specialty_custom_links",
    {col::integer("specialty_id").primary().refs("specialties", OnDelete::cascade),
     col::integer("lien_personnalise_id").primary().refs("liens_personnalises", OnDelete::cascade),
     col::date_time("created_at")}});
}


// --- Specialty ---

Specialty Specialty::from_row(const Row& r) {
  Specialty s;
  s.id = r.get<std::int64_t>("id");
  s.name = r.get<std::string>("name");
  s.technical_name = r.get<std::string>("technical_name");
  s.description = r.opt<std::string>("description");
  s.icon = r.opt<std::string>("icon");
  s.color = r.opt<std::string>("color");
  s.professional_title = r.get<std::string>("professional_title");
  s.professional_title_female = r.opt<std::string>("professional_title_female");
  s.professional_title_plural = r.opt<std::string>("professional_title_plural");
  s.is_active = r.get<bool>("is_active");
  s.is_system = r.get<bool>("is_system");
  s.order = r.opt<int>("order").value_or(0);
  s.created_at = r.opt<Timestamp>("created_at");
  s.updated_at = r.opt<Timestamp>("updated_at");
  return s;
}

std::optional<Specialty> Specialty::find(Session& s, std::int64_t id) {
  auto r = s.query_one(std::string(kSpecialtySelect) + " WHERE id = :id", {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::optional<Specialty> Specialty::get_by_technical_name(Session& s, const std::string& technical_name) {
  auto r = s.query_one(std::string(kSpecialtySelect) + " WHERE technical_name = :t ORDER BY id LIMIT 1", {{"t", technical_name}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::vector<Specialty> Specialty::get_active_specialties(Session& s) {
  std::vector<Specialty> out;
  for (const auto& r : s.query(std::string(kSpecialtySelect) + " WHERE is_active = :on ORDER BY \"order\", name", {{"on", true}}))
    out.push_back(from_row(r));
  return out;
}

int Specialty::insert_default_specialties(Session& s) {
  std::vector<std::string> existing;
  for (const auto& r : s.query("SELECT technical_name FROM specialties")) existing.push_back(r.at(0).as_string());
  int created = 0;
  const auto now = utc_now();
  try {
    for (const auto& d : kSpecialties) {
      if (std::find(existing.begin(), existing.end(), d.technical) != existing.end()) continue;
      s.insert("specialties", {{"name", d.name},
                               {"technical_name", d.technical},
                               {"description", d.description},
                               {"icon", d.icon},
                               {"color", d.color},
                               {"professional_title", d.title},
                               {"professional_title_female", d.female},
                               {"professional_title_plural", d.plural},
                               {"is_active", true},
                               {"is_system", d.system},
                               {"order", d.order},
                               {"created_at", now},
                               {"updated_at", now}});
      ++created;
    }
  } catch (const DatabaseError& e) {
    refuse(s, e, "Une spécialité de ce nom existe déjà.");
  }
  if (created > 0) s.commit();
  return created;
}

std::string Specialty::get_professional_title(const std::string& gender) const {
  if (gender == "female" && professional_title_female && !professional_title_female->empty()) return *professional_title_female;
  return professional_title;
}

ordered_json Specialty::to_dict() const {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["technical_name"] = technical_name;
  j["description"] = opt_json(description);
  j["icon"] = opt_json(icon);
  j["color"] = opt_json(color);
  j["professional_title"] = professional_title;
  j["professional_title_female"] =
      professional_title_female && !professional_title_female->empty() ? *professional_title_female : professional_title;
  j["professional_title_plural"] = opt_json(professional_title_plural);
  j["is_active"] = is_active;
  j["is_system"] = is_system;
  j["order"] = order;
  return j;
}

// --- ExternalTest ---

ExternalTest ExternalTest::from_row(const Row& r) {
  ExternalTest t;
  t.id = r.get<std::int64_t>("id");
  t.name = r.get<std::string>("name");
  t.code = r.get<std::string>("code");
  t.description = r.opt<std::string>("description");
  t.url = r.opt<std::string>("url");
  t.icon = r.opt<std::string>("icon");
  t.is_active = r.get<bool>("is_active");
  t.order = r.opt<int>("order").value_or(0);
  t.created_at = r.opt<Timestamp>("created_at");
  t.updated_at = r.opt<Timestamp>("updated_at");
  t.updated_by_id = r.opt<std::int64_t>("updated_by_id");
  return t;
}

std::vector<ExternalTest> ExternalTest::get_all_active(Session& s) {
  std::vector<ExternalTest> out;
  for (const auto& r : s.query(std::string(kTestSelect) + " WHERE is_active = :on ORDER BY \"order\", id", {{"on", true}}))
    out.push_back(from_row(r));
  return out;
}

std::vector<ExternalTest> ExternalTest::get_for_specialty(Session& s, std::int64_t specialty_id) {
  std::vector<ExternalTest> out;
  for (const auto& r : s.query("SELECT t.* FROM external_tests t JOIN specialty_external_tests a ON a.external_test_id = t.id "
                               "WHERE a.specialty_id = :sid AND t.is_active = :on ORDER BY t.\"order\", t.id",
                               {{"sid", specialty_id}, {"on", true}}))
    out.push_back(from_row(r));
  return out;
}

bool ExternalTest::is_available_for_specialty(Session& s, std::int64_t specialty_id) const {
  return s.query_one("SELECT 1 FROM specialty_external_tests WHERE external_test_id = :t AND specialty_id = :sid",
                     {{"t", id}, {"sid", specialty_id}})
      .has_value();
}

std::vector<std::string> ExternalTest::specialty_names(Session& s) const {
  std::vector<std::string> out;
  for (const auto& r : s.query("SELECT sp.technical_name FROM specialties sp JOIN specialty_external_tests a ON a.specialty_id = sp.id "
                               "WHERE a.external_test_id = :t ORDER BY sp.id",
                               {{"t", id}}))
    out.push_back(r.at(0).as_string());
  return out;
}

ordered_json ExternalTest::to_dict(Session& s) const {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["code"] = code;
  j["description"] = opt_json(description);
  j["url"] = opt_json(url);
  j["icon"] = opt_json(icon);
  j["is_active"] = is_active;
  j["order"] = order;
  j["specialties"] = specialty_names(s);
  return j;
}

int ExternalTest::migrate_from_parametres_tests(Session& s) {
  auto ortho = Specialty::get_by_technical_name(s, "orthoptiste");
  if (!ortho) return 0;
  std::optional<Row> former;
  if (table_exists(s, "parametres_globaux_tests")) former = s.query_one("SELECT * FROM parametres_globaux_tests ORDER BY id LIMIT 1");
  int created = 0;
  const auto now = utc_now();
  try {
    for (const auto& t : kTests) {
      if (s.query_one("SELECT 1 FROM external_tests WHERE code = :c", {{"c", t.code}})) continue;
      Value url;
      if (former && former->has(t.url_column)) url = (*former)[t.url_column];
      auto id = s.insert("external_tests", {{"name", t.name},
                                             {"code", t.code},
                                             {"description", t.description},
                                             {"url", url},
                                             {"icon", "fas fa-external-link-alt"},
                                             {"is_active", true},
                                             {"order", created},
                                             {"created_at", now},
                                             {"updated_at", now}});
      s.execute("INSERT INTO specialty_external_tests (specialty_id, external_test_id, created_at) VALUES (:s, :t, :now)",
                {{"s", ortho->id}, {"t", id}, {"now", now}});
      ++created;
    }
  } catch (const DatabaseError& e) {
    refuse(s, e, "Un test de ce code existe déjà.");
  }
  s.commit();
  return created;
}

// --- Cabinet ---

const char* const Cabinet::kModuleKeys[5] = {"ia", "comptabilite", "planning", "bilan", "taches"};

ordered_json Cabinet::default_modules() {
  ordered_json m = ordered_json::object();
  for (const char* k : kModuleKeys) m[k] = true;
  return m;
}

Cabinet Cabinet::from_row(const Row& r) {
  Cabinet c;
  c.id = r.get<std::int64_t>("id");
  c.nom = r.get<std::string>("nom");
  c.adresse = r.opt<std::string>("adresse");
  c.code_postal = r.opt<std::string>("code_postal");
  c.ville = r.opt<std::string>("ville");
  c.telephone = r.opt<std::string>("telephone");
  c.email = r.opt<std::string>("email");
  c.siret = r.opt<std::string>("siret");
  c.is_active = r.get<bool>("is_active");
  c.modules_enabled = parse_modules(r["modules_enabled"]);
  c.specialty_id = r.opt<std::int64_t>("specialty_id");
  c.specialty_type = r.opt<std::string>("specialty_type").value_or("orthoptiste");
  c.created_at = r.opt<Timestamp>("created_at");
  c.updated_at = r.opt<Timestamp>("updated_at");
  c.onboarding_completed = r.get<bool>("onboarding_completed");
  return c;
}

namespace {
std::optional<Cabinet> load_one(Session& s, const std::optional<Row>& r) {
  if (!r) return std::nullopt;
  Cabinet c = Cabinet::from_row(*r);
  if (c.specialty_id) c.specialty = Specialty::find(s, *c.specialty_id);
  return c;
}
}  // namespace

std::optional<Cabinet> Cabinet::find(Session& s, std::int64_t id) {
  return load_one(s, s.query_one("SELECT * FROM cabinets WHERE id = :id", {{"id", id}}));
}

std::optional<Cabinet> Cabinet::find_by_nom(Session& s, const std::string& nom) {
  return load_one(s, s.query_one("SELECT * FROM cabinets WHERE nom = :nom", {{"nom", nom}}));
}

Cabinet Cabinet::create(Session& s, Cabinet c) {
  const auto now = utc_now();
  if (!c.created_at) c.created_at = now;
  c.updated_at = c.created_at;
  if (c.modules_enabled.is_null()) c.modules_enabled = default_modules();
  try {
    c.id = s.insert("cabinets", {{"nom", c.nom},
                                 {"adresse", c.adresse},
                                 {"code_postal", c.code_postal},
                                 {"ville", c.ville},
                                 {"telephone", c.telephone},
                                 {"email", c.email},
                                 {"siret", c.siret},
                                 {"is_active", c.is_active},
                                 {"modules_enabled", c.modules_enabled.dump()},
                                 {"specialty_id", c.specialty_id},
                                 {"specialty_type", c.specialty_type},
                                 {"created_at", *c.created_at},
                                 {"updated_at", *c.updated_at},
                                 {"onboarding_completed", c.onboarding_completed}});
  } catch (const DatabaseError& e) {
    refuse(s, e, "Un cabinet portant ce nom existe déjà.");
  }
  if (c.specialty_id) c.specialty = Specialty::find(s, *c.specialty_id);
  return c;
}

void Cabinet::save(Session& s) {
  updated_at = utc_now();
  try {
    s.update("cabinets", id,
             {{"nom", nom},
              {"adresse", adresse},
              {"code_postal", code_postal},
              {"ville", ville},
              {"telephone", telephone},
              {"email", email},
              {"siret", siret},
              {"is_active", is_active},
              {"modules_enabled", modules_enabled.is_null() ? Value() : Value(modules_enabled.dump())},
              {"specialty_id", specialty_id},
              {"specialty_type", specialty_type},
              {"updated_at", *updated_at},
              {"onboarding_completed", onboarding_completed}});
  } catch (const DatabaseError& e) {
    refuse(s, e, "Un cabinet portant ce nom existe déjà.");
  }
}

Cabinet Cabinet::create_default_cabinet(Session& s) {
  if (auto c = find_by_nom(s, "Cabinet Principal")) return *c;
  Cabinet c;
  c.nom = "Cabinet Principal";
  c.adresse = "À définir";
  c.is_active = true;
  c = create(s, std::move(c));
  s.commit();
  return c;
}

std::vector<Cabinet> Cabinet::get_active_cabinets(Session& s) {
  std::vector<Cabinet> out;
  std::vector<Specialty> specialties;
  for (const auto& r : s.query("SELECT * FROM specialties")) specialties.push_back(Specialty::from_row(r));
  for (const auto& r : s.query("SELECT * FROM cabinets WHERE is_active = :on ORDER BY nom", {{"on", true}})) {
    Cabinet c = from_row(r);
    for (const auto& sp : specialties)
      if (c.specialty_id && sp.id == *c.specialty_id) c.specialty = sp;
    out.push_back(std::move(c));
  }
  return out;
}

int Cabinet::migrate_specialty_type_to_id(Session& s) {
  auto pending = s.query("SELECT id, specialty_type FROM cabinets WHERE specialty_id IS NULL");
  if (pending.empty()) return 0;
  std::vector<Specialty> specialties;
  for (const auto& r : s.query("SELECT * FROM specialties ORDER BY id")) specialties.push_back(Specialty::from_row(r));
  auto by_technical = [&](const std::string& t) -> const Specialty* {
    for (const auto& sp : specialties)
      if (sp.technical_name == t) return &sp;
    return nullptr;
  };
  int changed = 0;
  const auto now = utc_now();
  for (const auto& r : pending) {
    const Specialty* sp = by_technical(r.opt<std::string>("specialty_type").value_or(""));
    if (!sp) sp = by_technical("autre");
    if (!sp) continue;
    s.execute("UPDATE cabinets SET specialty_id = :sid, updated_at = :now WHERE id = :id",
              {{"sid", sp->id}, {"now", now}, {"id", r.get<std::int64_t>("id")}});
    ++changed;
  }
  if (changed > 0) s.commit();
  return changed;
}

std::string Cabinet::get_specialty_name() const {
  if (specialty) return specialty->name;
  return specialty_type == "orthoptiste" ? "Orthoptie" : "Autre";
}

std::string Cabinet::get_professional_title(const std::string& gender) const {
  if (specialty) return specialty->get_professional_title(gender);
  if (specialty_type == "orthoptiste") return "Praticien(ne)";
  return gender == "female" ? "Praticienne" : "Praticien";
}

std::optional<std::string> Cabinet::get_full_address() const {
  if (!adresse || adresse->empty()) return std::nullopt;
  std::string out = *adresse;
  const bool has_cp = code_postal && !code_postal->empty();
  const bool has_ville = ville && !ville->empty();
  if (has_cp && has_ville) out += "\n" + *code_postal + " " + *ville;
  else if (has_ville) out += "\n" + *ville;
  return out;
}

std::string Cabinet::get_contact_info() const {
  std::string out;
  if (telephone && !telephone->empty()) out = "Tél: " + *telephone;
  if (email && !email->empty()) {
    if (!out.empty()) out += " • ";
    out += "Email: " + *email;
  }
  return out;
}

std::int64_t Cabinet::count_users(Session& s) const {
  return s.scalar("SELECT count(*) FROM users WHERE cabinet_id = :c AND is_active = :on", {{"c", id}, {"on", true}})
      .value_or(Value(0))
      .as_int();
}

std::int64_t Cabinet::count_patients(Session& s) const {
  return s.scalar("SELECT count(*) FROM patients WHERE cabinet_id = :c AND is_active = :on", {{"c", id}, {"on", true}})
      .value_or(Value(0))
      .as_int();
}

std::int64_t Cabinet::count_bilans(Session& s) const {
  return s.scalar("SELECT count(*) FROM bilans WHERE cabinet_id = :c", {{"c", id}}).value_or(Value(0)).as_int();
}

bool Cabinet::is_module_enabled(const std::string& key) const {
  if (!modules_enabled.is_object() || modules_enabled.empty()) return false;
  auto it = modules_enabled.find(key);
  if (it == modules_enabled.end()) return false;
  return it->is_boolean() ? it->get<bool>() : (it->is_number() ? it->get<double>() != 0 : false);
}

void Cabinet::enable_module(const std::string& key, bool on) {
  ordered_json next = modules_enabled.is_object() ? modules_enabled : ordered_json::object();
  next[key] = on;
  modules_enabled = std::move(next);
  updated_at = utc_now();
}

std::vector<std::string> Cabinet::get_enabled_modules() const {
  std::vector<std::string> out;
  if (!modules_enabled.is_object()) return out;
  for (auto it = modules_enabled.begin(); it != modules_enabled.end(); ++it)
    if (it->is_boolean() && it->get<bool>()) out.push_back(it.key());
  return out;
}

ordered_json Cabinet::get_all_modules() const {
  const std::string specialty_name = get_specialty_name();
  std::string lower;
  // Lower-casing the specialty name: ASCII letters and the few accented capitals of French names.
  for (std::size_t i = 0; i < specialty_name.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(specialty_name[i]);
    if (ch == 0xC3 && i + 1 < specialty_name.size()) {
      unsigned char next = static_cast<unsigned char>(specialty_name[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) next = static_cast<unsigned char>(next + 0x20);
      lower.push_back(static_cast<char>(ch));
      lower.push_back(static_cast<char>(next));
      ++i;
    } else {
      lower.push_back(static_cast<char>(std::tolower(ch)));
    }
  }
  const std::string bilan = specialty_name == "Autre" ? "Bilans" : "Bilans " + lower;
  const std::pair<const char*, std::string> names[] = {{"ia", "Intelligence Artificielle"},
                                                       {"comptabilite", "Comptabilité"},
                                                       {"planning", "Planning & Rendez-vous"},
                                                       {"bilan", bilan},
                                                       {"taches", "Tâches Kanban"}};
  ordered_json out = ordered_json::object();
  for (const auto& [key, name] : names) out[key] = {{"name", name}, {"enabled", is_module_enabled(key)}};
  return out;
}

ordered_json Cabinet::to_dict() const {
  ordered_json j;
  j["id"] = id;
  j["nom"] = nom;
  j["adresse"] = opt_json(adresse);
  j["code_postal"] = opt_json(code_postal);
  j["ville"] = opt_json(ville);
  j["telephone"] = opt_json(telephone);
  j["email"] = opt_json(email);
  j["siret"] = opt_json(siret);
  j["is_active"] = is_active;
  j["modules_enabled"] = modules_enabled.is_null() ? ordered_json::object() : modules_enabled;
  j["specialty_id"] = specialty_id ? ordered_json(*specialty_id) : ordered_json(nullptr);
  j["specialty_type"] = specialty_type;
  j["specialty_name"] = get_specialty_name();
  j["professional_title"] = get_professional_title();
  j["created_at"] = created_at ? format_iso(*created_at) : "";
  j["updated_at"] = updated_at ? format_iso(*updated_at) : "";
  return j;
}

}  // namespace qn::models
