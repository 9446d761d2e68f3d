// The installation's AI settings (providers, keys, models, default quota and provider), their
// application to every active practice, a practice's own AI settings and its live test, and the model
// lists of a provider, with its stored settings or a key typed on the page. No page or answer holds a
// stored key: the key fields are never filled, an empty one keeps the stored key.
#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/ia_providers.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/user.hpp"
#include "app/services/ai/ai_http.hpp"
#include "app/services/ai/ai_service.hpp"
#include "app/services/ai/model_lists.hpp"
#include "app/services/ai/provider_settings.hpp"
#include "app/superadmin/ai_settings_writer.hpp"
#include "app/superadmin/group.hpp"
#include "app/web/submit.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using G = models::ParametresGlobauxIA;
using P = models::ParametresIA;
using forms::FieldKind;

constexpr const char* kBadAiLimit = "Indiquez un nombre entier positif ou nul.";
constexpr const char* kAiTestPrompt = "Répondez simplement 'Test réussi' si vous recevez ce message.";

// The providers of the installation's form, in the order of the settings row, with the form's texts (their
// fields: models::kIaProviders). `placeholder` is the key field's; ollama has an address instead of a key.
struct GlobalAiField {
  const char* key;
  const char* label;       // "Activer ..."
  const char* short_name;  // "Clé API ...", "Modèle ..."
  const char* placeholder;
};

constexpr GlobalAiField kGlobalAiFields[] = {
    {"openai", "Activer OpenAI", "OpenAI", "sk-..."},
    {"anthropic", "Activer Anthropic Claude", "Anthropic", "sk-ant-..."},
    {"google", "Activer Google Gemini", "Google", "AIza..."},
    {"groq", "Activer Groq", "Groq", "gsk_..."},
    {"ollama", "Activer Ollama (Local)", "Ollama", nullptr},
    {"openrouter", "Activer OpenRouter", "OpenRouter", "sk-or-..."},
    {"cerebras", "Activer Cerebras", "Cerebras", "csk-..."},
    {"mistral", "Activer Mistral AI", "Mistral", "Entrez votre clé API Mistral"},
    {"ollama_cloud", "Activer Ollama Cloud", "Ollama Cloud", "Entrez votre clé API Ollama Cloud"},
};

const models::IaProviderFields& ai_fields(const GlobalAiField& p) { return *models::ia_provider(p.key); }

bool ai_listed_provider(std::string_view provider) {
  return std::any_of(std::begin(kGlobalAiFields), std::end(kGlobalAiFields),
                     [&](const GlobalAiField& f) { return f.key == provider; });
}

std::string ai_field(std::string_view provider, const char* suffix) { return std::string(provider) + "_" + suffix; }

// A field checked by one of the providers' rules (ai::model_refusal, ai::key_refusal).
forms::Rule ai_refusal_rule(const char* (*refusal)(std::string_view)) {
  return [refusal](const forms::Field& f, const forms::Form&) -> forms::RuleResult {
    if (const char* refused = refusal(f.value)) return {refused, true};
    return {};
  };
}

// A whole number from 0 on, or nothing.
std::optional<int> ai_limit(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

forms::Rule ai_limit_rule() {
  return [](const forms::Field& f, const forms::Form&) -> forms::RuleResult {
    if (!ai_limit(f.value)) return {kBadAiLimit, true};
    return {};
  };
}

std::string ai_limit_text(const std::optional<int>& limit) {
  return limit && *limit != 0 ? std::to_string(*limit) : std::string();
}

// --- The installation's settings ---

using Choices = std::vector<std::pair<std::string, std::string>>;

Choices enabled_provider_choices(const G& global, const char* none) {
  Choices out{{"", none}};
  for (const auto& key : global.enabled_provider_keys()) out.emplace_back(key, G::display_name(key));
  return out;
}

// Every provider of the page, so that one ticked in the same save can be made the default at once.
Choices every_provider_choice(const char* none) {
  Choices out{{"", none}};
  for (const auto& p : kGlobalAiFields) out.emplace_back(p.key, G::display_name(p.key));
  return out;
}

// The default provider is one the same save leaves switched on.
forms::RuleResult ai_default_enabled(const forms::Field& field, const forms::Form& form) {
  // An unknown value is the choice check's to refuse.
  if (ai_listed_provider(field.value) && !form.checked(field.value + "_enabled"))
    return {"Activez ce fournisseur pour le choisir par défaut.", true};
  return {};
}

// ParametresGlobauxIAForm.
forms::Form global_ai_form() {
  forms::Form f;
  f.add("ia_globally_enabled", "Activer l'IA globalement", FieldKind::checkbox);
  for (const auto& p : kGlobalAiFields) {
    const std::string key = p.key;
    const std::string name = p.short_name;
    f.add(key + "_enabled", p.label, FieldKind::checkbox);
    if (p.placeholder) {
      const forms::Rule not_both = [key](const forms::Field& field, const forms::Form& form) -> forms::RuleResult {
        if (const char* refused = ai::key_change_refusal(field.value, form.checked(key + "_remove_key")))
          return {refused, true};
        return {};
      };
      f.add(key + "_api_key", "Clé API " + name, FieldKind::password,
            {forms::optional(), ai_refusal_rule(ai::key_refusal), not_both})
          .add(key + "_remove_key", "Supprimer la clé API " + name, FieldKind::checkbox);
    } else {
      const forms::Rule address = [](const forms::Field& field, const forms::Form&) -> forms::RuleResult {
        try {
          ai::checked_ollama_url(field.value);
        } catch (const http::UserError& e) {
          return {e.message, true};
        }
        return {};
      };
      f.add(key + "_base_url", "URL Ollama", FieldKind::text, {forms::optional(), address});
    }
    f.add(key + "_model", "Modèle " + name, FieldKind::text, {forms::optional(), ai_refusal_rule(ai::model_refusal)});
  }
  f.add("default_usage_limit", "Limite d'usage par défaut (par mois)", FieldKind::text,
        {forms::optional(), ai_limit_rule()})
      .add("default_provider", "Provider par défaut", FieldKind::select, {forms::optional(), ai_default_enabled})
      .choices("default_provider", every_provider_choice("Aucun (premier disponible)"))
      .add("submit", "Enregistrer", FieldKind::submit);
  return f;
}

// The row's fields but the keys, each bound once: an empty model takes the row's default model, an empty
// address the local one.
const forms::Binding<G>& global_ai_binding() {
  static const auto binding = [] {
    forms::Binding<G> b;
    b.flag("ia_globally_enabled", &G::ia_globally_enabled);
    for (const auto& p : kGlobalAiFields) {
      b.flag(ai_field(p.key, "enabled"), ai_fields(p).enabled);
      const std::string name = ai_field(p.key, "model");
      b.field(
          name, [model = ai_fields(p).model](const G& g) { return (g.*model).value_or(""); },
          [model = ai_fields(p).model, name](G& g, const forms::Form& f) {
            static const G defaults;
            const std::string typed = text::strip_blanks(f.value(name));
            g.*model = typed.empty() ? defaults.*model : std::optional<std::string>(typed);
          });
    }
    b.field(
         "ollama_base_url", [](const G& g) { return g.ollama_base_url.value_or(ai::kOllamaLocalUrl); },
         [](G& g, const forms::Form& f) {
           const std::string url = f.value("ollama_base_url");
           g.ollama_base_url = url.empty() ? std::string(ai::kOllamaLocalUrl) : ai::normalize_base_url(url);
         })
        .field(
            "default_usage_limit", [](const G& g) { return ai_limit_text(g.default_usage_limit); },
            [](G& g, const forms::Form& f) { g.default_usage_limit = ai_limit(f.value("default_usage_limit")); })
        .text("default_provider", &G::default_provider);
    return b;
  }();
  return binding;
}

// The validated form written into the row; of the keys, a typed key replaces the stored one, the removal
// box alone removes it, an empty field keeps it.
void read_global_ai(const forms::Form& f, G& g, const crypto::SettingsCipher& cipher) {
  global_ai_binding().read(f, g);
  for (const auto& p : kGlobalAiFields) {
    if (!p.placeholder) continue;
    const std::string typed = text::strip_blanks(f.value(ai_field(p.key, "api_key")));
    if (!typed.empty())
      g.set_api_key(cipher, p.key, typed);
    else if (f.checked(ai_field(p.key, "remove_key")))
      g.set_api_key(cipher, p.key, "");
  }
}

Response parametres_ia_page(AdminPage& page, const forms::Form& form, const G& global) {
  Json providers = Json::array();
  for (const auto& p : kGlobalAiFields)
    providers.push_back({{"key", p.key},
                         {"name", G::display_name(p.key)},
                         {"keyed", p.placeholder != nullptr},
                         {"placeholder", p.placeholder ? p.placeholder : ""},
                         {"default_model", (G().*ai_fields(p).model).value_or("")},
                         {"has_key", global.has_api_key(p.key)}});
  return page.render("superadmin/parametres_ia.html", {{"title", "Paramètres IA"},
                                                       {"form", form.to_json()},
                                                       {"providers", std::move(providers)},
                                                       {"ollama_default_url", ai::kOllamaLocalUrl}});
}

Response parametres_ia(AdminPage& page) {
  const G global = G::get_parametres(page.db());
  forms::Form form = global_ai_form();
  if (!forms::is_submitted(page.req)) global_ai_binding().fill(form, global);
  return web::submit(
      page, form, [&] { return parametres_ia_page(page, form, global); },
      [&] {
        G changed = global;
        read_global_ai(form, changed, *page.deps.cipher);
        changed.updated_by_id = page.user().id;
        changed.save(page.db(), *page.deps.cipher);
        return page.back("Paramètres IA mis à jour avec succès!", "success", "superadmin.parametres_ia");
      });
}

Response apply_global_ia_settings(AdminPage& page) {
  const G global = G::get_parametres(page.db());
  const AppliedAiSettings applied = apply_global_ai_settings(page.db(), global, page.user().id);
  return Response::json(
      Json{{"success", true},
           {"message", std::to_string(applied.updated) + " cabinet(s) mis à jour avec les paramètres globaux."},
           {"updated_count", applied.updated},
           {"total_cabinets", applied.total}});
}

// --- A practice's settings ---

models::Cabinet ai_cabinet_or_404(AdminPage& page) {
  auto found = models::Cabinet::find(page.db(), page.req.param_int("id"));
  if (!found) throw http::HttpError(404);
  return std::move(*found);
}

const forms::Binding<P>& practice_ai_binding() {
  static const forms::Binding<P> binding = [] {
    forms::Binding<P> b(P::fields().table());
    b.flag("ia_enabled", &P::ia_enabled)
        .text("ia_provider", &P::ia_provider)
        .text("custom_preprompt", &P::custom_preprompt)
        .flag("anonymize_data", &P::anonymize_data)
        .field(
            "usage_limit_per_month", [](const P& r) { return ai_limit_text(r.usage_limit_per_month); },
            [](P& r, const forms::Form& f) { r.usage_limit_per_month = ai_limit(f.value("usage_limit_per_month")); });
    return b;
  }();
  return binding;
}

// ParametresIACabinetForm.
forms::Form practice_ai_form(const G& global) {
  forms::Form f;
  f.add("ia_enabled", "Activer l'IA pour ce cabinet", FieldKind::checkbox)
      .add("ia_provider", "Provider IA", FieldKind::select)
      .choices("ia_provider", enabled_provider_choices(global, "Sélectionner un provider..."))
      .add("custom_preprompt", "Préprompt personnalisé (optionnel)", FieldKind::textarea)
      .add("anonymize_data", "Anonymiser les données patient", FieldKind::checkbox)
      .add("usage_limit_per_month", "Limite d'usage mensuel", FieldKind::text, {forms::optional(), ai_limit_rule()})
      .add("submit", "Enregistrer", FieldKind::submit);
  practice_ai_binding().attach(f);
  return f;
}

Response practice_ai_page(AdminPage& page, const forms::Form& form, const models::Cabinet& cabinet, const G& global,
                          const P& settings);

Response cabinet_parametres_ia(AdminPage& page) {
  const models::Cabinet cabinet = ai_cabinet_or_404(page);
  const G global = G::get_parametres(page.db());
  const P settings = P::get_parametres(page.db(), cabinet.id).value();
  forms::Form form = practice_ai_form(global);
  if (!forms::is_submitted(page.req)) practice_ai_binding().fill(form, settings);
  return web::submit(
      page, form, [&] { return practice_ai_page(page, form, cabinet, global, settings); },
      [&] {
        P changed = settings;
        practice_ai_binding().read(form, changed);
        save_practice_ai(page.db(), changed, page.user().id);
        return page.back("Paramètres IA du cabinet \"" + cabinet.nom + "\" mis à jour avec succès!", "success",
                         "superadmin.cabinet_parametres_ia", {{"id", std::to_string(cabinet.id)}});
      });
}

Response practice_ai_page(AdminPage& page, const forms::Form& form, const models::Cabinet& cabinet, const G& global,
                          const P& settings) {
  const Json global_values = global.to_dict();
  Json providers = Json::array();
  for (const auto& key : global.enabled_provider_keys())
    providers.push_back({{"id", key},
                         {"name", G::display_name(key)},
                         {"model", global_values.value(key + "_model", Json(nullptr))},
                         {"supports_vision", global_values.value(key + "_supports_vision", Json(false))}});
  return page.render("superadmin/cabinet_parametres_ia.html", {{"title", "Paramètres IA du cabinet " + cabinet.nom},
                                                               {"form", form.to_json()},
                                                               {"cabinet", cabinet.to_dict()},
                                                               {"parametres_ia", settings.to_dict(page.db())},
                                                               {"parametres_globaux", global_values},
                                                               {"enabled_providers", std::move(providers)}});
}

// The first 200 characters of a reply, "..." after them when it was longer.
std::string ai_reply_excerpt(const std::string& reply) {
  std::size_t at = 0;
  for (int n = 0; n < 200 && at < reply.size(); ++n) at += std::max<std::size_t>(1, text::utf8_char_length(reply, at));
  if (at >= reply.size()) return reply;
  return reply.substr(0, at) + "...";
}

Response test_ia_cabinet(AdminPage& page) {
  const models::Cabinet cabinet = ai_cabinet_or_404(page);
  const P settings = P::get_parametres(page.db(), cabinet.id).value();
  const G global = G::get_parametres(page.db());
  const auto [available, why] = settings.is_ia_available(global, sql::utc_now());
  if (!available) throw http::UserError(why, 400);
  const std::string key = settings.ia_provider.value_or("");
  const ai::BaseAIProvider* adapter = page.deps.ai->provider(key);
  if (!adapter) throw http::UserError("Provider " + key + " non trouvé", 400);
  const Json entry = global.get_enabled_providers(*page.deps.cipher).value(key, Json::object());
  ai::ProviderConfig config;
  config.api_key = entry.value("api_key", "");
  config.model = entry.value("model", "");
  config.base_url = entry.value("base_url", "");
  config.supports_vision = entry.value("supports_vision", false);
  // No connection is held while the provider answers.
  page.connections().release();
  const ai::ProviderTest test = ai::test_provider(*adapter, key, std::move(config), kAiTestPrompt);
  if (test.outcome == ai::ProviderTest::Outcome::refused) {
    QN_LOG_WARNING("Test IA du cabinet {} ({}) refusé: {}", cabinet.id, key, test.text);
    throw http::UserError("Erreur lors du test: " + test.text, 500);
  }
  if (test.outcome == ai::ProviderTest::Outcome::failed) {
    QN_LOG_WARNING("Test IA du cabinet {} ({}) en échec: {}", cabinet.id, key, log::outside(test.text));
    throw http::UserError("Erreur lors du test: " + ai::cleaned_body(test.text, 300), 500);
  }
  const std::string& reply = test.text;
  return Response::json(
      Json{{"success", true}, {"message", "Test réussi avec " + key}, {"response", ai_reply_excerpt(reply)}});
}

// --- Model lists ---

std::string ai_capitalized(std::string provider) {
  for (std::size_t i = 0; i < provider.size(); ++i)
    provider[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(provider[i]))
                                           : std::tolower(static_cast<unsigned char>(provider[i])));
  return provider;
}

Json ai_model_entries(const std::vector<ai::ModelEntry>& entries) {
  Json out = Json::array();
  for (const auto& m : entries) {
    Json e{{"id", m.id}, {"name", m.name}};
    if (m.is_free) e["is_free"] = *m.is_free;
    if (m.is_vision) e["is_vision"] = *m.is_vision;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ai::ModelEntry> ai_fetch_models(AdminPage& page, const std::string& provider,
                                            const ai::ProviderConfig& config) {
  // No connection is held while the provider answers.
  page.connections().release();
  return ai::ModelFetcher(page.deps.config).fetch_models_for_provider(provider, config);
}

Response api_get_models(AdminPage& page) {
  const std::string provider = page.req.param("provider");
  const G global = G::get_parametres(page.db());
  if (!global.ia_globally_enabled) throw http::UserError("IA globalement désactivée", 400);
  if (!ai_listed_provider(provider))
    throw http::UserError("Provider non supporté: " + log::outside(provider, 100), 400);
  const Json stored = global.to_dict();
  if (!stored.value(provider + "_enabled", false)) throw http::UserError(ai_capitalized(provider) + " désactivé", 400);
  const Json entry = global.get_enabled_providers(*page.deps.cipher).value(provider, Json::object());
  ai::ProviderConfig config;
  config.api_key = entry.value("api_key", "");
  config.base_url = provider == "ollama" ? global.ollama_base_url.value_or(ai::kOllamaLocalUrl) : "";
  return Response::json(Json{{"success", true}, {"models", ai_model_entries(ai_fetch_models(page, provider, config))}});
}

// A text member of the posted object, trimmed; empty when absent or not a text.
std::string ai_posted_text(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? text::strip_blanks(it->get<std::string>()) : std::string();
}

Response api_fetch_models_with_key(AdminPage& page) {
  const std::string provider = page.req.param("provider");
  if (!ai_listed_provider(provider))
    throw http::UserError("Provider non supporté: " + log::outside(provider, 100), 400);
  const nlohmann::json& body = page.req.json();
  if (!body.is_object()) throw http::UserError("Données invalides", 400);
  ai::ProviderConfig config;
  if (provider == "ollama") {
    const std::string url = ai_posted_text(body, "base_url");
    config.base_url = ai::normalize_base_url(url.empty() ? std::string(ai::kOllamaLocalUrl) : url);
  } else {
    config.api_key = ai_posted_text(body, "api_key");
    if (config.api_key.empty()) throw http::UserError("Clé API " + ai_capitalized(provider) + " requise", 400);
    if (const char* refused = ai::key_refusal(config.api_key)) throw http::UserError(refused, 400);
  }
  return Response::json(Json{{"success", true},
                             {"models", ai_model_entries(ai_fetch_models(page, provider, config))},
                             {"provider", provider}});
}

}  // namespace

void ai_settings_routes(AdminGroup& group, const web::Checks& access) {
  const web::Texts update{.failure = "Erreur lors de la mise à jour: une erreur inattendue est survenue.",
                          .prefix = "Erreur lors de la mise à jour: "};
  const web::Policy back_to_global = web::Policy::redirect("superadmin.parametres_ia");
  const web::Policy back_to_practice = web::Policy::redirect("superadmin.cabinet_parametres_ia", true);
  group.routes({
      {.rule = "/parametres-ia",
       .function = "parametres_ia",
       .methods = http::GET,
       .handler = parametres_ia,
       .checks = access},
      {.rule = "/parametres-ia",
       .function = "parametres_ia",
       .methods = http::POST,
       .handler = parametres_ia,
       .checks = access,
       .texts = update,
       .policy = back_to_global,
       .retry = web::monitored("parametres_ia")},
      {.rule = "/api/apply-global-ia-settings",
       .function = "apply_global_ia_settings",
       .methods = http::POST,
       .handler = apply_global_ia_settings,
       .checks = access,
       .texts = {.failure = "Erreur: une erreur inattendue est survenue."},
       .policy = json_policy(),
       .retry = web::retried("apply_global_ia_settings")},
      {.rule = "/cabinets/<int:id>/parametres-ia",
       .function = "cabinet_parametres_ia",
       .methods = http::GET,
       .handler = cabinet_parametres_ia,
       .checks = access,
       .policy = web::Policy::redirect("superadmin.cabinets_list")},
      {.rule = "/cabinets/<int:id>/parametres-ia",
       .function = "cabinet_parametres_ia",
       .methods = http::POST,
       .handler = cabinet_parametres_ia,
       .checks = access,
       .texts = update,
       .policy = back_to_practice,
       .retry = web::monitored("cabinet_parametres_ia")},
      {.rule = "/cabinets/<int:id>/test-ia",
       .function = "test_ia_cabinet",
       .methods = http::POST,
       .handler = test_ia_cabinet,
       .checks = access,
       .texts = {.failure = "Erreur lors du test: une erreur inattendue est survenue."},
       .policy = json_policy()},
      {.rule = "/api/models/<provider>",
       .function = "api_get_models",
       .methods = http::GET,
       .handler = api_get_models,
       .checks = access,
       .texts = {.failure = "Erreur lors de la récupération des modèles: une erreur inattendue est survenue."},
       .policy = json_policy()},
      {.rule = "/api/models/<provider>/fetch",
       .function = "api_fetch_models_with_key",
       .methods = http::POST,
       .handler = api_fetch_models_with_key,
       .checks = access,
       .texts = {.failure = "Erreur: une erreur inattendue est survenue."},
       .policy = json_policy()},
  });
}

}  // namespace qn::superadmin
