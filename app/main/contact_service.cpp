#include "app/main/contact_service.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/number.hpp"
#include "framework/text/utf8.hpp"

namespace qn::main::contacts {

namespace {

using models::ContactProfessionnel;
using Member = std::optional<std::string> ContactProfessionnel::*;

struct TextKey {
  const char* key;
  Member member;
};

// The keys a client may write besides nom and favori; the RPPS and ADELI numbers are not among them.
constexpr std::array<TextKey, 12> kTextKeys{{
    {"civilite", &ContactProfessionnel::civilite},
    {"prenom", &ContactProfessionnel::prenom},
    {"email", &ContactProfessionnel::email},
    {"telephone", &ContactProfessionnel::telephone},
    {"telephone_mobile", &ContactProfessionnel::telephone_mobile},
    {"fax", &ContactProfessionnel::fax},
    {"specialite", &ContactProfessionnel::specialite},
    {"etablissement", &ContactProfessionnel::etablissement},
    {"adresse", &ContactProfessionnel::adresse},
    {"code_postal", &ContactProfessionnel::code_postal},
    {"ville", &ContactProfessionnel::ville},
    {"notes", &ContactProfessionnel::notes},
}};

[[noreturn]] void refuse(const std::string& message) { throw http::UserError(message, 400); }

[[noreturn]] void refuse_value(std::string_view key) {
  refuse("Valeur invalide pour le champ « " + std::string(key) + " »");
}

std::optional<std::string> text_value(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) refuse_value(key);
  return v.get<std::string>();
}

// The name, which every contact must have: a text that is not only blanks.
std::string name_value(const nlohmann::json* v) {
  if (!v || !v->is_string() || text::strip_blanks(v->get_ref<const std::string&>()).empty()) refuse("Nom requis");
  return v->get<std::string>();
}

const nlohmann::json* member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Writes the keys the body holds into the contact; keys it lacks leave their member as it is.
void apply(ContactProfessionnel& c, const nlohmann::json& body) {
  if (body.contains("nom")) c.nom = name_value(member(body, "nom"));
  for (const auto& k : kTextKeys)
    if (const auto* v = member(body, k.key)) c.*(k.member) = text_value(*v, k.key);
  if (const auto* v = member(body, "categorie")) c.categorie = text_value(*v, "categorie");
  if (const auto* v = member(body, "favori")) {
    if (!v->is_null() && !v->is_boolean()) refuse_value("favori");
    c.favori = v->is_boolean() && v->get<bool>();
  }
}

// The first text longer than its column, named in French, before the database is asked.
void check_lengths(const ContactProfessionnel& c) {
  const sql::Table table = ContactProfessionnel::fields().table();
  for (const auto& [name, value] : ContactProfessionnel::fields().insert_params(c)) {
    const sql::Column* column = table.column(name);
    if (!column || column->type != sql::ColumnType::string || value.is_null()) continue;
    if (text::utf8_length(value.as_string()) > static_cast<std::size_t>(column->length))
      refuse("Le champ « " + name + " » ne peut dépasser " + std::to_string(column->length) + " caractères");
  }
}

const nlohmann::json& object_body(const nlohmann::json* body) {
  if (!body->is_object()) refuse("Données invalides");
  return *body;
}

}  // namespace

ContactProfessionnel create(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const nlohmann::json* body) {
  if (!body || body->is_null() || (body->is_object() && body->empty())) refuse("Nom requis");
  const auto& data = object_body(body);
  ContactProfessionnel c;
  c.nom = name_value(member(data, "nom"));
  apply(c, data);
  check_lengths(c);
  c.cabinet_id = cabinet_id;
  c.created_by = user_id;
  c = ContactProfessionnel::create(s, std::move(c));
  s.commit();
  return c;
}

void update(sql::Session& s, ContactProfessionnel& contact, const nlohmann::json* body) {
  if (!body || body->is_null() || (body->is_object() && body->empty())) refuse("Données manquantes");
  const auto& data = object_body(body);
  // The row is written whole: a change made meanwhile by someone else is read again under the row's
  // lock, so that each change applies its own keys to the other's result instead of undoing it.
  s.lock_row("contacts_professionnels", contact.id);
  auto changed = ContactProfessionnel::find(s, contact.id);
  if (!changed) throw http::NotFound("Contact introuvable");
  apply(*changed, data);
  check_lengths(*changed);
  changed->save(s);
  s.commit();
  contact = std::move(*changed);
}

void remove(sql::Session& s, const ContactProfessionnel& contact) {
  contact.remove(s);
  s.commit();
}

int lookup_limit(const std::string* raw) {
  if (!raw) return kDefaultLookupLimit;
  const auto parsed = text::parse_int64(*raw);
  if (!parsed) return kDefaultLookupLimit;
  return static_cast<int>(std::clamp<std::int64_t>(*parsed, 1, kMaxLookupLimit));
}

std::vector<ContactProfessionnel> lookup(sql::Session& s, std::int64_t cabinet_id, std::string_view q,
                                         std::string_view specialite, int limit) {
  limit = std::clamp(limit, 1, kMaxLookupLimit);
  const std::string searched = text::strip_blanks(q);
  const std::string wanted_specialite = text::strip_blanks(specialite);
  const bool long_enough = text::utf8_length(searched) >= kMinLookupLength;
  if (!wanted_specialite.empty())
    return ContactProfessionnel::search_by_specialite(
        s, cabinet_id, wanted_specialite, long_enough ? std::optional<std::string_view>(searched) : std::nullopt,
        limit);
  if (!long_enough) return {};
  return ContactProfessionnel::search(s, searched, cabinet_id, limit);
}

}  // namespace qn::main::contacts
