// The practice's address book: its professional contacts (medical correspondents, laboratories,
// hospitals, pharmacies, insurers, others) and the look-ups the address book's page and scripts use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
class Row;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

using sql::Timestamp;

// A category of contact: its code, label and icon, in the order the page shows them.
struct CategorieContact {
  std::string_view code;
  std::string_view label;
  std::string_view icon;
};
const std::vector<CategorieContact>& categories_contact();

struct ContactProfessionnel {
  static constexpr const char* kModelName = "ContactProfessionnel";
  static constexpr const char* kDefaultCategorie = "correspondant";

  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::optional<std::string> civilite;
  std::string nom;
  std::optional<std::string> prenom;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> telephone_mobile;
  std::optional<std::string> fax;
  std::optional<std::string> adresse;
  std::optional<std::string> code_postal;
  std::optional<std::string> ville;
  std::optional<std::string> specialite;
  std::optional<std::string> etablissement;
  std::optional<std::string> numero_rpps;
  std::optional<std::string> numero_adeli;
  // Not checked against categories_contact(): a code outside it is kept as written.
  std::optional<std::string> categorie = std::string(kDefaultCategorie);
  bool favori = false;
  std::optional<std::string> notes;
  std::optional<Timestamp> created_at, updated_at;
  std::optional<std::int64_t> created_by;
  // Folded copies (text::fold_for_search) that look-ups and the order compare, so that "helene" finds
  // "Hélène" and "Émile" sorts among the e's on both databases; create and save keep them in step.
  std::string nom_recherche;
  std::string texte_recherche;  // nom, prenom, etablissement and email, one per line
  std::optional<std::string> specialite_recherche;

  static const sql::Model<ContactProfessionnel>& fields();
  static ContactProfessionnel from_row(const sql::Row& r);
  static std::optional<ContactProfessionnel> find(sql::Session& s, std::int64_t id);

  // Inserts the contact, time stamps set now; does not commit. An over-long value throws the data
  // layer's DatabaseError (value_too_long, naming the column) before anything is written.
  static ContactProfessionnel create(sql::Session& s, ContactProfessionnel c);
  // Writes the columns back, updated_at set to now; does not commit.
  void save(sql::Session& s);
  // Deletes the contact; does not commit.
  void remove(sql::Session& s) const;

  // Every contact of the practice, favourites first, then by name.
  static std::vector<ContactProfessionnel> list_for_cabinet(sql::Session& s, std::int64_t cabinet_id);
  // Contacts whose nom, prenom, etablissement or email contains `text` (case and accents ignored),
  // favourites first, then by name; at most `limit`.
  static std::vector<ContactProfessionnel> search(sql::Session& s, std::string_view text, std::int64_t cabinet_id,
                                                  int limit = 20);
  // Contacts whose specialite contains `specialite` and, when `text` is given, whose nom, prenom,
  // etablissement or email contains it; same order; at most `limit`.
  static std::vector<ContactProfessionnel> search_by_specialite(sql::Session& s, std::int64_t cabinet_id,
                                                                std::string_view specialite,
                                                                std::optional<std::string_view> text, int limit);
  static std::vector<ContactProfessionnel> get_by_categorie(sql::Session& s, std::int64_t cabinet_id,
                                                            const std::string& categorie, int limit = 50);
  // Favourite contacts by name.
  static std::vector<ContactProfessionnel> get_favoris(sql::Session& s, std::int64_t cabinet_id, int limit = 10);
  // The distinct non-blank specialities of the practice's contacts, in alphabetical order.
  static std::vector<std::string> specialites(sql::Session& s, std::int64_t cabinet_id);

  // civilite, prenom (each when filled) and nom, joined by single blanks.
  std::string get_full_name() const;
  // "prenom nom" when the first name is filled, else nom.
  std::string get_display_name() const;
  // The contact map of lists and look-ups.
  nlohmann::ordered_json to_dict() const;
  // The full contact map of the single read.
  nlohmann::ordered_json to_full_dict() const;

  // Recomputes the folded copies from the columns they follow.
  void refresh_search_keys();
};

std::vector<sql::Table> contact_tables();  // contacts_professionnels

}  // namespace qn::models
