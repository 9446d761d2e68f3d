/*
 * Turns the stored AI settings and an optional posted form into one provider's checked
 * configuration, saves the whole settings page, and builds the values that page shows. Reading and
 * saving share settings_check_provider, which lays the form over the stored row, applies the
 * limits and leaves a kept key enciphered; provider_config then deciphers that key, while
 * save_settings enciphers it again. Saving runs in two passes, checks first and writes second,
 * with a single commit before the caller's objects change. Columns are reached through member
 * pointers looked up by provider key.
 */
#include "app/services/ai/provider_settings.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/ia_providers.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/services/ai/ai_http.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/forms/form.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"

namespace qn::ai {

namespace {

using G = models::ParametresGlobauxIA;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kSettingsUnknownProvider = "Fournisseur inconnu.";
constexpr const char* kSettingsNoModel = "Indiquez le modèle à utiliser.";
constexpr const char* kSettingsNeedsKey = "Une clé API est nécessaire pour ce fournisseur.";
constexpr const char* kSettingsUnreadableUrl = "URL de base invalide.";
constexpr const char* kSettingsKeyForNewAddress =
    "Saisissez de nouveau la clé API : la clé enregistrée n’est jamais envoyée à une autre adresse que la sienne.";
constexpr const char* kSettingsDefaultNotEnabled = "Le fournisseur par défaut doit être activé et configuré.";
constexpr const char* kSettingsNoProviderEnabled = "Activez et configurez au moins un fournisseur.";
constexpr const char* kSettingsNoPractice = "Cabinet introuvable.";

// An unknown key throws, so callers use the reference without a check. The api_key and base_url
// pointers inside can still be null and must be tested before use.
const models::IaProviderFields& settings_columns(std::string_view provider) {
  if (const auto* p = models::ia_provider(provider)) return *p;
  throw http::UserError(kSettingsUnknownProvider, 400);
}

bool settings_filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// The cast matters for accented text: the UTF-8 bytes of é are 195 and 169, which a signed char
// holds as negative numbers, and those would count as below 32.
bool settings_has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

std::string settings_field_name(std::string_view provider, const char* suffix) {
  return std::string(provider) + "_" + suffix;
}

// keep is an empty key field without the removal tick: the page is never given the stored key, so
// an empty field cannot mean that the key should go.
enum class SettingsKeyChange { keep, replace, remove };

// One provider's settings as posted, checked; the stored key not yet deciphered.
struct SettingsCheckedProvider {
  ProviderConfig config;  // api_key: the typed key when replaced, empty otherwise
  SettingsKeyChange key_change = SettingsKeyChange::keep;
  bool stored_key = false;
};

// Builds the configuration in layers: stored values, the form's values over them, then the checks
// on the result. With a null form the stored values go through the same checks. A stored key is
// only noted as present, so no cipher is needed here.
SettingsCheckedProvider settings_check_provider(const G& global, std::string_view provider, const forms::Form* form,
                                                const ProviderConfigOptions& options) {
  const ProviderEntry* entry = find_provider(provider);
  if (!entry) throw http::UserError(kSettingsUnknownProvider, 400);
  const models::IaProviderFields& cols = settings_columns(provider);
  SettingsCheckedProvider out;
  ProviderConfig& cfg = out.config;
  cfg.present = true;
  cfg.model = (global.*cols.model).value_or("");
  cfg.supports_vision = global.*cols.supports_vision;
  out.stored_key = cols.api_key && settings_filled(global.*cols.api_key);
  if (cols.base_url) {
    cfg.base_url = (global.*cols.base_url).value_or("");
    if (cfg.base_url.empty() && provider == "ollama") cfg.base_url = kOllamaLocalUrl;
  }
  // Taken before the form overwrites base_url, for the address comparison at the end.
  std::string stored_url = cfg.base_url;
  if (form) {
    const forms::Field& model = form->field(settings_field_name(provider, "model"));
    if (model.unreadable) throw http::UserError(kBadModel, 400);
    cfg.model = text::strip_blanks(model.value);
    cfg.supports_vision = form->checked(settings_field_name(provider, "supports_vision"));
    if (cols.api_key) {
      const forms::Field& key = form->field(settings_field_name(provider, "api_key"));
      if (key.unreadable) throw http::UserError(kBadKey, 400);
      const std::string typed = text::strip_blanks(key.value);
      const bool remove = form->checked(settings_field_name(provider, "remove_key"));
      // Refusing a key both typed and ticked for removal makes the two branches below exclusive.
      if (const char* refused = key_change_refusal(typed, remove)) throw http::UserError(refused, 400);
      if (!typed.empty()) {
        out.key_change = SettingsKeyChange::replace;
        cfg.api_key = typed;
      } else if (remove) {
        out.key_change = SettingsKeyChange::remove;
      }
    }
    if (cols.base_url) {
      const forms::Field& url = form->field(settings_field_name(provider, "base_url"));
      if (url.unreadable) throw http::UserError(kSettingsUnreadableUrl, 400);
      cfg.base_url = text::strip_blanks(url.value);
    }
  }
  // Overrides both the tick and the stored flag: the adapters of these two services drop images.
  if (provider == "ollama" || provider == "ollama_cloud") cfg.supports_vision = false;
  if (const char* refused = model_refusal(cfg.model)) throw http::UserError(refused, 400);
  // Only a newly typed key is tested here; for a kept key api_key is still empty, which passes.
  if (const char* refused = key_refusal(cfg.api_key)) throw http::UserError(refused, 400);
  if (options.require_model && cfg.model.empty()) throw http::UserError(kSettingsNoModel, 400);
  // Whether a key remains after the change: typing one gives true, and a removal gives false even
  // when a key is stored, so an enabled service that needs a key cannot lose it.
  const bool has_key =
      out.key_change == SettingsKeyChange::replace || (out.key_change == SettingsKeyChange::keep && out.stored_key);
  if (options.require_credentials && entry->key_required && !has_key) throw http::UserError(kSettingsNeedsKey, 400);
  // An empty address passes only where credentials are not required, for instance for a provider
  // left off. Otherwise it goes to normalize_base_url, which refuses an empty text.
  if (cols.base_url && (!cfg.base_url.empty() || options.require_credentials)) {
    try {
      cfg.base_url = provider == "ollama" ? checked_ollama_url(cfg.base_url) : normalize_base_url(cfg.base_url);
    } catch (const http::UserError& e) {
      // Thrown again so that the refusal carries status 400, as the others here do.
      throw http::UserError(e.message, 400);
    }
  }
  // Normalised forms are compared, so another letter case in the host or an added final slash does
  // not ask for the key again, while another port or path does.
  if (options.stored_key_for_stored_address_only && cols.base_url && out.key_change == SettingsKeyChange::keep &&
      out.stored_key) {
    std::string stored_normal;
    try {
      stored_normal = normalize_base_url(stored_url);
    } catch (const http::UserError&) {
      // A stored address that is empty or unreadable counts as a different one, so the key must be
      // typed again.
      stored_normal.clear();
    }
    if (stored_normal.empty() || stored_normal != cfg.base_url) throw http::UserError(kSettingsKeyForNewAddress, 400);
  }
  return out;
}

std::optional<std::string> settings_stored_text(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Characters are counted for the model, bytes for the key below. The || is evaluated before the
// ?:, so either condition gives the refusal.
const char* model_refusal(std::string_view model) {
  return char_count(model) > 100 || settings_has_control_char(model) ? kBadModel : nullptr;
}

const char* key_refusal(std::string_view key) {
  return key.size() > models::kMaxApiKeyBytes || settings_has_control_char(key) ? kBadKey : nullptr;
}

const char* key_change_refusal(std::string_view typed_key, bool remove_key) {
  return !typed_key.empty() && remove_key ? kReplaceOrRemove : nullptr;
}

// The length is measured after normalisation, so surrounding blanks and final slashes do not count
// toward the 200.
std::string checked_ollama_url(std::string_view url) {
  std::string normal = normalize_base_url(url);
  if (char_count(normal) > 200) throw http::UserError(kOllamaUrlTooLong, 400);
  return normal;
}

// Exact, case-sensitive match. The pointer leads into the constant table and stays valid for the
// whole run; null means an unknown key.
const ProviderEntry* find_provider(std::string_view key) {
  for (const auto& p : PROVIDERS)
    if (p.key == key) return &p;
  return nullptr;
}

// The names built here must match what settings_field_name gives (key, underscore, suffix), since
// the checks and the view ask for fields by those names.
forms::Form settings_form() {
  using forms::FieldKind;
  forms::Form f;
  f.add("ia_enabled", "Activer l'IA", FieldKind::checkbox)
      .add("anonymize_data", "Anonymiser les données patient", FieldKind::checkbox)
      .add("default_provider", "Fournisseur par défaut");
  for (const auto& p : PROVIDERS) {
    const std::string key(p.key);
    f.add(key + "_enabled", std::string("Activer ") + p.name, FieldKind::checkbox)
        .add(key + "_model", "Modèle")
        .add(key + "_supports_vision", "Accepte les images", FieldKind::checkbox);
    // Which providers get key and address fields must agree with the null column pointers, by
    // which settings_check_provider decides what to read from the form.
    if (p.key != "ollama")
      f.add(key + "_api_key", "Clé API", FieldKind::password)
          .add(key + "_remove_key", "Supprimer la clé API", FieldKind::checkbox);
    if (p.url) f.add(key + "_base_url", "URL de base");
  }
  return f;
}

// The stored key is deciphered only after the checks have passed. If decipher gives no value the
// key is left empty, and an adapter that calls require_key then refuses to run.
ProviderConfig provider_config(const G& global, const crypto::SettingsCipher& cipher, std::string_view provider,
                               const forms::Form* form, ProviderConfigOptions options) {
  SettingsCheckedProvider checked = settings_check_provider(global, provider, form, options);
  if (checked.key_change == SettingsKeyChange::keep && checked.stored_key)
    checked.config.api_key = cipher.decipher(*(global.*settings_columns(provider).api_key)).value_or("");
  return std::move(checked.config);
}

void save_settings(sql::Session& s, const crypto::SettingsCipher& cipher, G& global, models::ParametresIA& practice,
                   const forms::Form& form, std::int64_t user_id) {
  auto cabinet = models::Cabinet::find(s, practice.cabinet_id);
  if (!cabinet) throw http::UserError(kSettingsNoPractice, 400);

  // Every check first: nothing is changed, in memory or in the database, before all have passed.
  std::vector<SettingsCheckedProvider> checked;
  // Filled in table order, which makes its front the default when the form names none.
  std::vector<std::string> enabled;
  for (const auto& p : PROVIDERS) {
    const bool on = form.checked(settings_field_name(p.key, "enabled"));
    try {
      // A provider left off still has its model, key and address checked, as these are saved too;
      // only an enabled one must have a model and credentials. One entry is pushed per table row,
      // so index i of the second pass finds the same provider.
      checked.push_back(
          settings_check_provider(global, p.key, &form, {.require_model = on, .require_credentials = on}));
    } catch (const http::UserError& e) {
      throw http::UserError(std::string(p.name) + " : " + e.message, 400);
    }
    if (on) enabled.emplace_back(p.key);
  }
  const bool active = form.checked("ia_enabled");
  const std::string posted_default = text::strip_blanks(form.value("default_provider"));
  // Holds even when the AI as a whole is switched off: a default that is not enabled is refused.
  if (!posted_default.empty() && std::find(enabled.begin(), enabled.end(), posted_default) == enabled.end())
    throw http::UserError(kSettingsDefaultNotEnabled, 400);
  if (active && enabled.empty()) throw http::UserError(kSettingsNoProviderEnabled, 400);
  std::optional<std::string> default_provider;
  if (!posted_default.empty())
    default_provider = posted_default;
  else if (!enabled.empty())
    default_provider = enabled.front();

  // Changes go to a copy, so an error from the cipher or the database leaves the caller's object
  // as it was.
  G updated = global;
  for (std::size_t i = 0; i < std::size(PROVIDERS); ++i) {
    const models::IaProviderFields& cols = settings_columns(PROVIDERS[i].key);
    const SettingsCheckedProvider& c = checked[i];
    updated.*cols.enabled = form.checked(settings_field_name(cols.key, "enabled"));
    updated.*cols.model = settings_stored_text(c.config.model);
    updated.*cols.supports_vision = c.config.supports_vision;
    if (cols.base_url) updated.*cols.base_url = settings_stored_text(c.config.base_url);
    if (!cols.api_key) continue;
    // A new key is enciphered from the typed text, a removed one becomes no value, and a kept one
    // is enciphered again at each save.
    if (c.key_change == SettingsKeyChange::replace)
      updated.set_api_key(cipher, cols.key, c.config.api_key);
    else if (c.key_change == SettingsKeyChange::remove)
      updated.*cols.api_key = std::nullopt;
    else if (settings_filled(updated.*cols.api_key))
      updated.*cols.api_key = cipher.reencipher(*(updated.*cols.api_key));
  }
  const sql::Timestamp now = sql::utc_now();
  updated.ia_globally_enabled = active;
  updated.default_provider = default_provider;
  updated.updated_by_id = user_id;
  updated.updated_at = now;
  // This write and the two that follow become final together at the commit below.
  s.update(G::kTable, updated.id, G::fields().update_params(updated));

  // The module switch map is replaced as a whole, the other switches kept.
  cabinet->enable_module("ia", active);
  cabinet->save(s);

  const bool anonymize = form.checked("anonymize_data");
  s.execute(
      "UPDATE parametres_ia SET ia_enabled = :on, ia_provider = :provider, anonymize_data = :anonymize, "
      "updated_by_id = :user_id, updated_at = :now WHERE id = :id",
      {{"on", active},
       {"provider", default_provider},
       {"anonymize", anonymize},
       {"user_id", user_id},
       {"now", now},
       {"id", practice.id}});
  s.commit();

  // The caller's objects take the new values only after the commit, so they do not show a state
  // that was not saved.
  global = std::move(updated);
  practice.ia_enabled = active;
  practice.ia_provider = default_provider;
  practice.anonymize_data = anonymize;
  practice.updated_by_id = user_id;
  practice.updated_at = now;
}

// has_key comes from the stored row even when a refused form is shown again, because a key that
// was typed then has not been saved.
ordered_json settings_view(const G& global, const models::ParametresIA& practice, const forms::Form* form) {
  ordered_json cards = ordered_json::array();
  for (const auto& p : PROVIDERS) {
    const models::IaProviderFields& cols = settings_columns(p.key);
    // A null description is turned into JSON null explicitly, since building a text from a null
    // pointer is undefined behaviour.
    ordered_json card = {{"key", p.key},
                         {"name", p.name},
                         {"key_required", p.key_required},
                         {"url", p.url},
                         {"description", p.description ? ordered_json(p.description) : ordered_json(nullptr)},
                         {"has_key", cols.api_key && settings_filled(global.*cols.api_key)}};
    if (form) {
      card["enabled"] = form->checked(settings_field_name(p.key, "enabled"));
      card["model"] = form->value(settings_field_name(p.key, "model"));
      card["supports_vision"] = form->checked(settings_field_name(p.key, "supports_vision"));
      card["base_url"] = p.url ? form->value(settings_field_name(p.key, "base_url")) : std::string();
    } else {
      card["enabled"] = global.*cols.enabled;
      card["model"] = (global.*cols.model).value_or("");
      card["supports_vision"] = global.*cols.supports_vision;
      std::string url = cols.base_url ? (global.*cols.base_url).value_or("") : std::string();
      // Shows the address that would be used: settings_check_provider fills in the same one.
      if (url.empty() && p.key == "ollama") url = kOllamaLocalUrl;
      card["base_url"] = url;
    }
    cards.push_back(std::move(card));
  }
  // Order of choice: the posted value, then the practice's own provider, then the installation's
  // default. An empty text counts as unset in the last two.
  std::string default_provider;
  if (form)
    default_provider = form->value("default_provider");
  else if (settings_filled(practice.ia_provider))
    default_provider = *practice.ia_provider;
  else if (settings_filled(global.default_provider))
    default_provider = *global.default_provider;
  return {{"providers", std::move(cards)},
          {"ia_enabled", form ? form->checked("ia_enabled") : practice.ia_enabled},
          {"anonymize_data", form ? form->checked("anonymize_data") : practice.anonymize_data},
          {"default_provider", default_provider}};
}

}  // namespace qn::ai
