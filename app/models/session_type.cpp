/*
 * Keeps each practice's kinds of rehabilitation session in the database and supplies the starting
 * ones. The column map in fields() is the hinge: the table definition, the reading of a row, the
 * update and the JSON form are all drawn from it. Insertion, seeding and the look-ups go to the
 * type_rows templates, which take this struct as their parameter. What belongs to session types
 * alone is the map and the two default lists.
 */
#include "app/models/session_type.hpp"

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/type_catalogue_rows.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

namespace {

// One starting type, held as plain C strings so that the lists below can be constexpr. Each text
// has to fit its column in fields(): 100 characters for name, 50 for technical_name and icon, 20
// for color, 255 for description.
struct DefaultSessionType {
  const char* name;
  const char* technical_name;
  const char* icon;
  const char* color;
  const char* description;
};

// Technical names must differ within this list, since one practice receives all five and the pair
// (cabinet_id, technical_name) is unique. Changing an entry leaves the rows already stored as they
// are.
constexpr DefaultSessionType kOrthoptistSessionTypes[] = {
    {"Vision binoculaire", "vision_binoculaire", "fas fa-eye", "blue", "Rééducation convergence, stéréoscopie, fusion"},
    {"Fatigue visuelle", "fatigue_visuelle", "fas fa-tired", "amber", "Relaxation, accommodation, ergonomie"},
    {"Neurovisuelle et cognitive", "neurovisuelle", "fas fa-brain", "purple", "Saccades, poursuites, mémoire visuelle"},
    {"Basse vision", "basse_vision", "fas fa-search", "green", "Exploration, aides optiques, réadaptation"},
    {"Motrice et posturale", "motrice_posturale", "fas fa-walking", "red", "Vergences, stabilisation, posture"},
};

constexpr DefaultSessionType kStandardSessionType{"Séance Standard", "standard", "fas fa-clipboard", "blue",
                                                  "Type de séance par défaut"};

}  // namespace

const Model<SessionType>& SessionType::fields() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Columns marked not_in_dict are stored and read back like the others; only to_dict()
  // leaves them out.
  static const Model<SessionType> m{
      "session_types",
      {{&SessionType::id, col::id()},
       {&SessionType::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&SessionType::name, col::string("name", 100).not_null()},
       {&SessionType::technical_name, col::string("technical_name", 50).not_null()},
       {&SessionType::description, col::string("description", 255)},
       {&SessionType::icon, col::string("icon", 50).default_to("fas fa-hands-helping")},
       {&SessionType::color, col::string("color", 20).default_to("blue")},
       field(&SessionType::acte_type_id, col::integer("acte_type_id").indexed().refs("acte_types")).not_in_dict(),
       {&SessionType::order, col::integer("order").default_to(0)},
       field(&SessionType::is_active, col::boolean("is_active").not_null().default_to(true)).not_in_dict(),
       {&SessionType::created_at, col::date_time("created_at")}},
      // Deactivated types keep their technical name taken.
      {{"uq_session_type_cabinet_tech", {"cabinet_id", "technical_name"}}},
      {{"idx_session_type_cabinet", {"cabinet_id"}}}};
  return m;
}

std::vector<Table> session_type_tables() { return {SessionType::fields().table()}; }

SessionType SessionType::from_row(const Row& r) { return fields().from_row(r); }

SessionType SessionType::create(Session& s, SessionType t) { return type_rows::insert(s, std::move(t)); }

// The whole row is written, so an object loaded earlier puts its older values back over changes
// made since.
void SessionType::save(Session& s) const { s.update("session_types", id, fields().update_params(*this)); }

ordered_json SessionType::to_dict() const { return fields().to_dict(*this); }

std::vector<SessionType> SessionType::defaults_for_specialty(const std::string& specialty_type) {
  return type_rows::defaults<SessionType>(specialty_type, kOrthoptistSessionTypes, kStandardSessionType);
}

int SessionType::create_defaults_for_cabinet(Session& s, const Cabinet& cabinet) {
  return type_rows::create_defaults<SessionType>(s, cabinet);
}

std::vector<SessionType> SessionType::get_for_cabinet(Session& s, std::int64_t cabinet_id, bool order_by_order) {
  return type_rows::active_for_cabinet<SessionType>(s, cabinet_id, order_by_order);
}

std::optional<SessionType> SessionType::get_by_technical_name(Session& s, std::int64_t cabinet_id,
                                                              const std::string& technical_name) {
  return type_rows::by_technical_name<SessionType>(s, cabinet_id, technical_name);
}

}  // namespace qn::models
