/*
 * Fills a practice with fictional patients, assessments, appointments, billing and rehabilitation
 * sessions, and can count or delete them again. The command line and the demo practice both end in
 * seed_patients, which checks the tag and the practice, picks an author for the rows, then runs
 * its steps in order, each committed on its own. Later steps use the ids kept in memory by earlier
 * ones, so patients come before assessments and assessments before their billing sessions. The
 * tag, written at the head of each generated patient's notes, is the only link the deletion has to
 * find the rows again. The random generator and the clock are handed in by the caller.
 */
#include "app/superadmin/seed_generator.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <type_traits>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/superadmin/cabinet_writer.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/number.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::superadmin {

namespace {

using namespace std::chrono;
using sql::Timestamp;

// Builds one item of a step under a savepoint: an item the database refuses is undone alone and its error
// answered, and the items built before it stay in the step's unit of work (PostgreSQL would otherwise
// refuse every later statement of the transaction).
template <class Build>
std::optional<std::string> seed_one_item(sql::Session& s, Build&& build) {
  // Setting the savepoint stands outside the try: if that fails, the exception reaches the step's
  // own catch, which rolls the whole step back.
  s.execute("SAVEPOINT seed_item");
  try {
    build();
  } catch (const std::exception& e) {
    // Rolling back to a savepoint undoes the work but keeps the savepoint, so it is released as
    // well; otherwise one would pile up for each refused item.
    s.execute("ROLLBACK TO SAVEPOINT seed_item");
    s.execute("RELEASE SAVEPOINT seed_item");
    return std::string(e.what());
  }
  // A successful release merges the item into the surrounding transaction. Nothing is durable
  // until the step commits.
  s.execute("RELEASE SAVEPOINT seed_item");
  return std::nullopt;
}

// ---- Vocabularies ----

constexpr const char* PRENOMS_HOMME[] = {
    "Lucas", "Hugo", "Louis", "Gabriel", "Arthur", "Jules", "Adam", "Raphaël", "Léo", "Paul",
    "Nathan", "Thomas", "Théo", "Maël", "Noah", "Tom", "Sacha", "Ethan", "Mathis", "Baptiste",
    "Antoine", "Victor", "Maxime", "Alexandre", "Nicolas", "Julien", "Pierre", "Romain", "Clément", "Étienne"};
constexpr const char* PRENOMS_FEMME[] = {
    "Emma", "Jade", "Louise", "Alice", "Chloé", "Lina", "Léa", "Rose", "Anna", "Mila",
    "Inès", "Ambre", "Julia", "Manon", "Camille", "Zoé", "Lucie", "Sarah", "Clara", "Juliette",
    "Marie", "Charlotte", "Élise", "Margaux", "Pauline", "Mathilde", "Laura", "Sophie", "Anaïs", "Océane"};
constexpr const char* NOMS[] = {
    "Martin", "Bernard", "Thomas", "Petit", "Robert", "Richard", "Durand", "Dubois", "Moreau", "Laurent",
    "Simon", "Michel", "Lefebvre", "Leroy", "Roux", "David", "Bertrand", "Morel", "Fournier", "Girard",
    "Bonnet", "Dupont", "Lambert", "Fontaine", "Rousseau", "Vincent", "Muller", "Lefèvre", "Faure", "André",
    "Mercier", "Blanc", "Guérin", "Boyer", "Garnier", "Chevalier", "François", "Legrand", "Gauthier", "Garcia",
    "Perrin", "Robin", "Clément", "Morin", "Nicolas", "Henry", "Roussel", "Mathieu", "Gautier"};
struct Ville {
  const char* nom;
  const char* code_postal;
};
// City and postal code stay paired in one entry, so a patient drawn from it gets a matching
// address. The codes are text because of leading zeros: "06000" as a number would become 6000.
constexpr Ville VILLES[] = {{"Paris", "75001"},       {"Lyon", "69001"},         {"Marseille", "13001"},
                            {"Toulouse", "31000"},    {"Nice", "06000"},         {"Nantes", "44000"},
                            {"Strasbourg", "67000"},  {"Montpellier", "34000"},  {"Bordeaux", "33000"},
                            {"Lille", "59000"},       {"Rennes", "35000"},       {"Reims", "51100"},
                            {"Le Havre", "76600"},    {"Saint-Étienne", "42000"}, {"Toulon", "83000"},
                            {"Grenoble", "38000"},    {"Dijon", "21000"},        {"Angers", "49000"},
                            {"Nîmes", "30000"},       {"Villeurbanne", "69100"}};
constexpr const char* RUES[] = {"de la République", "Victor Hugo", "Jean Jaurès", "de la Paix", "Pasteur"};
constexpr const char* SYMPTOMES_VISUELS[] = {
    "Fatigue visuelle en fin de journée", "Maux de tête lors de la lecture", "Vision double intermittente",
    "Difficultés de convergence",         "Troubles de la vision de loin",  "Problèmes de concentration visuelle",
    "Gêne à la lumière vive",             "Difficultés en lecture prolongée"};
// Amounts are whole cents, so 7930 stands for 79.30, and no rounding of decimals enters the data.
struct PrestationData {
  const char* nom;
  int minutes;
  std::int64_t cents;
  const char* categorie;
  const char* couleur;
};
// The name is the key: seed_patients compares it exactly with the active services of the practice
// and creates those it doesn't find. Changing a name here therefore adds a second service to a
// practice seeded earlier.
constexpr PrestationData PRESTATIONS_DATA[] = {
    {"Bilan orthoptique", 60, 4500, "bilan", "#3B82F6"},
    {"Bilan neurovisuel", 90, 7930, "bilan", "#8B5CF6"},
    {"Bilan basse vision", 60, 4500, "bilan", "#EC4899"},
    {"Séance rééducation", 30, 2500, "reeducation", "#10B981"},
    {"Séance rééducation neurovisuelle", 45, 3432, "reeducation", "#14B8A6"},
    {"Contrôle", 20, 2000, "controle", "#F59E0B"}};
struct ActeData {
  const char* nom;
  std::int64_t cents;
  const char* categorie;
};
// Names and categories both steer the billing step. acte_for searches the names for words such as
// "neurovisuel", and the category "reeducation" selects the acts used for the extra sessions.
constexpr ActeData ACTES_DATA[] = {{"Bilan orthoptique", 4500, "bilan"},
                                   {"Bilan neurovisuel", 7930, "bilan"},
                                   {"Bilan basse vision", 4500, "bilan"},
                                   {"Rééducation neurovisuel", 3432, "reeducation"},
                                   {"Rééducation neurovisuel adulte", 4992, "reeducation"},
                                   {"Contrôle amblyopie", 1820, "controle"}};
constexpr const char* OBSERVATIONS_REEDUCATION[] = {
    "Patient concentré, bon investissement dans les exercices.", "Amélioration notable de la convergence.",
    "Difficultés persistantes, à poursuivre.",                    "Excellente séance, patient très motivé.",
    "Fatigue en fin de séance, à surveiller.",                    "Progrès significatifs sur les saccades.",
    "Bonne compréhension des exercices.",                         "Patient fatigable, séance adaptée."};
constexpr const char* ADAPTATIONS_REEDUCATION[] = {
    "Augmentation progressive de la durée des exercices.", "Adaptation des supports visuels.",
    "Exercices simplifiés pour cette séance.",              "Ajout d'exercices de relaxation.",
    "Matériel adapté au niveau du patient.",                "Pause intermédiaire ajoutée.",
    "Exercices personnalisés selon les besoins."};
constexpr const char* OBJECTIFS_REEDUCATION[] = {
    "Continuer le renforcement de la convergence.",       "Travailler la stabilisation du regard.",
    "Améliorer la précision des saccades.",               "Développer la flexibilité accommodative.",
    "Renforcer la fusion binoculaire.",                   "Poursuivre le travail sur la coordination œil-main.",
    "Améliorer l'attention visuelle soutenue."};
constexpr const char* SOUS_AXES[] = {"Exercices de vergence",   "Travail sur support numérique",
                                     "Exercices de poursuite",  "Entraînement saccadique",
                                     "Exercices de fusion",     "Travail sur logiciel"};
// The .test top-level domain is reserved and never delegated in the public DNS, so no message to
// these addresses can reach a real mailbox.
constexpr const char* DOMAINES_EMAIL[] = {"exemple-patient.test", "courriel-fictif.test", "demo-sante.test",
                                          "formation-ortho.test"};
// These strings serve as technical names for the type lookup, as branch values in make_bilan and
// as keys in the statistics. A fourth type would fall into make_bilan's last branch and get the
// low vision fields.
constexpr const char* kTypesBilan[] = {"orthoptique", "neurovisuel", "basse_vision"};
constexpr const char* kSeedAccountDomain = "@seed-formation.test";
constexpr const char* kSeedAccountRoleDescription = "Professionnel de santé réalisant des bilans et consultations";

// The parentheses matter: they build sixty "=" characters. With braces the initializer-list
// constructor would be chosen and give a string of two characters.
const std::string kRule(60, '=');
// The leading space separates the sentence from the marker, as in "[SEED:seed-test] Patient
// généré…".
constexpr const char* kPatientNote = " Patient généré automatiquement pour tests";

// ---- Statements ----

constexpr const char* kPracticeUsers =
    "SELECT u.id, u.username, u.first_name, u.last_name, u.is_active, r.name AS role_name FROM users u"
    " JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c ORDER BY u.id";
// Counts the patients that do not carry a seed marker of any tag. The IS NULL test is needed
// because NOT LIKE on a null note yields null, which would leave a patient without notes out of
// the count and let the seeding go ahead beside them.
constexpr const char* kRealPatientsCount =
    "SELECT COUNT(*) FROM patients WHERE cabinet_id = :c AND (notes_internes IS NULL OR notes_internes NOT LIKE "
    "'[SEED:%')";
// Not limited to a tag: numbers from earlier seeds of the practice have to be avoided too.
constexpr const char* kPracticeSsns =
    "SELECT numero_securite_sociale FROM patients WHERE cabinet_id = :c AND numero_securite_sociale IS NOT NULL";
// The result is read by position (id, name, minutes), so the select list and the loop in
// seed_patients must change together. An inactive service is not returned, hence counts as absent
// and is created anew.
constexpr const char* kActivePrestations =
    "SELECT id, nom, duree_minutes FROM prestations WHERE cabinet_id = :c AND is_active = :on ORDER BY id";
// After the model's select list.
constexpr const char* kActiveActes = " FROM acte_types WHERE cabinet_id = :c AND is_active = :on ORDER BY id";
// The generated patients of a tag: the marker opens their notes.
constexpr const char* kTaggedPatients =
    "(SELECT id FROM patients WHERE cabinet_id = :c AND notes_internes LIKE :marker ESCAPE '\\')";

// A table name cannot be a bound parameter, so it is joined into the text; the callers pass
// literals from this file. The practice and the marker remain bound as :c and :marker.
std::string tagged_count_sql(const char* table) {
  return std::string("SELECT COUNT(*) FROM ") + table + " WHERE cabinet_id = :c AND patient_id IN " + kTaggedPatients;
}
// Finds its rows through the patients table, so it matches something only as long as the tagged
// patients still exist.
std::string tagged_delete_sql(const char* table) {
  return std::string("DELETE FROM ") + table + " WHERE cabinet_id = :c AND patient_id IN " + kTaggedPatients;
}

// Eleven scalar sub-queries in one row, so a practice without data still answers a row of zeros.
// afficher_stats reads them by index, 0 to 10 in this order; a count inserted in the middle shifts
// those after it.
constexpr const char* kStatsSql =
    "SELECT (SELECT COUNT(*) FROM patients WHERE cabinet_id = :c),"
    " (SELECT COUNT(*) FROM patients WHERE cabinet_id = :c AND is_active = :on),"
    " (SELECT COUNT(*) FROM bilans WHERE cabinet_id = :c),"
    " (SELECT COUNT(*) FROM users WHERE cabinet_id = :c AND is_active = :on),"
    " (SELECT COUNT(*) FROM prestations WHERE cabinet_id = :c AND is_active = :on),"
    " (SELECT COUNT(*) FROM rendezvous WHERE cabinet_id = :c),"
    " (SELECT COUNT(*) FROM rendezvous WHERE cabinet_id = :c AND statut = 'confirmé'),"
    " (SELECT COUNT(*) FROM rendezvous WHERE cabinet_id = :c AND statut = 'en_attente'),"
    " (SELECT COUNT(*) FROM seances WHERE cabinet_id = :c),"
    " (SELECT COUNT(*) FROM seances WHERE cabinet_id = :c AND statut = 'Payé'),"
    " (SELECT COUNT(*) FROM seances_reeducation WHERE cabinet_id = :c)";
// Assessments by type as `type_bilan` reads it: the linked type's technical name, else the older stored
// name, else "orthoptique".
constexpr const char* kBilansByType =
    "SELECT COALESCE(t.technical_name, b.type_bilan_legacy, 'orthoptique') AS type_bilan, COUNT(*) FROM bilans b"
    " LEFT JOIN assessment_types t ON t.id = b.assessment_type_id WHERE b.cabinet_id = :c"
    " GROUP BY COALESCE(t.technical_name, b.type_bilan_legacy, 'orthoptique')";

// ---- Helpers ----

std::string two_digits(int v) {
  // The width is a minimum: 4 gives "04" and 12 gives "12", but 123 would keep its three digits.
  // Callers that need exactly two digits must pass 0 to 99.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}
std::string three_digits(int v) {
  // Pads to at least three digits: 7 gives "007", while 1000 stays "1000".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", v);
  return buf;
}

std::string oui_non(bool on) { return on ? "OUI" : "NON"; }

// The marker as a LIKE prefix: the tag's "_" matches itself.
std::string marker_prefix_pattern(std::string_view tag) {
  // Escapes the LIKE wildcards and the escape character itself, then adds the one wildcard that is
  // wanted. The tag "demo_1" gives "[SEED:demo\_1]%". Since the closing bracket is part of the
  // pattern, the tag "demo" does not match patients tagged "demo2". The statements must name the
  // backslash in their ESCAPE clause.
  std::string out;
  for (const char c : seed_marker(tag)) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "%";
}

struct Practitioner {
  std::int64_t id = 0;
  std::string username, full_name, role;
};

// What the appointments need from a service, whether it was found in the practice or just created.
struct ServiceRow {
  std::int64_t id;
  std::string nom;
  int minutes;
};
struct ActeRow {
  std::int64_t id;
  std::string nom, categorie;
  std::int64_t cents;
};
// Kept for each assessment created, so that its billing session can carry the same date, the
// assessment's id and an act that suits its type.
struct MadeBilan {
  std::int64_t id;
  std::string type;
  Timestamp date;
};

// The cast to unsigned char is required: tolower has undefined behaviour on negative values, which
// the bytes of accented UTF-8 letters are where char is signed.
std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first active practitioner (Orthoptiste or Praticien), else Admin, else any active user; or the
// practice's seed account (active or not) when it has no active user.
std::optional<Practitioner> find_practitioner(sql::Session& s, std::int64_t cabinet_id) {
  // The rows come ordered by user id, so within each preference below the user with the lowest id
  // wins and repeated runs choose the same one while the users are unchanged.
  const auto rows = s.query(kPracticeUsers, {{"c", cabinet_id}});
  const auto as_practitioner = [](const sql::Row& r) {
    return Practitioner{r["id"].as_int(), r["username"].as_string(),
                        r["first_name"].as_string() + " " + r["last_name"].as_string(), r["role_name"].as_string()};
  };
  const auto active = [](const sql::Row& r) { return r["is_active"].as_bool(); };
  // Two passes over the same rows, so that an active practitioner with a high id is still
  // preferred to an administrator with a low one.
  for (const auto& wanted : {std::string(models::roles::kOrthoptiste), std::string(models::roles::kAdmin)}) {
    for (const auto& r : rows) {
      if (!active(r)) continue;
      const std::string role = r["role_name"].as_string();
      if (role == wanted || (wanted == models::roles::kOrthoptiste && role == models::roles::kPraticien))
        return as_practitioner(r);
    }
  }
  // Any active user will do, whatever the role, before falling back on a seed account.
  for (const auto& r : rows)
    if (active(r)) return as_practitioner(r);
  // Reached only when nobody is active. Finding the account of an earlier seed, whatever its tag,
  // avoids creating another one for each new tag.
  for (const auto& r : rows)
    if (r["username"].as_string().starts_with("ortho_seed_")) return as_practitioner(r);
  return std::nullopt;
}

// The seed account: inactive, with a random password that nobody is told (it only owns the records).
Practitioner create_seed_account(sql::Session& s, std::int64_t cabinet_id, const std::string& tag) {
  // Falls back from Orthoptiste to Praticien, and creates the Praticien role when neither exists,
  // because the user row needs a role id.
  auto role = models::Role::find_by_name(s, models::roles::kOrthoptiste);
  if (!role) role = models::Role::find_by_name(s, models::roles::kPraticien);
  if (!role) {
    models::Role r;
    r.name = models::roles::kPraticien;
    r.description = kSeedAccountRoleDescription;
    r.id = s.insert("roles", {{"name", r.name}, {"description", *r.description}});
    role = r;
  }
  models::User u;
  u.cabinet_id = cabinet_id;
  // The prefix is what find_practitioner looks for on a later run. With the tag "seed-test" the
  // account is "ortho_seed_seed-test".
  u.username = "ortho_seed_" + tag;
  u.email = "ortho_seed_" + tag + kSeedAccountDomain;
  u.first_name = "Orthoptiste";
  u.last_name = "Seed";
  u.role_id = role->id;
  u.is_active = false;
  // 24 random bytes give 48 hexadecimal characters, which exist only for the length of this call.
  u.set_password(crypto::hex_lower(crypto::random_bytes(24)));
  u = models::User::create(s, u);
  // Committed at once, together with a role created above. The account therefore stays even if a
  // later step of the seeding is rolled back.
  s.commit();
  return Practitioner{u.id, u.username, u.get_full_name(), role->name};
}

Timestamp days_before(Timestamp day, int n) { return day - days(n); }

// floor drops the time of day, as year_month_day takes whole days. It rounds towards the past, so
// dates before 1970, whose count is negative, also land on the right day.
year_month_day ymd_of(Timestamp t) { return year_month_day{floor<days>(t)}; }

std::string one_decimal(double v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Builds the assessment in memory only; the caller inserts it. Fields common to the types come
// first, then one branch fills those of the given type. The number and order of the draws differ
// by branch, so with a fixed random seed a change here alters the data generated after it.
models::Bilan make_bilan(const std::string& type, std::int64_t patient_id, std::int64_t practitioner_id,
                         std::int64_t cabinet_id, const std::map<std::string, std::int64_t>& type_ids,
                         SeedRandom& random, Timestamp today) {
  models::Bilan b;
  b.cabinet_id = cabinet_id;
  b.patient_id = patient_id;
  b.orthophoniste_id = practitioner_id;
  // A type the practice can resolve is linked by id; otherwise its name goes into the older text
  // column. kBilansByType reads both forms, so the statistics count the assessment under the same
  // name either way.
  if (const auto it = type_ids.find(type); it != type_ids.end())
    b.assessment_type_id = it->second;
  else
    b.type_bilan_legacy = type;
  // From yesterday to 730 days ago, about two years; today itself is not drawn.
  b.date_bilan = days_before(today, random.between(1, 730));
  b.statut = "brouillon";
  b.is_visible = true;
  // Tenths from "8/10" to "12/10". Being a lambda, it draws again at each call, so the two eyes
  // can differ.
  const auto acuity = [&] { return std::to_string(random.between(8, 12)) + "/10"; };
  if (type == "orthoptique") {
    b.symptomes_visuels = random.pick(SYMPTOMES_VISUELS);
    b.acuite_visuelle_od_sc = acuity();
    b.acuite_visuelle_og_sc = acuity();
    b.conclusion_generale = std::string("Bilan orthoptique réalisé. ") +
                            random.pick(std::array{"RAS", "Légers troubles", "Suivi recommandé"}) + ".";
  } else if (type == "neurovisuel") {
    b.symptomes_visuels = random.pick(SYMPTOMES_VISUELS);
    b.acuite_visuelle_od_sc = acuity();
    b.acuite_visuelle_og_sc = acuity();
    b.attention_visuelle = "Attention visuelle évaluée lors du bilan.";
    b.poursuite_aptitude = random.pick(std::array{"3/5", "4/5", "5/5"});
    b.saccades_amplitude = random.pick(std::array{"3/5", "4/5", "5/5"});
    b.conclusion_plan_visuel = "Examen visuel réalisé avec résultats dans les normes.";
    b.conclusion_plan_neurovisuel = "Évaluation neurovisuelle effectuée.";
    b.conclusion_generale = "Bilan neurovisuel complet réalisé.";
  } else {
    // Takes any type other than the two above; among kTypesBilan that is "basse_vision".
    b.symptomes_visuels = "Difficultés visuelles importantes rapportées.";
    b.bv_pathologie = random.pick(std::array{"dmla", "glaucome", "retinopathie_diabetique"});
    b.bv_stade = random.pick(std::array{"debut", "moyen", "avance"});
    b.bv_evolution = random.pick(std::array{"stable", "lente"});
    // Drawn as a real number and stored as text with one decimal: 0.5321 becomes "0.5".
    b.bv_acuite_od_logmar = one_decimal(random.real(0.5, 2.0));
    b.bv_acuite_og_logmar = one_decimal(random.real(0.5, 2.0));
    b.bv_champ_visuel_od = std::to_string(random.between(10, 30)) + "°";
    b.bv_champ_visuel_og = std::to_string(random.between(10, 30)) + "°";
    b.bv_aides_recommandees = "Aides optiques et adaptations recommandées.";
    b.conclusion_generale = "Bilan basse vision réalisé avec recommandations d'aides techniques.";
  }
  return b;
}

// The act type of an assessment's billing session: the first "bilan" act whose name holds the type's
// word, for "basse vision" any category, else one drawn among the "bilan" acts; none without any.
const ActeRow* acte_for(const std::string& type, const std::vector<ActeRow>& actes, SeedRandom& random) {
  // The names are lowered before the search, so "Bilan orthoptique" holds "orthoptique" whatever
  // its capitals. The category test matters for "neurovisuel", which also appears in the
  // rehabilitation act "Rééducation neurovisuel".
  const auto first = [&](const char* word, bool bilan_only) -> const ActeRow* {
    for (const auto& a : actes)
      if (text::latin_lower(a.nom).find(word) != std::string::npos && (!bilan_only || a.categorie == "bilan"))
        return &a;
    return nullptr;
  };
  const ActeRow* found = nullptr;
  if (type == "orthoptique") found = first("orthoptique", true);
  if (type == "neurovisuel") found = first("neurovisuel", true);
  if (type == "basse_vision") found = first("basse vision", false);
  if (found) return found;
  // The answer points into the caller's vector, which must neither grow nor go away while the
  // pointer is in use. A draw is made only on this fallback path.
  std::vector<const ActeRow*> bilans;
  for (const auto& a : actes)
    if (a.categorie == "bilan") bilans.push_back(&a);
  return bilans.empty() ? nullptr : random.pick(bilans);
}

// Billing session amounts: 70 % to the health insurance, the rest to the complementary, in cents.
void split_amount(models::Seance& seance, std::int64_t cents) {
  // Adding 50 before the division rounds to the nearest cent: for 3432, (240240 + 50) / 100 gives
  // 2402. The other part is the remainder, 1030, rather than a rounded 30 %, so the two parts add
  // up to the total exactly.
  seance.montant_total = cents;
  seance.part_ameli = (cents * 70 + 50) / 100;
  seance.part_mutuelle = cents - seance.part_ameli;
}

// Accepts 0 to 1,000,000,000. The upper bound is below the largest 32-bit int, so the narrowing
// cast in seed_command keeps the value. Text that does not parse, a negative number and one above
// the bound all answer nothing.
std::optional<std::int64_t> whole_number_option(const std::string& text) {
  const auto v = text::parse_int64(text);
  if (!v || *v < 0 || *v > 1'000'000'000) return std::nullopt;
  return v;
}

}  // namespace

// ---- Public helpers ----

int SeedRandom::between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
double SeedRandom::real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine_); }
// The draw lies in [0, 1), so p = 0 gives false and p = 0.7 gives true about seven times in ten.
bool SeedRandom::chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_) < p; }

// The deletion pattern is built from this same text. Changing the format would leave patients
// seeded earlier out of reach, and kRealPatientsCount, which spells out "[SEED:", has to follow
// it.
std::string seed_marker(std::string_view tag) { return "[SEED:" + std::string(tag) + "]"; }

// Letters, digits, "_" and "-" only, 1 to 50 bytes. This keeps the closing bracket out of the tag,
// so the end of the marker is unambiguous, and makes the tag usable in the seed account's username
// and address. Accented letters are refused, as their UTF-8 bytes fall outside the ranges.
bool is_valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 50) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string seed_numero_ss(char sexe, int birth_year, int birth_month, std::int64_t cabinet_id, int index,
                           SeedRandom& random) {
  // Fifteen digits: 1 for sex, 2 for the year, 2 for the month, 2 from practice and index, 3 and 3
  // drawn, and 2 more drawn. For a woman born in April 1985, practice 3 and index 12, it starts
  // with "2", "85", "04", then (30 + 12) % 99 = "42". The number can repeat, so the caller checks
  // it against those taken.
  std::string nir(1, sexe == 'M' ? '1' : '2');
  nir += two_digits(((birth_year % 100) + 100) % 100);
  nir += two_digits(birth_month);
  nir += two_digits(static_cast<int>((cabinet_id * 10 + index) % 99));
  nir += three_digits(random.between(1, 999));
  nir += three_digits(random.between(1, 999));
  nir += two_digits(random.between(1, 97));
  return nir;
}

// The suffix joins the practice id and the patient's index, so practice 1 and index 7 give "1007".
// It makes two patients of one run with the same name get different addresses.
std::string seed_email(std::string_view prenom, std::string_view nom, std::int64_t cabinet_id, int index,
                       SeedRandom& random) {
  // The names are folded first, then spaces, hyphens and apostrophes are dropped, so a compound
  // name becomes a single word.
  const auto local_part = [](std::string_view name) {
    std::string out;
    for (const char c : text::fold_for_search(name))
      if (c != ' ' && c != '-' && c != '\'') out.push_back(c);
    return out;
  };
  const std::string p = local_part(prenom), n = local_part(nom);
  const std::string suffix = std::to_string(cabinet_id) + three_digits(index);
  std::string local;
  // Three shapes are drawn. For "paul", "martin" and the suffix 1007 they are "paul.martin1007",
  // "paulmartin1007" and "pmartin1007".
  switch (random.between(0, 2)) {
    case 0: local = p + "." + n + suffix; break;
    case 1: local = p + n + suffix; break;
    // substr takes one byte, which is a whole letter only for ASCII, so the first name must
    // already be folded at this point.
    default: local = p.substr(0, 1) + n + suffix; break;
  }
  return local + "@" + random.pick(DOMAINES_EMAIL);
}

// ---- The generation ----

bool seed_patients(sql::Session& s, const SeedOptions& o, SeedRandom& random, const SeedClock& clock,
                   std::ostream& out, SeedCounts* counts_out) {
  // Stays local until the very end: the caller's counts are written only on the last path, not
  // after a refusal, a dry run or a failed step.
  SeedCounts counts;
  const std::int64_t P = o.cabinet_id;
  const sql::Params of_p{{"c", P}};
  out << "\n" << (o.dry_run ? "🔍 MODE DRY-RUN - Aucune modification" : "🚀 SEED EN COURS") << "\n"
      << kRule << "\n"
      << "Cabinet ID: " << P << "\n"
      << "Patients à créer: " << o.count << "\n"
      << "Bilans pour: " << o.bilans_for << " patients (3 types chacun)\n"
      << "Planning (RDV): " << oui_non(o.with_rdv) << "\n"
      << "Comptabilité (Séances): " << oui_non(o.with_compta) << "\n"
      << "Rééducation (Séances): " << oui_non(o.with_reeducation) << "\n"
      << "Tag: " << o.tag << "\n"
      << kRule << "\n";
  // Checked here as well as in seed_command, because the demo practice calls this function
  // directly. It precedes all queries.
  if (!is_valid_tag(o.tag)) {
    out << "❌ " << kBadTag << "\n";
    return false;
  }
  const auto cabinet = models::Cabinet::find(s, P);
  if (!cabinet) {
    out << "❌ Cabinet ID " << P << " introuvable\n";
    return false;
  }
  out << "✅ Cabinet trouvé: " << cabinet->nom << "\n";
  // Refuses a practice holding even one patient without a seed marker, so fictional records are
  // not mixed with real ones. Patients of an earlier seed, under any tag, do not block a new run.
  if (s.scalar(kRealPatientsCount, of_p).value_or(sql::Value(std::int64_t{0})).as_int() > 0) {
    out << "❌ " << kRealPatients << "\n";
    return false;
  }

  auto practitioner = find_practitioner(s, P);
  if (!practitioner) {
    out << "⚠️  Aucun utilisateur trouvé pour le cabinet " << P << ", création d'un orthoptiste de seed...\n";
    // A dry run must stop before create_seed_account, since that function commits.
    if (o.dry_run) {
      out << "ℹ️  Un compte ortho_seed_" << o.tag << " (inactif) serait créé; aucun compte créé en simulation\n";
      out << "✅ Vérifications dry-run réussies, aucune modification effectuée\n";
      return true;
    }
    practitioner = create_seed_account(s, P, o.tag);
    out << "✅ Orthoptiste de seed créé: " << practitioner->username << "\n";
  }
  out << "✅ Orthoptiste: " << practitioner->full_name << " (role: " << practitioner->role << ")\n";
  // The second dry-run exit, for a practice that already has an author. Everything above it has
  // only read; everything below writes.
  if (o.dry_run) {
    out << "✅ Vérifications dry-run réussies, aucune modification effectuée\n";
    return true;
  }
  const std::int64_t author = practitioner->id;

  // Services.
  std::vector<ServiceRow> services;
  // Without appointments no service is looked up or created, and the list stays empty.
  if (o.with_rdv) {
    out << "🎯 Vérification des prestations...\n";
    std::vector<ServiceRow> existing;
    for (const auto& r : s.query(kActivePrestations, {{"c", P}, {"on", true}}))
      existing.push_back({r.at(0).as_int(), r.at(1).as_string(), static_cast<int>(r.at(2).as_int())});
    // Two lists are kept: "existing" holds rows already committed, "all" also gets the ids of rows
    // created now. Only after the commit may "all" be used.
    std::vector<ServiceRow> all;
    try {
      for (const auto& d : PRESTATIONS_DATA) {
        const auto found = std::find_if(existing.begin(), existing.end(), [&](const auto& e) { return e.nom == d.nom; });
        if (found != existing.end()) {
          // The practice's own row is taken with its own duration, so a service it has set to 40
          // minutes gives appointments of 40 minutes.
          all.push_back(*found);
          continue;
        }
        models::Prestation p;
        p.cabinet_id = P;
        p.nom = d.nom;
        p.duree_minutes = d.minutes;
        p.montant = d.cents;
        p.categorie = d.categorie;
        p.couleur = d.couleur;
        p.description = "Prestation " + text::latin_lower(d.nom);
        p.is_active = true;
        p.created_by = author;
        p = models::Prestation::create(s, p);
        all.push_back({p.id, p.nom, p.duree_minutes});
      }
      s.commit();
      services = std::move(all);
    } catch (const std::exception& e) {
      // The ids collected in "all" may belong to rows just undone, so the run goes on with the
      // services that were there before. If there were none, the appointments are skipped.
      s.rollback();
      out << "⚠️  Erreur lors de la création des prestations: " << e.what() << "\n";
      services = std::move(existing);
    }
    out << "✅ " << services.size() << " prestations disponibles\n";
  }

  // Act types.
  std::vector<ActeRow> actes;
  if (o.with_compta) {
    out << "💰 Vérification des actes comptables...\n";
    std::vector<ActeRow> existing;
    const auto& acte_model = models::ActeType::fields();
    // The select list and from_row come from the same model description, so the columns read match
    // those asked for. kActiveActes supplies the rest of the statement from its FROM onwards.
    for (const auto& r : s.query("SELECT " + acte_model.select_list() + kActiveActes, {{"c", P}, {"on", true}})) {
      const models::ActeType a = acte_model.from_row(r);
      existing.push_back({a.id, a.nom, a.categorie, a.tarif_ngap_ccam});
    }
    std::vector<ActeRow> all;
    try {
      for (const auto& d : ACTES_DATA) {
        // Same scheme as for the services: match by exact name among the active acts, keep the
        // practice's own price and category, create what is lacking.
        const auto found = std::find_if(existing.begin(), existing.end(), [&](const auto& e) { return e.nom == d.nom; });
        if (found != existing.end()) {
          all.push_back(*found);
          continue;
        }
        models::ActeType a;
        a.cabinet_id = P;
        a.nom = d.nom;
        a.categorie = d.categorie;
        a.tarif_ngap_ccam = d.cents;
        a.is_active = true;
        a.created_by = author;
        a = models::ActeType::create(s, a);
        all.push_back({a.id, a.nom, a.categorie, a.tarif_ngap_ccam});
      }
      s.commit();
      actes = std::move(all);
    } catch (const std::exception& e) {
      s.rollback();
      out << "⚠️  Erreur lors de la création des actes: " << e.what() << "\n";
      // Falls back on the committed acts only; with none, the billing step is skipped and the run
      // continues.
      actes = std::move(existing);
    }
    out << "✅ " << actes.size() << " actes disponibles\n";
  }

  // Patients.
  out << "📝 Génération de " << o.count << " patients...\n";
  // Loaded once and completed in memory, which saves a query for each number drawn.
  std::set<std::string> taken;
  for (const auto& r : s.query(kPracticeSsns, of_p)) taken.insert(r.at(0).as_string());
  const std::string note = seed_marker(o.tag) + kPatientNote;
  std::vector<std::int64_t> patients;
  try {
    for (int i = 0; i < o.count; ++i) {
      // One savepoint for each patient: a refused insert costs that patient alone, and the loop
      // goes on.
      const auto failed = seed_one_item(s, [&] {
        models::Patient p;
        p.cabinet_id = P;
        p.sexe = random.chance(0.5) ? "M" : "F";
        const std::string prenom = p.sexe == "M" ? random.pick(PRENOMS_HOMME) : random.pick(PRENOMS_FEMME);
        const std::string nom = random.pick(NOMS);
        p.nom = text::latin_upper(nom);
        p.prenom = text::latin_title(prenom);
        const int age = random.between(5, 80);
        // Years count as 365 days. An age of 30 with 100 extra days gives 30 * 365 + 100 = 11050
        // days before today. Leap days are ignored, so the real age can fall slightly short of the
        // one drawn.
        p.date_naissance = days_before(clock.today, age * 365 + random.between(0, 364));
        const auto& ville = random.pick(VILLES);
        p.ville = ville.nom;
        p.code_postal = ville.code_postal;
        p.adresse = std::to_string(random.between(1, 200)) + " rue " + random.pick(RUES);
        const auto born = ymd_of(p.date_naissance);
        // A number already held by a patient of the practice, or drawn earlier in this run, is drawn again.
        std::string nir;
        // A bounded number of tries, so the loop ends even if free numbers run out. Sex, birth
        // date and index stay the same; only the drawn digits change between tries.
        for (int attempt = 0; attempt < 1000; ++attempt) {
          nir = seed_numero_ss(p.sexe[0], static_cast<int>(born.year()), static_cast<int>(unsigned(born.month())), P, i,
                               random);
          if (!taken.contains(nir)) break;
        }
        // insert tells whether the number was new. If the last try was still taken, the exception
        // ends this patient only: seed_one_item catches it and it is counted as an error. A number
        // also stays reserved when the insert of its patient fails afterwards.
        if (!taken.insert(nir).second) throw std::runtime_error("numéro de sécurité sociale déjà utilisé");
        p.numero_securite_sociale = nir;
        p.email = seed_email(prenom, nom, P, i, random);
        // Ten digits: a 0, one digit from 1 to 7, then eight digits whose first is not 0.
        p.telephone = "0" + std::to_string(random.between(1, 7)) + std::to_string(random.between(10000000, 99999999));
        if (random.chance(0.7)) p.motif_consultation = random.pick(SYMPTOMES_VISUELS);
        p.notes_internes = note;
        p.is_active = true;
        p.created_by = author;
        p.refresh_telephone_digits();
        // The id is stored only once create has returned, so the vector lists just the patients
        // that were inserted, in order of creation.
        patients.push_back(models::Patient::create(s, p).id);
      });
      // Progress is shown at each tenth success rather than each tenth attempt, so failures do not
      // count towards it.
      if (failed) {
        ++counts.errors;
        out << "❌ Erreur patient " << i << ": " << *failed << "\n";
      } else if (patients.size() % 10 == 0) {
        out << "  ... " << patients.size() << "/" << o.count << " patients générés\n";
      }
    }
    s.commit();
  } catch (const std::exception& e) {
    // Without patients the later steps have nothing to attach to, so this failure ends the run,
    // unlike those of the appointments or sessions.
    s.rollback();
    out << "❌ Erreur lors du commit des patients: " << e.what() << "\n";
    return false;
  }
  counts.patients = static_cast<int>(patients.size());
  out << "✅ " << counts.patients << " patients créés avec succès\n";

  // Assessments.
  const std::size_t with_bilans = std::min<std::size_t>(static_cast<std::size_t>(std::max(o.bilans_for, 0)),
                                                        patients.size());
  // Entry k belongs to patients[k]. The billing and rehabilitation steps rely on this shared index
  // and cover the same first patients.
  std::vector<std::vector<MadeBilan>> bilans_of(with_bilans);
  if (with_bilans > 0) {
    out << "📋 Génération de bilans pour " << with_bilans << " patients...\n";
    // Looked up once for the whole step. A type that isn't found has no entry, which make_bilan
    // takes as the sign to store its name instead.
    std::map<std::string, std::int64_t> type_ids;
    for (const char* t : kTypesBilan)
      if (const auto type = models::AssessmentType::get_by_technical_name(s, P, t)) type_ids[t] = type->id;
    try {
      for (std::size_t k = 0; k < with_bilans; ++k) {
        // One assessment of each of the three types, then one or two more drawn with possible
        // repeats, so 4 or 5 for each patient.
        std::vector<std::string> types(std::begin(kTypesBilan), std::end(kTypesBilan));
        const int extra = random.between(1, 2);
        for (int e = 0; e < extra; ++e) types.emplace_back(random.pick(kTypesBilan));
        for (const auto& type : types) {
          // Filled inside the lambda and read outside it. It holds a value whenever no error was
          // answered, because the assignment is the last thing the lambda does.
          std::optional<MadeBilan> made;
          const auto failed = seed_one_item(s, [&] {
            auto b = models::Bilan::create(
                s, make_bilan(type, patients[k], author, P, type_ids, random, clock.today));
            made = MadeBilan{b.id, type, b.date_bilan};
          });
          if (failed) {
            ++counts.errors;
            out << "❌ Erreur bilan " << type << " pour patient " << patients[k] << ": " << *failed << "\n";
          } else {
            bilans_of[k].push_back(*made);
          }
        }
      }
      s.commit();
    } catch (const std::exception& e) {
      // Ends the run, but the patients were committed by the step before and remain. They can
      // still be removed by their tag.
      s.rollback();
      out << "❌ Erreur lors du commit des bilans: " << e.what() << "\n";
      return false;
    }
    for (const auto& list : bilans_of) counts.bilans += static_cast<int>(list.size());
    out << "✅ " << counts.bilans << " bilans créés avec succès\n";
  }

  // Appointments.
  if (o.with_rdv && !services.empty()) {
    out << "📅 Génération de rendez-vous pour les patients...\n";
    int made = 0;
    try {
      for (const auto patient_id : patients) {
        int of_patient = 0;
        // The savepoint spans all the appointments of one patient: if the third is refused, the
        // first two go as well and one error is counted.
        const auto failed = seed_one_item(s, [&] {
          const int n = random.between(1, 3);
          for (int k = 0; k < n; ++k) {
            const auto& service = random.pick(services);
            models::RendezVous r;
            r.cabinet_id = P;
            r.patient_id = patient_id;
            r.orthoptiste_id = author;
            r.prestation_id = service.id;
            // All in the future: 1 to 60 days after clock.today, plus 9 to 17 hours and a quarter.
            // Draws of 3, 14 and 30 give the third day with 14 h 30 added. Overlapping
            // appointments are not looked for.
            r.date_debut = clock.today + days(random.between(1, 60)) + hours(random.between(9, 17)) +
                           minutes(random.pick(std::array{0, 15, 30, 45}));
            r.date_fin = r.date_debut + minutes(service.minutes);
            r.motif = service.nom;
            r.statut = random.chance(0.5) ? models::kStatutConfirme : models::kStatutEnAttente;
            r.created_by = author;
            models::RendezVous::create(s, r);
            ++of_patient;
          }
        });
        if (failed) {
          ++counts.errors;
          out << "❌ Erreur RDV pour patient " << patient_id << ": " << *failed << "\n";
        } else {
          // Added only on success, since the rows counted in of_patient were undone with the
          // savepoint otherwise.
          made += of_patient;
        }
      }
      s.commit();
      // Set after the commit, so a failed commit leaves the reported figure at 0. Such a failure
      // does not end the run.
      counts.rdv = made;
    } catch (const std::exception& e) {
      s.rollback();
      out << "❌ Erreur lors du commit des RDV: " << e.what() << "\n";
    }
    out << "✅ " << counts.rdv << " rendez-vous créés\n";
  }

  // Billing sessions.
  if (o.with_compta && !actes.empty()) {
    out << "💳 Génération de séances comptables...\n";
    // Pointers into actes, which is not modified again after this point.
    std::vector<const ActeRow*> reeducation;
    for (const auto& a : actes)
      if (a.categorie == "reeducation") reeducation.push_back(&a);
    int made = 0;
    try {
      for (std::size_t k = 0; k < with_bilans; ++k) {
        int of_patient = 0;
        const auto failed = seed_one_item(s, [&] {
          // One session for each assessment that was really created. A patient whose assessments
          // all failed has an empty list here and may still get the extra sessions below.
          for (const auto& b : bilans_of[k]) {
            const ActeRow* acte = acte_for(b.type, actes, random);
            // No act suits this assessment and the practice has none in the category "bilan", so
            // it goes unbilled without counting as an error.
            if (!acte) continue;
            models::Seance seance;
            seance.cabinet_id = P;
            seance.patient_id = patients[k];
            seance.acte_type_id = acte->id;
            seance.orthoptiste_id = author;
            seance.bilan_id = b.id;
            seance.acte_categorie = acte->categorie;
            // The session takes the assessment's date, so the two agree in the patient's history.
            seance.date_seance = b.date;
            split_amount(seance, acte->cents);
            seance.statut = random.pick(std::array{"En attente", "Télétransmis", "Payé"});
            seance.ordonnance = random.chance(0.5);
            seance.commentaire_seance = "Séance " + acte->nom + " - Bilan " + b.type;
            models::Seance::create(s, seance);
            ++of_patient;
          }
          // Zero to three sessions that belong to no assessment, hence without bilan_id, dated
          // within the last 30 days. The loop condition skips them when the practice has no
          // rehabilitation act.
          const int extra = random.between(0, 3);
          for (int e = 0; e < extra && !reeducation.empty(); ++e) {
            const ActeRow* acte = random.pick(reeducation);
            models::Seance seance;
            seance.cabinet_id = P;
            seance.patient_id = patients[k];
            seance.acte_type_id = acte->id;
            seance.orthoptiste_id = author;
            seance.acte_categorie = acte->categorie;
            seance.date_seance = days_before(clock.today, random.between(1, 30));
            split_amount(seance, acte->cents);
            seance.statut = random.chance(0.5) ? "Payé" : "Télétransmis";
            seance.ordonnance = true;
            seance.commentaire_seance = "Séance " + acte->nom;
            models::Seance::create(s, seance);
            ++of_patient;
          }
        });
        if (failed) {
          ++counts.errors;
          out << "❌ Erreur séances pour patient " << patients[k] << ": " << *failed << "\n";
        } else {
          made += of_patient;
        }
      }
      s.commit();
      counts.seances = made;
    } catch (const std::exception& e) {
      // Patients, assessments and appointments were committed before, so only the billing sessions
      // are lost and the count stays 0.
      s.rollback();
      out << "❌ Erreur lors du commit des séances: " << e.what() << "\n";
    }
    out << "✅ " << counts.seances << " séances créées\n";
  }

  // Rehabilitation sessions.
  if (o.with_reeducation && with_bilans > 0) {
    out << "🏋️ Génération de séances de rééducation...\n";
    const auto& types = models::SeanceReeducation::TYPES_REEDUCATION();
    int made = 0;
    try {
      for (std::size_t k = 0; k < with_bilans; ++k) {
        int of_patient = 0;
        const auto failed = seed_one_item(s, [&] {
          const int n = random.between(3, 8);
          for (int e = 0; e < n; ++e) {
            models::SeanceReeducation r;
            r.cabinet_id = P;
            r.patient_id = patients[k];
            r.date_seance = days_before(clock.today, random.between(1, 60));
            r.type_reeducation = random.pick(types).first;
            // The axis is chosen among those of the type just drawn, which keeps the pair
            // consistent; a type without axes gets a general label, as there would be nothing to
            // draw from.
            const auto& axes = models::SeanceReeducation::get_axes_by_type(r.type_reeducation);
            r.axe_travaille = axes.empty() ? std::string("Axe général") : random.pick(axes);
            if (random.chance(0.3)) r.sous_axe = random.pick(SOUS_AXES);
            r.duree = random.pick(std::array{20, 30, 45});
            r.observations = random.pick(OBSERVATIONS_REEDUCATION);
            if (random.chance(0.5)) r.adaptations = random.pick(ADAPTATIONS_REEDUCATION);
            if (random.chance(0.7)) r.prochain_objectif = random.pick(OBJECTIFS_REEDUCATION);
            r.created_by = author;
            models::SeanceReeducation::create(s, r);
            ++of_patient;
          }
        });
        if (failed) {
          ++counts.errors;
          out << "❌ Erreur séances rééducation pour patient " << patients[k] << ": " << *failed << "\n";
        } else {
          made += of_patient;
        }
      }
      s.commit();
      counts.reeducation = made;
    } catch (const std::exception& e) {
      s.rollback();
      out << "❌ Erreur lors du commit des séances rééducation: " << e.what() << "\n";
    }
    out << "✅ " << counts.reeducation << " séances de rééducation créées\n";
  }

  out << "\n" << kRule << "\n✅ SEED TERMINÉ\n" << kRule << "\n"
      << "Patients créés: " << counts.patients << "\n"
      << "Bilans créés: " << counts.bilans << "\n";
  if (o.with_rdv) out << "Rendez-vous créés: " << counts.rdv << "\n";
  if (o.with_compta) out << "Séances comptables créées: " << counts.seances << "\n";
  if (o.with_reeducation) out << "Séances rééducation créées: " << counts.reeducation << "\n";
  if (counts.errors > 0) out << "⚠️  Erreurs: " << counts.errors << "\n";
  out << kRule << "\n";
  // The pointer may be null when the caller has no use for the figures. A run that reaches this
  // line answers true even if some items failed; counts.errors tells.
  if (counts_out) *counts_out = counts;
  return true;
}

// Finds or creates the demo practice by its name, then seeds it through seed_patients, with
// assessments for all its patients. The practice is committed before the seeding starts, so it
// remains when the seeding is refused.
DemoOutcome fill_demo_cabinet(sql::Session& s, const DemoValues& values, SeedRandom& random, const SeedClock& clock,
                              std::ostream& out) {
  auto cabinet = models::Cabinet::find_by_nom(s, kDemoCabinet);
  // Its data are an orthoptist's (assessments, acts, rehabilitation): the practice takes that specialty,
  // which its edit page asks for, also when it was made without one.
  const auto orthoptie = models::Specialty::get_by_technical_name(s, "orthoptiste");
  // Only fills in a missing specialty; one already chosen is kept. The object in memory is updated
  // after the commit to match the row.
  if (cabinet && !cabinet->specialty_id && orthoptie) {
    s.execute("UPDATE cabinets SET specialty_id = :sp WHERE id = :id", {{"sp", orthoptie->id}, {"id", cabinet->id}});
    s.commit();
    cabinet->specialty_id = orthoptie->id;
  }
  if (!cabinet) {
    CabinetValues v;
    v.nom = kDemoCabinet;
    v.adresse = "Cabinet fictif dédié à la formation";
    v.code_postal = "75000";
    v.ville = "Paris";
    v.telephone = "0100000000";
    v.email = "contact@cabinet-demo-formation.test";
    v.is_active = true;
    if (orthoptie) v.specialty_id = orthoptie->id;
    cabinet = create_cabinet(s, v);  // commits
  }
  SeedOptions o;
  o.cabinet_id = cabinet->id;
  o.count = values.patients_count;
  o.bilans_for = values.patients_count;
  // With no tag given, practice 7 gets "formation_cabinet_7", which stays the same from run to run
  // and so lets one deletion by tag cover several fillings.
  o.tag = values.tag.empty() ? "formation_cabinet_" + std::to_string(cabinet->id) : values.tag;
  o.with_rdv = values.with_rdv;
  o.with_compta = values.with_compta;
  o.with_reeducation = values.with_reeducation;
  // A false result can come from a refused tag or from a patient without a seed marker in the
  // practice; the reason is written to out.
  return {cabinet->nom, seed_patients(s, o, random, clock, out)};
}

// ---- Deletion by tag and figures ----

bool supprimer_seed(sql::Session& s, std::int64_t cabinet_id, const std::string& tag, std::istream& in,
                    std::ostream& out) {
  out << "\n🗑️  SUPPRESSION DES DONNÉES DE SEED\n" << kRule << "\nCabinet ID: " << cabinet_id << "\nTag: " << tag
      << "\n" << kRule << "\n";
  // Comes before the marker is built, so the pattern holds just the characters is_valid_tag
  // allows.
  if (!is_valid_tag(tag)) {
    out << "❌ " << kBadTag << "\n";
    return false;
  }
  // The same two bindings serve the counts and the deletions, so what is announced and what is
  // deleted follow one condition.
  const sql::Params p{{"c", cabinet_id}, {"marker", marker_prefix_pattern(tag)}};
  const std::int64_t patients =
      s.scalar("SELECT COUNT(*) FROM patients WHERE cabinet_id = :c AND notes_internes LIKE :marker ESCAPE '\\'", p)
          .value_or(sql::Value(std::int64_t{0}))
          .as_int();
  // Nothing to delete counts as success, and no question is asked.
  if (patients == 0) {
    out << "ℹ️  Aucun patient trouvé avec le tag [" << tag << "]\n";
    return true;
  }
  const std::int64_t bilans = s.scalar(tagged_count_sql("bilans"), p).value_or(sql::Value(std::int64_t{0})).as_int();
  out << "🔍 " << patients << " patients trouvés avec le tag [" << tag << "]\n";
  out << "🔍 " << bilans << " bilans associés\n";
  out << "\n⚠️  Voulez-vous vraiment supprimer " << patients << " patients et " << bilans
      << " bilans ? (oui/non): " << std::flush;
  // Left empty at the end of the input, so a run without anyone to answer is cancelled instead of
  // deleting.
  std::string answer;
  std::getline(in, answer);
  // Trims blanks on both sides and lowers the case: " Oui " followed by a carriage return becomes
  // "oui". The test for npos is needed because substr would throw on an answer made of blanks
  // only.
  const auto first = answer.find_first_not_of(" \t\r\n");
  answer = first == std::string::npos ? "" : answer.substr(first, answer.find_last_not_of(" \t\r\n") - first + 1);
  answer = lower_ascii(answer);
  if (answer != "oui" && answer != "o" && answer != "yes" && answer != "y") {
    out << "\n❌ Suppression annulée\n";
    return false;
  }
  try {
    // Sessions go before assessments because billing sessions refer to them by bilan_id. Patients
    // must go last for a second reason: these statements find their rows through the tagged
    // patients, and would match nothing once those were gone.
    for (const char* table : {"seances", "seances_reeducation", "rendezvous", "bilans"})
      s.execute(tagged_delete_sql(table), p);
    s.execute("DELETE FROM patients WHERE id IN " + std::string(kTaggedPatients), p);
    // One commit for the five statements: either all the tagged rows disappear or, on an error,
    // none.
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    out << "❌ Erreur lors de la suppression: " << e.what() << "\n";
    return false;
  }
  out << "✅ " << patients << " patients et " << bilans << " bilans supprimés\n";
  return true;
}

bool afficher_stats(sql::Session& s, std::int64_t cabinet_id, std::ostream& out) {
  out << "\n📊 STATISTIQUES CABINET ID " << cabinet_id << "\n" << kRule << "\n";
  const auto cabinet = models::Cabinet::find(s, cabinet_id);
  if (!cabinet) {
    out << "❌ Cabinet ID " << cabinet_id << " introuvable\n";
    return false;
  }
  // Each name is bound once although :c appears in all the sub-queries.
  const auto r = s.query_one(kStatsSql, {{"c", cabinet_id}, {"on", true}});
  // The index is the position of the count in kStatsSql; a missing row reads as 0.
  const auto n = [&](int i) { return r ? r->at(static_cast<std::size_t>(i)).as_int() : 0; };
  // Reading an absent key of the map creates it with 0, so a type without assessments prints 0.
  // Types other than the three printed below count in the total only.
  std::map<std::string, std::int64_t> by_type;
  for (const auto& row : s.query(kBilansByType, {{"c", cabinet_id}})) by_type[row.at(0).as_string()] = row.at(1).as_int();
  out << "Cabinet: " << cabinet->nom << "\n"
      << "\nPatients:\n  Total: " << n(0) << "\n  Actifs: " << n(1) << "\n"
      << "\nBilans:\n  Total: " << n(2) << "\n  Orthoptique: " << by_type["orthoptique"]
      << "\n  Neurovisuel: " << by_type["neurovisuel"] << "\n  Basse vision: " << by_type["basse_vision"] << "\n"
      << "\nUtilisateurs actifs: " << n(3) << "\n"
      << "\nPrestations actives: " << n(4) << "\n"
      << "\nRendez-vous:\n  Total: " << n(5) << "\n  Confirmés: " << n(6) << "\n  En attente: " << n(7) << "\n"
      << "\nComptabilité:\n  Séances total: " << n(8) << "\n  Séances payées: " << n(9) << "\n"
      << "\nRééducation:\n  Séances total: " << n(10) << "\n"
      << kRule << "\n";
  return true;
}

// ---- The command line ----

namespace {

struct SeedOptionSpec {
  const char* name;
  bool takes_value;
  const char* help;
};
// One table drives both the parser and the help text, so an option added here is accepted and
// listed, but seed_command must still act on it. takes_value decides whether the next argument is
// consumed.
constexpr SeedOptionSpec kSeedOptions[] = {
    {"--cabinet-id", true, "ID du cabinet (requis)"},
    {"--count", true, "Nombre de patients à créer (défaut: 50)"},
    {"--bilans-for", true, "Nombre de patients pour lesquels créer 4 à 5 bilans (défaut: 10)"},
    {"--with-rdv", false, "Générer des rendez-vous (défaut: actif)"},
    {"--no-rdv", false, "Ne pas générer de rendez-vous"},
    {"--with-compta", false, "Générer des séances comptables (défaut: actif)"},
    {"--no-compta", false, "Ne pas générer de séances comptables"},
    {"--with-reeducation", false, "Générer des séances de rééducation (défaut: actif)"},
    {"--no-reeducation", false, "Ne pas générer de séances de rééducation"},
    {"--tag", true, "Tag pour identifier ce seed (défaut: seed-test)"},
    {"--dry-run", false, "Mode simulation sans modification de la base"},
    {"--delete-tag", true, "Supprimer tous les patients/bilans d'un tag donné"},
    {"--stats", false, "Afficher les statistiques du cabinet"},
    {"--help", false, "Afficher cette aide"},
};
constexpr const char* kCommand = "scripts/seed_fake_patients";

void print_usage(std::ostream& os) {
  os << "usage: " << kCommand << " --cabinet-id ID [options]\n";
}

void print_help(std::ostream& os) {
  print_usage(os);
  os << "\nScript de seed pour générer des patients et bilans fictifs\n\noptions:\n";
  for (const auto& o : kSeedOptions) {
    std::string left = std::string("  ") + o.name + (o.takes_value ? " VALEUR" : "");
    // Pads the left column to 26 characters so that the help texts line up: "  --cabinet-id
    // VALEUR" has 21 and gets 5 spaces. A longer entry is left whole instead of being cut.
    if (left.size() < 26) left.resize(26, ' ');
    os << left << " " << o.help << "\n";
  }
  os << "\nExemples:\n"
     << "  # Générer 50 patients avec 10 patients ayant des bilans\n"
     << "  " << kCommand << " --cabinet-id 1 --count 50 --bilans-for 10\n"
     << "  # Simulation sans modification\n"
     << "  " << kCommand << " --cabinet-id 1 --count 20 --dry-run\n"
     << "  # Supprimer les données d'un tag\n"
     << "  " << kCommand << " --cabinet-id 1 --delete-tag seed-test\n"
     << "  # Statistiques du cabinet\n"
     << "  " << kCommand << " --cabinet-id 1 --stats\n";
}

}  // namespace

// Works in three stages: collect the options, check their values, then run one action. A wrong
// command line is refused before the session is used. Results go to out, refusals with the usage
// line to err.
int seed_command(sql::Session& s, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err, SeedRandom& random, const SeedClock& clock) {
  // Options with a value and plain flags are kept apart. The transparent comparison lets them be
  // searched by a literal without building a string.
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  const auto refuse = [&](const std::string& why) {
    print_usage(err);
    err << kCommand << ": erreur: " << why << "\n";
    return 1;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Accepts "--count=20" as well as "--count 20". The cut is at the first "=", and "--tag="
    // gives an empty value, which counts as given and is refused later by the tag check.
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "-h") name = "--help";
    const auto spec = std::find_if(std::begin(kSeedOptions), std::end(kSeedOptions),
                                   [&](const SeedOptionSpec& o) { return name == o.name; });
    // Repeats at most 100 bytes of the argument, to keep the message short.
    if (spec == std::end(kSeedOptions)) return refuse("option inconnue : " + args[i].substr(0, 100));
    if (spec->takes_value) {
      if (!value) {
        if (i + 1 >= args.size()) return refuse("l'option " + name + " attend une valeur");
        // Advancing i here consumes the value, so the loop does not read it as an option of its
        // own.
        value = args[++i];
      }
      // When an option is repeated, the last value wins.
      values[name] = *value;
    } else {
      if (value) return refuse("l'option " + name + " ne prend pas de valeur");
      flags.insert(name);
    }
  }
  // Looked at before the required options, so "--help" works alone; an unknown option next to it
  // is still refused first.
  if (flags.contains("--help")) {
    print_help(out);
    return 0;
  }
  SeedOptions o;
  // An option that was not given leaves the default of SeedOptions and is no error; false means
  // that a value was given and is not an accepted number.
  const auto number = [&](const char* name, auto& target) -> bool {
    const auto it = values.find(name);
    if (it == values.end()) return true;
    const auto v = whole_number_option(it->second);
    if (!v) return false;
    target = static_cast<std::remove_reference_t<decltype(target)>>(*v);
    return true;
  };
  // Required for the statistics and the deletion too, as all three actions work on one practice.
  if (!values.contains("--cabinet-id")) return refuse("l'option --cabinet-id est requise");
  if (!number("--cabinet-id", o.cabinet_id)) return refuse("--cabinet-id : nombre entier attendu");
  if (!number("--count", o.count)) return refuse("--count : nombre entier attendu");
  if (!number("--bilans-for", o.bilans_for)) return refuse("--bilans-for : nombre entier attendu");
  if (const auto it = values.find("--tag"); it != values.end()) o.tag = it->second;
  o.dry_run = flags.contains("--dry-run");
  // Only the "--no-" form changes the result: the "--with-" flags restate the default, and when
  // both are given "--no-" wins.
  o.with_rdv = !flags.contains("--no-rdv");
  o.with_compta = !flags.contains("--no-compta");
  o.with_reeducation = !flags.contains("--no-reeducation");
  if (!is_valid_tag(o.tag)) return refuse(kBadTag);
  if (const auto it = values.find("--delete-tag"); it != values.end() && !is_valid_tag(it->second))
    return refuse(kBadTag);

  out << "\n" << kRule << "\n🩺 QUILLARION - SEED DE DONNÉES FICTIVES\n" << kRule << "\n";
  // The order sets the priority: statistics win over a deletion, and a deletion over a generation,
  // so "--stats" together with "--delete-tag" deletes nothing.
  if (flags.contains("--stats")) return afficher_stats(s, o.cabinet_id, out) ? 0 : 1;
  if (const auto it = values.find("--delete-tag"); it != values.end())
    return supprimer_seed(s, o.cabinet_id, it->second, in, out) ? 0 : 1;
  const bool ok = seed_patients(s, o, random, clock, out);
  // The hints are left out after a dry run, which has created nothing to count or delete.
  if (ok && !o.dry_run) {
    out << "\n💡 Pour voir les statistiques:\n   " << kCommand << " --cabinet-id " << o.cabinet_id << " --stats\n";
    out << "\n💡 Pour supprimer ces données:\n   " << kCommand << " --cabinet-id " << o.cabinet_id << " --delete-tag "
        << o.tag << "\n";
  }
  return ok ? 0 : 1;
}

}  // namespace qn::superadmin
