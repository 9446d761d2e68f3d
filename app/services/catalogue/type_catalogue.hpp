// The practice's type catalogue, one engine for its two kinds: the assessment types
// (models::AssessmentType) and the session types (models::SessionType). Both list the practice's active
// types with the price and duration of their act, and write through the catalogue synchroniser
// (type_sync_service), each write committed once. The JSON interface's bodies are read here too, so
// that a rule mended for one kind holds for the other. Refusals are http::UserError with the interface's
// French texts; what differs between the kinds (their extra member, what uses a type, what goes with
// it) is the kind's own, in the source.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/catalogue/type_sync_service.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct AssessmentType;
struct SessionType;
}  // namespace qn::models

namespace qn::services::type_catalogue {

using Json = nlohmann::ordered_json;

// What the JSON interface answers: the body, with `success`, and its status.
struct Answer {
  Json body;
  int status = 200;
};

template <class Type>
class Catalogue {
 public:
  // The practice's active types in list order, each with `tarif`, `duree_minutes` and `acte_type_id`
  // (0, 30 and null without an act).
  static Json list_active(sql::Session& s, std::int64_t cabinet_id);
  // The same fields for the types given, in their order; their acts read in one query.
  static Json with_act_fields(sql::Session& s, std::int64_t cabinet_id, const std::vector<Type>& types);

  // {"types": the active list}.
  static Answer list(sql::Session& s, std::int64_t cabinet_id);
  // One type of the practice, active or not, without act fields; NotFound "Type non trouvé".
  static Answer get(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id);
  // Refuses a body that is no object with members, an empty or over-long name, a technical name that is
  // empty, over-long or names an editor address ("tabs", "fields"), and one an active type of the
  // practice holds; reactivates a deactivated type of that technical name with the values given (200,
  // "reactivated"); otherwise creates act, type and service, the type last in the order (201).
  static Answer create(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const nlohmann::json* body);
  // The members present carried to the act and service, and the order when given; the technical name
  // stays. Answers the type, with its act fields when it has an act. A stranger's type is not found,
  // whatever the body.
  static Answer update(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id, const nlohmann::json* body);
  // Deactivates a type in use; otherwise deletes it with every template made for it. The act and the
  // service stay.
  static Answer remove(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id);
  // {"order": [id, ...]}: each identifier of a practice's type gets its position (from 0); other
  // identifiers (non-integers included) keep theirs used up.
  static Answer reorder(sql::Session& s, std::int64_t cabinet_id, const nlohmann::json* body);
};

extern template class Catalogue<models::AssessmentType>;
extern template class Catalogue<models::SessionType>;
using AssessmentTypes = Catalogue<models::AssessmentType>;
using SessionTypes = Catalogue<models::SessionType>;

}  // namespace qn::services::type_catalogue
