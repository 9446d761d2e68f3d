// The act of an assessment type for the form's script, and the seeding of the practice's default acts.
#include <algorithm>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/bilans/bilan_queries.hpp"
#include "app/bilans/print.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/comptabilite.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"

namespace qn::bilans {

namespace {

using Json = nlohmann::ordered_json;

// An active act of the practice: its answer, or nothing.
std::optional<Json> active_act(sql::Session& s, std::int64_t cabinet_id, const char* where, sql::Params params) {
  const auto act = queries::active_act(s, cabinet_id, where, std::move(params));
  if (!act) return std::nullopt;
  return Json{{"found", true},
              {"id", act->id},
              {"nom", act->nom},
              {"tarif", static_cast<double>(act->tarif_ngap_ccam) / 100.0}};
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The answer of a lookup that found no act: when automatic billing would still bill an assessment of that
// type with another of the practice's acts, `fallback` names it, so the form never promises less (or more)
// than the save does.
Json act_not_found(sql::Session& s, std::int64_t cabinet_id, const std::optional<models::AssessmentType>& type,
                   std::string expected_nom) {
  Json out{{"found", false}, {"expected_nom", std::move(expected_nom)}};
  if (!type) return out;
  models::Bilan probe;
  probe.cabinet_id = cabinet_id;
  probe.assessment_type_id = type->id;
  if (const auto act = services::ComptabiliteService::get_acte_type_for_bilan(s, probe))
    out["fallback"] =
        Json{{"id", act->id}, {"nom", act->nom}, {"tarif", static_cast<double>(act->tarif_ngap_ccam) / 100.0}};
  return out;
}

// GET /bilans/api/acte-for-type?type_bilan=...: the type's own act first, then the act of the built-in
// name, else what the form should look for.
http::Response api_acte_for_type(BilanPage& page) {
  const std::string wanted = text::strip_blanks(page.req.args().get("type_bilan"));
  if (wanted.empty()) return http::Response::json(Json{{"found", false}, {"message", "type_bilan manquant"}});
  auto& s = page.db();
  const auto type = all_digits(wanted) ? queries::assessment_type(s, page.cabinet_id(), std::stoll(wanted))
                                       : models::AssessmentType::get_by_technical_name(s, page.cabinet_id(), wanted);
  if (type && type->acte_type_id)
    if (auto act = active_act(s, page.cabinet_id(), "id = :acte_id", {{"acte_id", *type->acte_type_id}}))
      return http::Response::json(*act);
  // The form sends the type's identifier: the built-in act names go by its technical name, as billing does.
  if (const auto name = services::ComptabiliteService::mapped_acte_name(type ? type->technical_name : wanted)) {
    const std::string mapped(*name);
    if (auto act = active_act(s, page.cabinet_id(), "nom = :nom", {{"nom", mapped}})) return http::Response::json(*act);
    return http::Response::json(act_not_found(s, page.cabinet_id(), type, mapped));
  }
  return http::Response::json(act_not_found(s, page.cabinet_id(), type, type ? type->name : wanted));
}

// POST /bilans/api/seed-actes-defaults: the practice's missing default acts, made by the user who asked so
// that his own act list shows them.
http::Response api_seed_actes_defaults(BilanPage& page) {
  const int added = models::ActeType::insert_default_actes(page.db(), page.cabinet_id(), page.actor().user_id);
  return http::Response::json(Json{{"success", true}, {"added", added}});
}

}  // namespace

void act_routes(BilanGroup& group, const web::Guard& guard) {
  group.routes({
      {"/api/acte-for-type", "api_acte_for_type", http::GET, api_acte_for_type,
       guard.audited_permission("bilans", "read", "Permissions insuffisantes"),
       {.failure = "Erreur lors de la recherche de l'acte"}},
      {"/api/seed-actes-defaults", "api_seed_actes_defaults", http::POST, api_seed_actes_defaults,
       guard.audited_permission("comptabilite", "update", "Permissions insuffisantes"),
       {.failure = "Erreur lors de l'ajout des actes par défaut", .log = "Erreur ajout actes par défaut: "}},
  });
}

}  // namespace qn::bilans
