/*
 * Maps patient rows to objects and back, and searches them within a practice. Two columns are
 * derived from others: a folded search text built from the names and social security number, and
 * the bare digits of the phone. create computes both before inserting, and search_condition
 * matches on the search text, falling back to the plain columns for rows that lack it.
 * fill_telephone_digits and install_patient_lookup_indexes bring an existing database up to the
 * same state. The remaining methods work on a loaded patient and format ages, contact details and
 * the dictionary sent out.
 */
#include "app/models/patient.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/models/patient_lookup_index.hpp"
#include "app/models/reeducation.hpp"
#include "app/utils/format.hpp"
#include "app/utils/truthy.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/search_fold.hpp"
#include "framework/text/utf8.hpp"

namespace qn::models {

using namespace qn::sql;

// These nine names must stay the same as the enciphered columns mapped in Patient::fields(). The
// size is fixed, so removing a name without lowering the count would leave a null pointer at the
// end.
const char* const kPatientEncryptedColumns[9] = {
    "_adresse_encrypted",        "_telephone_encrypted",           "_email_encrypted",
    "_numero_ss_encrypted",      "_antecedents_medicaux_encrypted", "_antecedents_familiaux_encrypted",
    "_traitements_en_cours_encrypted", "_allergies_encrypted",     "_notes_internes_encrypted"};

// Enciphered and derived columns are marked not_in_dict, which keeps them out of dictionaries
// built from the model. The unique key on practice and social security number does not stop
// several patients without a number, since SQL treats nulls as distinct there.
const Model<Patient>& Patient::fields() {
  static const Model<Patient> m{
      "patients",
      {{&Patient::id, col::id()},
       {&Patient::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Patient::nom, col::string("nom", 100).not_null().indexed()},
       {&Patient::prenom, col::string("prenom", 100).not_null().indexed()},
       {&Patient::date_naissance, col::date("date_naissance").not_null()},
       {&Patient::sexe, col::string("sexe", 1).not_null()},
       {&Patient::adresse, col::text("adresse")},
       {&Patient::code_postal, col::string("code_postal", 10)},
       {&Patient::ville, col::string("ville", 100)},
       {&Patient::telephone, col::string("telephone", 20)},
       {&Patient::email, col::string("email", 120)},
       field(&Patient::adresse_encrypted, col::text("_adresse_encrypted")).not_in_dict(),
       field(&Patient::telephone_encrypted, col::text("_telephone_encrypted")).not_in_dict(),
       field(&Patient::email_encrypted, col::text("_email_encrypted")).not_in_dict(),
       {&Patient::numero_securite_sociale, col::string("numero_securite_sociale", 15).indexed()},
       {&Patient::mutuelle, col::string("mutuelle", 100)},
       {&Patient::numero_mutuelle, col::string("numero_mutuelle", 50)},
       {&Patient::medecin_traitant, col::string("medecin_traitant", 200)},
       field(&Patient::numero_ss_encrypted, col::text("_numero_ss_encrypted")).not_in_dict(),
       field(&Patient::numero_ss_hash, col::string("numero_ss_hash", 64)).not_in_dict(),
       {&Patient::antecedents_medicaux, col::text("antecedents_medicaux")},
       {&Patient::antecedents_familiaux, col::text("antecedents_familiaux")},
       {&Patient::traitements_en_cours, col::text("traitements_en_cours")},
       {&Patient::allergies, col::text("allergies")},
       field(&Patient::antecedents_medicaux_encrypted, col::text("_antecedents_medicaux_encrypted")).not_in_dict(),
       field(&Patient::antecedents_familiaux_encrypted, col::text("_antecedents_familiaux_encrypted")).not_in_dict(),
       field(&Patient::traitements_en_cours_encrypted, col::text("_traitements_en_cours_encrypted")).not_in_dict(),
       field(&Patient::allergies_encrypted, col::text("_allergies_encrypted")).not_in_dict(),
       {&Patient::motif_consultation, col::text("motif_consultation")},
       {&Patient::medecin_prescripteur, col::string("medecin_prescripteur", 200)},
       {&Patient::date_prescription, col::date("date_prescription")},
       {&Patient::contact_urgence_nom, col::string("contact_urgence_nom", 100)},
       {&Patient::contact_urgence_telephone, col::string("contact_urgence_telephone", 20)},
       {&Patient::contact_urgence_relation, col::string("contact_urgence_relation", 50)},
       {&Patient::is_active, col::boolean("is_active").default_to(true)},
       {&Patient::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&Patient::created_at, col::date_time("created_at")},
       {&Patient::updated_at, col::date_time("updated_at")},
       {&Patient::notes_internes, col::text("notes_internes")},
       field(&Patient::notes_internes_encrypted, col::text("_notes_internes_encrypted")).not_in_dict(),
       field(&Patient::search_text, col::text("search_text")).not_in_dict(),
       field(&Patient::telephone_digits, col::string("telephone_digits", 20)).not_in_dict()},
      {{"uq_patient_cabinet_secu", {"cabinet_id", "numero_securite_sociale"}}},
      {{"idx_patient_cabinet_nom_prenom", {"cabinet_id", "nom", "prenom"}},
       {"idx_patient_cabinet_naissance", {"cabinet_id", "date_naissance"}},
       {"idx_patient_cabinet_created", {"cabinet_id", "created_at"}},
       // The dashboard's patient count per visible creator, from the index alone.
       {"idx_patient_cabinet_creator", {"cabinet_id", "created_by"}},
       {"idx_patient_cabinet_secu", {"cabinet_id", "numero_securite_sociale"}},
       {"idx_patient_cabinet_email", {"cabinet_id", "email"}},
       // The list pages and the lookup walk one practice's patients of one state in name order; the
       // owner and the compared texts are in the index, so that counting and matching read it alone.
       {"idx_patient_cabinet_actif_nom",
        {"cabinet_id", "is_active", "nom", "prenom", "id", "created_by", "numero_securite_sociale", "search_text"}},
       // The public booking's lookups by phone.
       {"idx_patient_cabinet_tel_digits", {"cabinet_id", "telephone_digits"}}}};
  return m;
}

std::vector<Table> patient_tables() { return {Patient::fields().table()}; }

namespace {
struct PatientSql {
  const std::string find = "SELECT " + Patient::fields().select_list() + " FROM patients WHERE id = :id";
  // Built from the member above, which works because members are initialised in the order they are
  // declared; moving this one before find would read an unbuilt string.
  const std::string find_in_cabinet = find + " AND cabinet_id = :cabinet_id";
  // The table carries the alias p because the conditions appended to this text, those of
  // search_condition included, name their columns with it.
  const std::string search = "SELECT " + Patient::fields().select_list("p") + " FROM patients p WHERE ";
};
const PatientSql& patient_statements() {
  static const PatientSql q;
  return q;
}
}  // namespace

Patient Patient::from_row(const Row& r) { return fields().from_row(r); }

// Answers the patient whatever the practice, whereas find_in_cabinet gives nothing for a patient
// of another one. Code that holds an identifier from a request needs the latter or a check of its
// own.
std::optional<Patient> Patient::find(Session& s, std::int64_t id) {
  auto r = s.query_one(patient_statements().find, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::optional<Patient> Patient::find_in_cabinet(Session& s, std::int64_t id, std::int64_t cabinet_id) {
  auto r = s.query_one(patient_statements().find_in_cabinet, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

// Looks at active patients only, so a number held by an archived one is not reported. except_id
// leaves out the patient being edited, who would otherwise collide with himself.
bool Patient::nir_in_use(Session& s, std::int64_t cabinet_id, const std::string& nir,
                         std::optional<std::int64_t> except_id) {
  static constexpr const char* kAny =
      "SELECT 1 FROM patients WHERE cabinet_id = :c AND numero_securite_sociale = :nir AND is_active = :active";
  static constexpr const char* kOther =
      "SELECT 1 FROM patients WHERE cabinet_id = :c AND numero_securite_sociale = :nir AND is_active = :active "
      "AND id <> :id";
  sql::Params params{{"c", cabinet_id}, {"nir", nir}, {"active", true}};
  // Bound only when the statement that names it is chosen, so the parameters match the text in
  // both cases.
  if (except_id) params.emplace_back("id", *except_id);
  return s.scalar(except_id ? kOther : kAny, params).has_value();
}

// Works on its own copy and returns it with the new identifier. Dates already set are kept, and a
// missing updated_at takes the value of created_at, so a record entered with an old creation date
// does not look freshly modified. Nothing is committed here; that is left to the caller.
Patient Patient::create(Session& s, Patient p) {
  const auto now = utc_now();
  p.refresh_search_text();
  p.refresh_telephone_digits();
  if (!p.created_at) p.created_at = now;
  if (!p.updated_at) p.updated_at = p.created_at;
  p.id = s.insert("patients", fields().insert_params(p));
  return p;
}

std::string patient_search_text(const std::string& nom, const std::string& prenom,
                                const std::optional<std::string>& numero_securite_sociale) {
  // Both name orders are stored so that one substring match serves either way of typing. Folded
  // names "durand" and "anne" without a number give "durand anne", "anne durand" and an empty last
  // line, so "anne du" and "durand a" both match.
  const std::string n = text::fold_for_search(nom), pr = text::fold_for_search(prenom);
  // One form a line: a typed text holds no line feed, so no match spans two forms.
  return n + " " + pr + "\n" + pr + " " + n + "\n" + text::fold_for_search(numero_securite_sociale.value_or(""));
}

// To be called after any change to the names or the number: the search looks at the plain columns
// only when this text is null, so an outdated one would hide the new name.
void Patient::refresh_search_text() { search_text = patient_search_text(nom, prenom, numero_securite_sociale); }

// Commits the caller's pending work first, then runs everything in a transaction of its own. Gives
// nothing on success and the database's message on failure; the rollback then undoes the whole
// batch, because PostgreSQL's index and extension creation is transactional.
std::optional<std::string> create_trigram_indexes(Session& s, std::initializer_list<const char*> statements) {
  s.commit();
  try {
    s.begin();
    // Processes starting together wait here for one another instead of creating the same objects
    // at once. The lock belongs to the transaction, so both the commit and the rollback release
    // it.
    s.query("SELECT 1 FROM pg_advisory_xact_lock(472019)");
    // Has to precede the statements, since the gin_trgm_ops class they may use comes from this
    // extension.
    if (!s.scalar("SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm'")) s.execute("CREATE EXTENSION IF NOT EXISTS pg_trgm");
    for (const char* statement : statements) s.execute(statement);
    s.commit();
    return std::nullopt;
  } catch (const DatabaseError& e) {
    s.rollback();
    return std::string(e.what());
  }
}

bool install_patient_lookup_indexes(Session& s) {
  if (!s.is_postgresql()) return false;
  // The first index serves the substring match on the folded text. The second is partial and holds
  // just the rows without that text, so the fallback branch of search_condition can find them
  // without reading the whole practice. A refusal is logged and not raised, as the search gives
  // the same answers without the indexes.
  const auto refused = create_trigram_indexes(
      s, {"CREATE INDEX IF NOT EXISTS idx_patient_search_trgm ON patients USING gin (search_text gin_trgm_ops)",
          "CREATE INDEX IF NOT EXISTS idx_patient_cabinet_unfolded ON patients (cabinet_id) WHERE search_text IS NULL"});
  if (refused)
    QN_LOG_WARNING("Index trigramme de la recherche de patients non créé ({}): la recherche parcourt les patients "
                   "du cabinet dans l'ordre des noms",
                   *refused);
  return !refused;
}

// Drops everything but ASCII digits and does not convert between national and international forms:
// "06 12" gives "0612" and "+33 6 12" gives "33612".
std::string phone_digits(std::string_view telephone) {
  std::string out;
  for (char c : telephone)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

void Patient::refresh_telephone_digits() {
  auto digits = phone_digits(telephone.value_or(""));
  // The column holds what a phone of its 20 characters can hold.
  if (digits.size() > 20) digits.resize(20);
  // A phone without digits gives null, not an empty string, so such patients do not all share one
  // value in lookups by phone.
  telephone_digits = digits.empty() ? std::nullopt : std::optional(std::move(digits));
}

std::int64_t Patient::fill_telephone_digits(Session& s) {
  // Rows whose phone holds no digit stay null and are read again at the next start; they are few.
  static constexpr const char* kPending =
      "SELECT id, telephone FROM patients WHERE telephone_digits IS NULL AND telephone IS NOT NULL AND telephone <> ''"
      " AND id > :after ORDER BY id LIMIT 500";
  // after is the last identifier read, and each batch starts beyond it. Without it, rows whose
  // phone has no digit would stay pending and be selected again, and the loop would never end.
  std::int64_t written = 0, after = 0;
  for (;;) {
    const auto rows = s.query(kPending, {{"after", after}});
    if (rows.empty()) break;
    for (const auto& r : rows) {
      after = r.get<std::int64_t>("id");
      // A scratch patient is used so that the digits and their length limit come from the same
      // method that create uses.
      Patient p;
      p.telephone = r.get<std::string>("telephone");
      p.refresh_telephone_digits();
      if (!p.telephone_digits) continue;
      // The null test is repeated so that digits written by someone else since the batch was read
      // are left alone; such a row is not counted either.
      written += s.execute("UPDATE patients SET telephone_digits = :d WHERE id = :id AND telephone_digits IS NULL",
                           {{"d", *p.telephone_digits}, {"id", after}});
    }
    // Committing after each batch of at most 500 rows keeps locks short, and an interrupted run
    // loses one batch at most, since rows already filled are no longer selected.
    s.commit();
  }
  return written;
}

namespace {

// "%" and "_" typed in a lookup act as wildcards; a backslash is only itself (PostgreSQL would take it
// as the escape character, and a text ending with one would be refused).
std::string escape_backslashes(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool has_control(std::string_view t) {
  // The cast matters: where char is signed, the bytes of accented UTF-8 letters are negative and
  // would pass for control characters, so a search for "é" would find nothing.
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

PatientLookup Patient::search_condition(const PatientLookup& scope, const PatientSearch& args) {
  PatientLookup out = scope;
  // Appended to the caller's condition, which therefore cannot be empty: the text follows "WHERE "
  // directly in search. The caller's condition comes first and is only narrowed here, so it keeps
  // deciding which patients may be seen.
  out.condition += " AND p.is_active = :lookup_active";
  out.params.emplace_back("lookup_active", args.is_active);
  if (args.query && !args.query->empty()) {
    const std::string term = text::strip_blanks(*args.query);
    // This upholds what patient_search_text counts on: its lines are separated by line feeds, and
    // a typed one could otherwise match across two of them. A query made of blanks alone passes
    // and becomes the pattern "%%", which matches every patient in scope.
    if (has_control(term)) {
      out.condition += " AND 1 = 0";  // no name holds a control character
    } else {
      // Rows written without the folded text are compared on their plain columns.
      out.condition +=
          " AND (p.search_text LIKE :lookup_folded ESCAPE '\\' OR (p.search_text IS NULL AND ("
          "lower(p.nom) LIKE :lookup_lower ESCAPE '\\' OR lower(p.prenom) LIKE :lookup_lower ESCAPE '\\'"
          " OR lower(p.numero_securite_sociale) LIKE :lookup_lower ESCAPE '\\'"
          " OR lower(concat(p.prenom, ' ', p.nom)) LIKE :lookup_lower ESCAPE '\\'"
          " OR lower(concat(p.nom, ' ', p.prenom)) LIKE :lookup_lower ESCAPE '\\')))";
      // Each side gets the form it is compared with: folded for search_text, lower case for the
      // plain columns. Backslashes are doubled after folding, and the outer "%" signs are added
      // last so that the term may stand anywhere in the text.
      out.params.emplace_back("lookup_folded", "%" + escape_backslashes(text::fold_for_search(term)) + "%");
      out.params.emplace_back("lookup_lower", "%" + escape_backslashes(text::latin_lower(term)) + "%");
    }
  }
  return out;
}

std::vector<Patient> Patient::search(Session& s, const PatientLookup& scope, const PatientSearch& args) {
  std::vector<Patient> out;
  auto lookup = search_condition(scope, args);
  // The identifier settles ties between patients of the same name, so the order is the same from
  // one call to the next.
  std::string sql = patient_statements().search + lookup.condition + " ORDER BY p.nom, p.prenom, p.id";
  if (!args.paginate) {
    sql += " LIMIT :lookup_limit";
    // A negative limit is brought to 0 and gives an empty list; PostgreSQL would refuse it as an
    // error.
    lookup.params.emplace_back("lookup_limit", std::max(args.limit, 0));
  }
  for (const auto& r : s.query(sql, lookup.params)) out.push_back(from_row(r));
  return out;
}

int age_on(Timestamp birth, Timestamp day) {
  // floor, not a cast, because a cast rounds toward zero and would move a moment before 1970 with
  // a time of day to the following date.
  const std::chrono::year_month_day b{std::chrono::floor<std::chrono::days>(birth)};
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(day)};
  int years = static_cast<int>(d.year()) - static_cast<int>(b.year());
  // Takes a year off while the birthday is still to come, comparing month first and then day. Born
  // 2000-06-15, a patient is 23 on 2024-06-14 and 24 the next day. Someone born on 29 February
  // gains the year on 1 March when the year is not a leap one.
  if (std::pair{static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())} <
      std::pair{static_cast<unsigned>(b.month()), static_cast<unsigned>(b.day())})
    --years;
  return years;
}

int Patient::get_age_at_date(Timestamp day) const { return age_on(date_naissance, day); }

std::string Patient::get_initials() const {
  const auto first = [](const std::string& t) {
    // Takes the whole first character, so "É" keeps both its bytes. A length of 0 means no valid
    // character starts there, and a single byte is then taken; an empty name adds nothing. First
    // name comes before last name: Anne Durand gives "AD".
    const std::size_t n = t.empty() ? 0 : text::utf8_char_length(t, 0);
    return text::latin_upper(t.substr(0, n == 0 ? std::min<std::size_t>(1, t.size()) : n));
  };
  return first(prenom) + first(nom);
}

std::string Patient::format_date_naissance() const {
  return utils::french_date(date_naissance);
}

std::string Patient::get_contact_info() const {
  std::string out;
  if (utils::filled(telephone)) out = "Tél: " + *telephone;
  // The separator appears only when a phone has already been written, so an e-mail alone starts
  // the line.
  if (utils::filled(email)) out += (out.empty() ? "" : " \u2022 ") + std::string("Email: ") + *email;
  return out;
}

bool Patient::has_complete_contact() const { return utils::filled(telephone) || utils::filled(email); }

std::optional<std::string> Patient::get_address_formatted() const {
  // Without a street there is no address at all, even if the town is known. The postal code
  // appears only together with a town: street, then "75001 Paris" on a second line.
  if (!utils::filled(adresse)) return std::nullopt;
  std::string out = *adresse;
  if (utils::filled(ville)) out += "\n" + (utils::filled(code_postal) ? *code_postal + " " + *ville : *ville);
  return out;
}

nlohmann::ordered_json Patient::get_stats_reeducation(Session& s) const {
  return SeanceReeducation::get_stats_patient(s, id);
}

// The day is passed in so that the age is computed for the caller's date and not the server's
// clock.
nlohmann::ordered_json Patient::to_dict(Timestamp today, bool include_sensitive) const {
  const auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  const auto time = [](const std::optional<Timestamp>& t) {
    return t ? nlohmann::ordered_json(format_iso(*t)) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = {{"id", id},
                              {"nom", nom},
                              {"prenom", prenom},
                              {"date_naissance", format_iso(date_naissance).substr(0, 10)},
                              {"sexe", sexe},
                              {"age", get_age(today)},
                              {"created_at", time(created_at)},
                              {"updated_at", time(updated_at)}};
  // Without this flag the keys are absent, not null, so readers must test for them. Medical
  // history, allergies, treatments and internal notes are left out in both cases.
  if (include_sensitive) {
    j["adresse"] = opt(adresse);
    j["code_postal"] = opt(code_postal);
    j["ville"] = opt(ville);
    j["telephone"] = opt(telephone);
    j["email"] = opt(email);
    j["numero_securite_sociale"] = opt(numero_securite_sociale);
    j["mutuelle"] = opt(mutuelle);
    j["numero_mutuelle"] = opt(numero_mutuelle);
    j["medecin_traitant"] = opt(medecin_traitant);
  }
  return j;
}

}  // namespace qn::models
