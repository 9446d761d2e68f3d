// The desktop edition's AI settings page: the providers with their model, key and address, the default
// one, the AI switch and the anonymisation, saved in one commit; and its two JSON endpoints, a provider's
// model list and a live connection test, which store nothing. No page or answer ever holds an API key.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "app/models/parametres_ia.hpp"
#include "app/models/user.hpp"
#include "app/parametres/group.hpp"
#include "app/services/ai/ai_http.hpp"
#include "app/services/ai/ai_service.hpp"
#include "app/services/ai/model_lists.hpp"
#include "app/services/ai/provider_settings.hpp"
#include "app/web/submit.hpp"
#include "config/config.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/ascii.hpp"

namespace qn::parametres {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

constexpr const char* kSaveFailed = "Impossible d’enregistrer les paramètres IA.";
// Used twice: thrown by ia_modeles when the fetch fails, and given to its route as the text for
// other failures, so both read alike.
constexpr const char* kUnreachable = "Impossible de joindre le fournisseur. Vérifiez l’URL et la clé API.";
constexpr const char* kNoModels = "Aucun modèle récupéré. Vérifiez la connexion ou saisissez le modèle manuellement.";
constexpr const char* kTestImpossible = "Test impossible. Vérifiez le fournisseur, le modèle, l’URL et la clé API.";
constexpr const char* kTestNoAnswer =
    "Le fournisseur n’a pas répondu correctement. Vérifiez sa disponibilité et la configuration.";
constexpr const char* kTestPassed = "Connexion et génération réussies. Le test ne contient aucune donnée patient.";
// A fixed text, sent as it stands. kTestPassed tells the user that no patient data is in the test,
// so nothing from a record may ever be added here.
constexpr const char* kTestPrompt = "Test de connexion Quillarion. Réponds uniquement : OK.";

// Outside the desktop edition the routes do not exist; there, the practice's administrators with the
// right to change its settings (a super-administrator administers no practice).
web::Checks desktop_ia_admin(bool desktop) {
  // The edition is checked before the rights: elsewhere even an administrator gets 404 and not
  // 403. The flag is captured by value because the check runs long after this function has
  // returned.
  return {[desktop](web::PageBase& page) {
    if (!desktop) throw http::HttpError(404);
    if (!page.user().is_admin() || !page.role_may("parametres", "update")) throw http::HttpError(403);
  }};
}

// Reads the form afresh from the request without validating it here, so the two JSON endpoints can
// work on values typed but not yet saved.
forms::Form posted_settings(const ParametresPage& page) {
  forms::Form form = ai::settings_form();
  form.process(forms::request_input(page.req));
  return form;
}

// Takes the first value posted as "provider", without surrounding blanks. An absent field gives an
// empty string and no error, which leaves the refusal to the callers' later steps.
std::string posted_provider(const ParametresPage& page) {
  const auto values = forms::request_input(page.req)("provider");
  return values.empty() ? std::string() : text::strip_blanks(values.front());
}

// True for an empty string too, as all_of holds on an empty range. The characters are taken as
// unsigned because isspace is undefined for negative values, which accented UTF-8 bytes can be.
bool ia_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Serves both the display and the save. The two settings records are loaded first and shared by
// the two steps below: one renders them, the other hands them to save_settings with the posted
// form.
Response ia(ParametresPage& page) {
  auto global = models::ParametresGlobauxIA::get_parametres(page.db());
  auto practice = models::ParametresIA::get_parametres(page.db(), page.cabinet_id()).value();
  std::optional<forms::Form> posted;
  if (forms::is_submitted(page.req)) posted = posted_settings(page);
  // A refusal answers 400 with what was typed, a failure 500.
  return web::submit(
      page, true,
      [&] {
        // The form is passed only when one was posted, so a refused save shows what was typed,
        // while a plain visit gets null and shows the stored settings.
        Json values = ai::settings_view(global, practice, posted ? &*posted : nullptr);
        values["title"] = "Intelligence artificielle";
        Response res = page.render("parametres/ia.html", values);
        // Tells the browser and any proxy to keep no copy of this configuration page.
        res.set_header("Cache-Control", "no-store");
        return res;
      },
      [&] {
        // The form is dereferenced without a test: this step relies on running only for a
        // submitted request, the one case that fills it.
        ai::save_settings(page.db(), *page.deps.cipher, global, practice, *posted, page.user().id);
        return page.back("Paramètres IA enregistrés.", "success", "parametres.ia");
      },
      {.refused_status = 400, .failed_status = 500});
}

Response ia_modeles(ParametresPage& page) {
  const forms::Form form = posted_settings(page);
  const std::string provider = posted_provider(page);
  const auto global = models::ParametresGlobauxIA::get_parametres(page.db());
  // No model is required, since the list is what the user will choose one from. The other option
  // asks that the stored key be used only with the stored address, so it does not go to an address
  // just typed. This must come before the connection is released.
  const ai::ProviderConfig config = ai::provider_config(
      global, *page.deps.cipher, provider, &form, {.require_model = false, .stored_key_for_stored_address_only = true});
  // No connection is held while the provider answers.
  page.connections().release();
  std::vector<ai::ModelEntry> entries;
  // The order of the handlers matters: a refused address is rethrown first, or the general handler
  // would turn it into the 502 "unreachable" answer. For the rest, the detail goes to the log and
  // the user gets the fixed text.
  try {
    entries = ai::ModelFetcher(page.deps.config).fetch_models_for_provider(provider, config);
  } catch (const ai::AddressRefused&) {
    throw;  // answered as the provider's other calls answer it
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Liste des modèles {} impossible: {}", provider, log::outside(e.what()));
    throw http::UserError(kUnreachable, 502);
  }
  // An empty list counts as a failure of the provider, so a successful answer holds at least one
  // model.
  if (entries.empty()) throw http::UserError(kNoModels, 502);
  Json models = Json::array();
  for (const auto& m : entries) models.push_back({{"id", m.id}, {"name", m.name}});
  return Response::json(Json{{"models", std::move(models)}});
}

// Tries the typed settings with one real generation. A configuration that cannot be used, an
// unknown provider or a refusal by the provider answers 400; a failed call or a blank reply
// answers 502.
Response ia_test(ParametresPage& page) {
  const forms::Form form = posted_settings(page);
  const std::string provider = posted_provider(page);
  const auto global = models::ParametresGlobauxIA::get_parametres(page.db());
  // Declared outside the try block so that only the building of the configuration has its refusals
  // replaced by the general text; the precise reason goes to the log. Unlike the model list, this
  // call does not waive the model.
  ai::ProviderConfig config;
  try {
    config =
        ai::provider_config(global, *page.deps.cipher, provider, &form, {.stored_key_for_stored_address_only = true});
  } catch (const http::UserError& e) {
    QN_LOG_INFO("Test IA refusé ({}): {}", log::outside(provider), e.message);
    throw http::UserError(kTestImpossible, 400);
  }
  // A bare pointer that is not freed here: the AI service held in the page's dependencies provides
  // it. Null means there is no adapter for the posted name.
  const ai::BaseAIProvider* adapter = page.deps.ai->provider(provider);
  if (!adapter) throw http::UserError(kTestImpossible, 400);
  // The settings are already copied into config, so the database connection can go back before the
  // slow call. config is moved into that call and must not be read afterwards.
  page.connections().release();
  const ai::ProviderTest test = ai::test_provider(*adapter, provider, std::move(config), kTestPrompt);
  if (test.outcome == ai::ProviderTest::Outcome::refused) {
    QN_LOG_WARNING("Test IA {} refusé par le fournisseur: {}", provider, test.text);
    throw http::UserError(kTestImpossible, 400);
  }
  if (test.outcome == ai::ProviderTest::Outcome::failed) {
    QN_LOG_WARNING("Test IA {} en échec: {}", provider, log::outside(test.text));
    throw http::UserError(kTestNoAnswer, 502);
  }
  const std::string& reply = test.text;
  // A reply of blanks only is no proof of generation, which the success message claims. Any other
  // text passes: it is neither compared with "OK" nor sent back.
  if (ia_blank(reply)) throw http::UserError(kTestNoAnswer, 502);
  return Response::json(Json{{"message", kTestPassed}});
}

}  // namespace

// The result tests true and get() gives &cfg, yet use_count() is 0 and no copy ever deletes it.
// cfg must therefore outlive every copy; passing a temporary would leave a dangling pointer.
std::shared_ptr<const config::Config> ai_settings_config(const config::Config& cfg) {
  // An aliasing pointer that owns nothing: the application holds the configuration for its whole life.
  return std::shared_ptr<const config::Config>(std::shared_ptr<const config::Config>(), &cfg);
}

// The three routes are registered in both editions, and the shared check turns them away at
// request time. The JSON policy is set on the two endpoints because the group's default uses
// another envelope, the one with "success".
void ia_routes(ParametresGroup& group, bool desktop) {
  const web::Checks access = desktop_ia_admin(desktop);
  const web::Policy json = web::Policy::json(web::error_envelope);
  group.routes({
      {.rule = "/ia",
       .function = "ia",
       .methods = http::GET | http::POST,
       .handler = ia,
       .checks = access,
       .texts = {.failure = kSaveFailed, .log = "Erreur enregistrement paramètres IA: "},
       .policy = web::Policy::page()},
      {.rule = "/ia/modeles",
       .function = "ia_modeles",
       .methods = http::POST,
       .handler = ia_modeles,
       .checks = access,
       .texts = {.failure = kUnreachable},
       .policy = json},
      {.rule = "/ia/test",
       .function = "ia_test",
       .methods = http::POST,
       .handler = ia_test,
       .checks = access,
       .texts = {.failure = kTestNoAnswer},
       .policy = json},
  });
}

}  // namespace qn::parametres
