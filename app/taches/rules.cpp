// The automatic rules: their five pages, and the rule check an outside scheduler calls.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/taches/forms.hpp"
#include "app/taches/group.hpp"
#include "app/taches/rules_service.hpp"
#include "app/utils/dates.hpp"
#include "app/web/submit.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::RegleAutomatique;

Choices column_choices(TachePage& page) {
  Choices out;
  // The id becomes text because a choice is a pair of strings: a column with id 4 is offered under
  // the value "4" with its name as the label.
  for (const auto& c : models::TacheColonne::of_cabinet(page.db(), page.cabinet_id()))
    out.emplace_back(std::to_string(c.id), c.nom);
  return out;
}

// `colonne` is the column's name, passed in because the caller already has it beside the rule.
// Unset fields are shown with defaults: a rule with null priority, delay and active flag appears
// as "Normal", 0 days and active. The two descriptions stay null instead, so the page can tell
// that there is none.
Json rule_json(const RegleAutomatique& r, const std::string& colonne) {
  return Json{{"id", r.id},
              {"nom", r.nom},
              {"description", r.description ? Json(*r.description) : Json(nullptr)},
              {"type_declencheur", r.type_declencheur},
              {"type_label", models::taches::trigger_label(r.type_declencheur)},
              {"titre_tache", r.titre_tache},
              {"description_tache", r.description_tache ? Json(*r.description_tache) : Json(nullptr)},
              {"priorite_tache", r.priorite_tache.value_or("Normal")},
              {"colonne", colonne},
              {"delai_jours", r.delai_jours.value_or(0)},
              {"is_active", r.is_active.value_or(true)}};
}

// Every rule of the practice, active or not, by name.
Response regles(TachePage& page) {
  Json list = Json::array();
  for (const auto& listed : list_rules(page.db(), page.cabinet_id())) list.push_back(rule_json(listed.regle, listed.colonne));
  return page.render("taches/regles_manager.html", {{"title", "Règles Automatiques"}, {"regles", list}});
}

// The column choices are read anew for each request and come from the user's own practice.
// Creation and edit share this form, so both offer the same columns and apply the same lengths.
forms::Form bound_rule_form(TachePage& page) {
  auto form = regle_form(column_choices(page));
  rule_binding().attach(form);
  return form;
}

Response create_regle(TachePage& page) {
  auto form = bound_rule_form(page);
  // Only the second callback writes. The first just draws `form`, which it holds by reference and
  // so shows in its state at that moment.
  return web::submit(
      page, form,
      [&] {
        return page.render("taches/regle_form.html",
                           {{"title", "Créer une Règle Automatique"}, {"form", form.to_json()}});
      },
      [&] {
        create_rule(page.db(), rule_binding().read(form), page.actor());
        return page.back("Règle automatique créée avec succès.", "success", "taches.regles");
      });
}

Response edit_regle(TachePage& page) {
  const auto& regle = page.record<RegleAutomatique>();
  auto form = bound_rule_form(page);
  // Filled before `web::submit`, so that the edit page opens on the stored rule.
  rule_binding().fill(form, rule_shown(regle));
  return web::submit(
      page, form,
      [&] {
        return page.render("taches/regle_form.html", {{"title", "Modifier: " + regle.nom},
                                                      {"form", form.to_json()},
                                                      {"regle", {{"id", regle.id}, {"nom", regle.nom}}}});
      },
      [&] {
        // The rule to change is named by the guarded record's id, never by a posted field.
        update_rule(page.db(), regle.id, rule_binding().read(form));
        return page.back("Règle automatique mise à jour avec succès.", "success", "taches.regles");
      });
}

// Deletion and toggling answer a JSON request in JSON and a form by a redirect to the rules; a failure is
// answered for each by the row's policy (script_or_page).
Response rule_done(TachePage& page, const std::string& done) {
  // `done` is passed without its full stop: JSON gets the text as it is, and the flashed message
  // has the stop added below.
  if (json_request(page)) return Response::json(Json{{"success", true}, {"message", done}});
  return page.back(done + ".", "success", "taches.regles");
}

Response delete_regle(TachePage& page) {
  // Held by value, so that `regle.nom` can still be quoted after `delete_rule` has run.
  const auto regle = page.record<RegleAutomatique>();
  delete_rule(page.db(), regle, page.actor());
  return rule_done(page, "Règle \"" + regle.nom + "\" supprimée avec succès");
}

Response toggle_regle(TachePage& page) {
  const auto regle = page.record<RegleAutomatique>();
  // The wording follows what `toggle_rule` returns, because `regle` is a constant copy that still
  // holds the flag as it was read before the change.
  const bool active = toggle_rule(page.db(), regle, page.actor());
  return rule_done(page, "Règle \"" + regle.nom + "\" " + (active ? "activée" : "désactivée") + " avec succès");
}

// TASK_RULES_TOKEN, read from the environment at each call (a new token needs no restart).
std::string rules_token() {
  const char* v = std::getenv("TASK_RULES_TOKEN");
  // An unset variable becomes an empty text, which `check_automatic_rules` refuses: without a
  // setting the route stays closed to everyone.
  return v ? v : "";
}

// The scheduler's call: `Authorization: Bearer {TASK_RULES_TOKEN}`; anything else, or an empty
// setting, gets 403 with an empty body. Another run still going: 200, nothing done.
Response check_automatic_rules(TachePage& page) {
  const std::string token = rules_token();
  const std::string header = page.req.header_or("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The strict `>` asks for at least one character after the 7 of "Bearer ", so the bare scheme
  // fails before any digest is made. The match is exact, case included: "bearer abc" is refused,
  // while "Bearer abc" leaves "abc" to be compared. It also guarantees that `substr` below starts
  // inside the header.
  const bool has_scheme = header.size() > kScheme.size() && header.compare(0, kScheme.size(), kScheme) == 0;
  // Digests of equal length, compared in constant time whatever the sent token's length.
  const bool allowed =
      !token.empty() && has_scheme &&
      crypto::equal_constant_time(crypto::sha256(crypto::to_bytes(header.substr(kScheme.size()))),
                                  crypto::sha256(crypto::to_bytes(token)));
  // This return must stay ahead of the run: the route is public, and the token is the one thing
  // that decides whether rules are applied. A wrong token and an empty setting get the same
  // answer.
  if (!allowed) return Response(403, "", "text/plain; charset=utf-8");
  // The day is read once and passed in, so the run is given a single date even if midnight passes
  // meanwhile.
  run_automatic_rules(page.db(), *page.deps.redis, utils::local_today());
  return Response::json(Json{{"success", true}, {"message", "Règles automatiques vérifiées"}});
}

}  // namespace

void rule_routes(TacheGroup& group, const web::Guard& guard) {
  const auto regle = guard.record<RegleAutomatique>("regle_id", {{}, {}, {}, {}, 404});
  // Unlike `script_policy()`, this leaves `fixed_status` alone, so a failed check is not forced to
  // a 200 that the scheduler would take for success.
  auto scheduler = web::Policy::json(web::success_message_envelope);
  // The scheduler's row is public, has no `taches` right and is exempt from the CSRF check, as its
  // caller brings a token and not a user's session; the handler does the checking itself. The
  // other rows each name a right, and those with a `regle_id` add the record check that
  // `page.record` relies on.
  group.routes({
      {"/sync/check_automatic_rules", "sync_check_automatic_rules", http::POST, check_automatic_rules, {},
       {.failure = "Erreur: la vérification des règles automatiques a échoué."}, scheduler, /*open=*/true,
       access::csrf_exempt(access::public_route())},
      {"/regles", "regles", http::GET, regles, taches_right(guard, "read")},
      {"/regles/create", "create_regle", http::GET | http::POST, create_regle, taches_right(guard, "create"),
       {.failure = "Erreur lors de la création: la règle n'a pas été enregistrée.",
        .log = "Erreur création règle automatique: "},
       web::Policy::redirect("taches.regles")},
      {"/regles/<int:regle_id>/edit", "edit_regle", http::GET | http::POST, edit_regle,
       taches_right(guard, "update") + regle,
       {.failure = "Erreur lors de la mise à jour: la règle n'a pas été enregistrée.",
        .log = "Erreur mise à jour règle automatique: "},
       web::Policy::redirect("taches.regles")},
      {"/regles/<int:regle_id>/delete", "delete_regle", http::POST | http::DELETE, delete_regle,
       taches_right(guard, "delete") + regle,
       {.failure = "Erreur lors de la suppression: la règle n'a pas été supprimée."}, script_or_page("taches.regles")},
      {"/regles/<int:regle_id>/toggle", "toggle_regle", http::POST, toggle_regle, taches_right(guard, "update") + regle,
       {.failure = "Erreur: la règle n'a pas été modifiée."}, script_or_page("taches.regles")},
  });
}

}  // namespace qn::taches
