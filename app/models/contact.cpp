/*
 * Reads and writes the contacts of a practice and turns them into JSON. The field model in
 * fields() ties members to columns, and the select lists, row mapping, inserts and updates all
 * come from it. On the way in, create and save rebuild the folded search columns before the row is
 * written. On the way out, a text look-up folds its term the same way and compares it with those
 * columns, so both sides must go through the same folding. The statement texts are built once, on
 * first use, and shared by the look-ups.
 */
#include "app/models/contact.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::models {

namespace {

using namespace qn::sql;
using Json = nlohmann::ordered_json;

// Used for the model, the insert and the update; the statements in ContactSql spell the table name
// out themselves, so a rename has to change both.
constexpr const char* kTable = "contacts_professionnels";

// Favourites first, then by the folded name, the name itself and the id so that equal names keep
// one order.
constexpr const char* kOrder = " ORDER BY favori DESC, nom_recherche, nom, id";

// Members are initialised in the order they are declared, so select must stay above the statements
// that append to it.
struct ContactSql {
  const std::string select = "SELECT " + ContactProfessionnel::fields().select_list() + " FROM contacts_professionnels";
  const std::string by_id = select + " WHERE id = :id";
  const std::string of_cabinet = select + " WHERE cabinet_id = :c" + kOrder;
  // The C++ '\\' reaches SQL as a single backslash, the sign that makes a following % or _ in the
  // pattern an ordinary character. The limit applies after the ordering, so favourites are the
  // last to be cut off.
  const std::string search = select + " WHERE cabinet_id = :c AND texte_recherche LIKE :q ESCAPE '\\'" + kOrder +
                             " LIMIT :limit";
  // A null specialite_recherche never satisfies LIKE, so contacts without a speciality stay out
  // whatever the term is.
  const std::string by_specialite =
      select + " WHERE cabinet_id = :c AND specialite_recherche LIKE :sp ESCAPE '\\'" + kOrder + " LIMIT :limit";
  const std::string by_specialite_and_text = select +
                                             " WHERE cabinet_id = :c AND specialite_recherche LIKE :sp ESCAPE '\\'"
                                             " AND texte_recherche LIKE :q ESCAPE '\\'" +
                                             kOrder + " LIMIT :limit";
  const std::string by_categorie = select + " WHERE cabinet_id = :c AND categorie = :cat" + kOrder + " LIMIT :limit";
  // Each row here is a favourite, so the order leaves favori out and starts at the folded name.
  const std::string favoris =
      select + " WHERE cabinet_id = :c AND favori = :t ORDER BY nom_recherche, nom, id LIMIT :limit";
  static constexpr const char* kDelete = "DELETE FROM contacts_professionnels WHERE id = :id";
  // Grouping is on the speciality as stored, not on its folded form. MIN gives each group one
  // folded key to sort by, since specialite_recherche is not itself a grouping column; the stored
  // spelling then settles ties.
  static constexpr const char* kSpecialites =
      "SELECT specialite FROM contacts_professionnels WHERE cabinet_id = :c AND specialite IS NOT NULL"
      " AND TRIM(specialite) <> '' GROUP BY specialite ORDER BY MIN(specialite_recherche), specialite";
};

// The local static is built on the first call, which in turn builds the model behind
// select_list(), so nothing depends on the order in which globals start up. C++ guarantees that
// concurrent first calls build it once.
const ContactSql& contact_statements() {
  static const ContactSql q;
  return q;
}

std::vector<ContactProfessionnel> rows_to_contacts(const std::vector<Row>& rows) {
  std::vector<ContactProfessionnel> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ContactProfessionnel::from_row(r));
  return out;
}

// Null and empty both count as not filled; a value made only of blanks counts as filled.
bool contact_filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// Absent becomes JSON null, while an empty string stays an empty string, so a reader can tell the
// two apart.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Strips blanks only, not tabs or line breaks. For "  ab " the first kept index is 2 and the last
// is 3, so the length is 3 - 2 + 1 = 2. Text made only of blanks has no such index and gives an
// empty string.
std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

// The first code is the same text as kDefaultCategorie, so a contact left at its default falls
// into a listed category; keep the two equal.
const std::vector<CategorieContact>& categories_contact() {
  static const std::vector<CategorieContact> list{
      {"correspondant", "Correspondant médical", "fas fa-user-md"},
      {"laboratoire", "Laboratoire", "fas fa-flask"},
      {"hopital", "Hôpital / Clinique", "fas fa-hospital"},
      {"pharmacie", "Pharmacie", "fas fa-pills"},
      {"assurance", "Assurance / Mutuelle", "fas fa-shield-alt"},
      {"autre", "Autre", "fas fa-address-card"},
  };
  return list;
}

// A member missing from this list is neither loaded nor stored. The three folded columns are
// marked not_in_dict, and created_at is marked insert_only so that a later save leaves it alone.
const Model<ContactProfessionnel>& ContactProfessionnel::fields() {
  using C = ContactProfessionnel;
  static const Model<C> m{
      kTable,
      {{&C::id, col::id()},
       {&C::cabinet_id, col::integer("cabinet_id").not_null().indexed().refs("cabinets", OnDelete::cascade)},
       {&C::civilite, col::string("civilite", 20)},
       {&C::nom, col::string("nom", 100).not_null()},
       {&C::prenom, col::string("prenom", 100)},
       {&C::email, col::string("email", 200)},
       {&C::telephone, col::string("telephone", 30)},
       {&C::telephone_mobile, col::string("telephone_mobile", 30)},
       {&C::fax, col::string("fax", 30)},
       {&C::adresse, col::text("adresse")},
       {&C::code_postal, col::string("code_postal", 10)},
       {&C::ville, col::string("ville", 100)},
       {&C::specialite, col::string("specialite", 100)},
       {&C::etablissement, col::string("etablissement", 200)},
       {&C::numero_rpps, col::string("numero_rpps", 20)},
       {&C::numero_adeli, col::string("numero_adeli", 20)},
       {&C::categorie, col::string("categorie", 50).default_to(std::string(kDefaultCategorie))},
       {&C::favori, col::boolean("favori").not_null().default_to(false)},
       {&C::notes, col::text("notes")},
       field(&C::created_at, col::date_time("created_at")).insert_only(),
       {&C::updated_at, col::date_time("updated_at")},
       // A contact outlives the account that created it.
       {&C::created_by, col::integer("created_by").indexed().refs("users", OnDelete::set_null)},
       field(&C::nom_recherche, col::text("nom_recherche").not_null().default_to(std::string())).not_in_dict(),
       field(&C::texte_recherche, col::text("texte_recherche").not_null().default_to(std::string())).not_in_dict(),
       field(&C::specialite_recherche, col::text("specialite_recherche")).not_in_dict()},
      {},
      {{"ix_contacts_cabinet_nom", {"cabinet_id", "nom"}},
       {"ix_contacts_cabinet_categorie", {"cabinet_id", "categorie"}},
       {"ix_contacts_cabinet_nom_recherche", {"cabinet_id", "nom_recherche"}}}};
  return m;
}

std::vector<Table> contact_tables() { return {ContactProfessionnel::fields().table()}; }

ContactProfessionnel ContactProfessionnel::from_row(const Row& r) { return fields().from_row(r); }

std::optional<ContactProfessionnel> ContactProfessionnel::find(Session& s, std::int64_t id) {
  auto r = s.query_one(contact_statements().by_id, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

void ContactProfessionnel::refresh_search_keys() {
  // Trimmed because this is a sort key: a name typed with a leading blank would otherwise come
  // before the names that start with a letter.
  nom_recherche = trimmed(text::fold_for_search(nom));
  texte_recherche = text::fold_for_search(nom);
  // The line break is added even for an absent part, so the text always has four lines, and a term
  // without a line break cannot match across two fields. With nom "Martin" and prenom "Anne" the
  // result is "martin\nanne\n\n", in which "inan" is not found.
  for (const auto* part : {&prenom, &etablissement, &email}) {
    texte_recherche += '\n';
    if (*part) texte_recherche += text::fold_for_search(**part);
  }
  // Null stays null rather than becoming empty text, which keeps such contacts out of the
  // speciality look-ups.
  specialite_recherche = specialite ? std::optional<std::string>(text::fold_for_search(*specialite)) : std::nullopt;
}

// Works on its own copy: the caller's object keeps its old id, and only the returned contact
// carries the new one. Keys and time stamps must be set before insert_params reads them.
ContactProfessionnel ContactProfessionnel::create(Session& s, ContactProfessionnel c) {
  c.refresh_search_keys();
  // A creation time the caller has already set is kept, and updated_at starts equal to it.
  if (!c.created_at) c.created_at = utc_now();
  c.updated_at = c.created_at;
  c.id = s.insert(kTable, fields().insert_params(c));
  return c;
}

// The folded copies are rebuilt before update_params reads the object; otherwise a renamed contact
// would still be found and sorted under its old name.
void ContactProfessionnel::save(Session& s) {
  refresh_search_keys();
  updated_at = utc_now();
  s.update(kTable, id, fields().update_params(*this));
}

void ContactProfessionnel::remove(Session& s) const { s.execute(ContactSql::kDelete, {{"id", id}}); }

std::vector<ContactProfessionnel> ContactProfessionnel::list_for_cabinet(Session& s, std::int64_t cabinet_id) {
  return rows_to_contacts(s.query(contact_statements().of_cabinet, {{"c", cabinet_id}}));
}

std::vector<ContactProfessionnel> ContactProfessionnel::search(Session& s, std::string_view text,
                                                               std::int64_t cabinet_id, int limit) {
  // The term is folded before it becomes a pattern, because texte_recherche holds folded text.
  return rows_to_contacts(s.query(
      contact_statements().search,
      {{"c", cabinet_id}, {"q", text::like_contains(text::fold_for_search(text))}, {"limit", limit}}));
}

std::vector<ContactProfessionnel> ContactProfessionnel::search_by_specialite(Session& s, std::int64_t cabinet_id,
                                                                             std::string_view specialite,
                                                                             std::optional<std::string_view> text,
                                                                             int limit) {
  Params params{{"c", cabinet_id}, {"sp", text::like_contains(text::fold_for_search(specialite))}, {"limit", limit}};
  // Only an absent text takes the shorter statement; an empty one still goes through the text
  // filter. The q parameter is added after this point because the shorter statement has no :q to
  // bind.
  if (!text) return rows_to_contacts(s.query(contact_statements().by_specialite, params));
  params.emplace_back("q", text::like_contains(text::fold_for_search(*text)));
  return rows_to_contacts(s.query(contact_statements().by_specialite_and_text, params));
}

std::vector<ContactProfessionnel> ContactProfessionnel::get_by_categorie(Session& s, std::int64_t cabinet_id,
                                                                         const std::string& categorie, int limit) {
  // The code is compared exactly, without folding, so it has to be spelt as it was stored.
  return rows_to_contacts(
      s.query(contact_statements().by_categorie, {{"c", cabinet_id}, {"cat", categorie}, {"limit", limit}}));
}

std::vector<ContactProfessionnel> ContactProfessionnel::get_favoris(Session& s, std::int64_t cabinet_id, int limit) {
  return rows_to_contacts(s.query(contact_statements().favoris, {{"c", cabinet_id}, {"t", true}, {"limit", limit}}));
}

std::vector<std::string> ContactProfessionnel::specialites(Session& s, std::int64_t cabinet_id) {
  std::vector<std::string> out;
  for (const auto& r : s.query(ContactSql::kSpecialites, {{"c", cabinet_id}}))
    out.push_back(r.get<std::string>("specialite"));
  return out;
}

// Unfilled parts add no blank: civilite "Dr", no prenom and nom "Martin" give "Dr Martin".
std::string ContactProfessionnel::get_full_name() const {
  std::string out;
  for (const auto* part : {&civilite, &prenom}) {
    if (!contact_filled(*part)) continue;
    out += **part;
    out += ' ';
  }
  return out + nom;
}

std::string ContactProfessionnel::get_display_name() const { return contact_filled(prenom) ? *prenom + " " + nom : nom; }

// The keys are listed by hand and keep this order in the output, so a new column does not appear
// here or in to_full_dict until it is added.
Json ContactProfessionnel::to_dict() const {
  return Json{{"id", id},
              {"civilite", opt(civilite)},
              {"nom", nom},
              {"prenom", opt(prenom)},
              {"full_name", get_full_name()},
              {"email", opt(email)},
              {"telephone", opt(telephone)},
              {"telephone_mobile", opt(telephone_mobile)},
              {"specialite", opt(specialite)},
              {"etablissement", opt(etablissement)},
              {"categorie", opt(categorie)},
              {"favori", favori},
              {"ville", opt(ville)}};
}

// Adds fax, address and notes to the short map but leaves out full_name, so a reader of this map
// has to join the name parts itself.
Json ContactProfessionnel::to_full_dict() const {
  return Json{{"id", id},
              {"civilite", opt(civilite)},
              {"nom", nom},
              {"prenom", opt(prenom)},
              {"email", opt(email)},
              {"telephone", opt(telephone)},
              {"telephone_mobile", opt(telephone_mobile)},
              {"fax", opt(fax)},
              {"specialite", opt(specialite)},
              {"etablissement", opt(etablissement)},
              {"adresse", opt(adresse)},
              {"code_postal", opt(code_postal)},
              {"ville", opt(ville)},
              {"categorie", opt(categorie)},
              {"notes", opt(notes)},
              {"favori", favori}};
}

}  // namespace qn::models
