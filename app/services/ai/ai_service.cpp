/*
 * Generates a patient's assessment report through an AI provider, as Markdown text or as
 * structured OnlyOffice JSON, and stores it in the bilans row. Both generators check the
 * practice's settings, gather the data and the prompt, reserve one use, then release the database
 * connection before the provider is called. Names and image links are filled into the answer
 * afterwards, and a new session saves the result. The Markdown path tries a single provider, while
 * the structured one walks a fallback chain. A use reserved for a generation that fails is handed
 * back.
 */
#include "app/services/ai/ai_service.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/services/ai/report_data.hpp"
#include "app/services/ai/report_text.hpp"
#include "app/app.hpp"
#include "app/base/connections.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/services/office/markdown_to_onlyoffice.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::ai {

namespace {

using ordered_json = nlohmann::ordered_json;

// An absent key gives an empty string or false, and present is set whatever the settings hold.
ProviderConfig ai_config_from(const ordered_json& settings) {
  ProviderConfig c;
  c.api_key = settings.value("api_key", "");
  c.model = settings.value("model", "");
  c.base_url = settings.value("base_url", "");
  c.supports_vision = settings.value("supports_vision", false);
  c.present = true;
  return c;
}

// The practitioner's names stay empty when the practice has no parameters row; otherwise they come
// from what printed_for returns for this practitioner, not directly from the practice's row.
ReportNames ai_names(sql::Session& s, const models::Patient& patient, std::int64_t cabinet_id,
                     std::int64_t practitioner_id) {
  ReportNames n{patient.prenom, patient.nom, {}, {}};
  if (auto p = models::ParametresOrthoptiste::get_parametres(s, cabinet_id)) {
    p = p->printed_for(s, practitioner_id);
    n.practitioner_first = p->prenom.value_or("");
    n.practitioner_last = p->nom.value_or("");
  }
  return n;
}

// The text of a failure as it may be shown: a refusal's own text; anything else stays in the log.
std::string ai_failure_text(const std::exception& e) {
  if (const auto* u = dynamic_cast<const http::HttpError*>(&e)) return u->message;
  QN_LOG_ERROR("Erreur interne génération IA : {}", e.what());
  return "erreur interne";
}

// Order in which fallbacks are considered after the primary. ollama_cloud, cerebras, mistral and
// compatible are registered in create but not listed here, so they are only ever tried as the
// primary.
constexpr const char* kFallbackOrder[] = {"anthropic", "openrouter", "openai", "google", "groq", "ollama"};

// The paths of the test images whose image went into the prompt: the only ones whose {{URL_...}} a
// Markdown report gets.
TestImages ai_sent_images(const TestImages& all, const std::vector<EncodedImage>& images) {
  // has_dem is copied as it stands; an image whose field has no known path is left out.
  TestImages out;
  out.has_dem = all.has_dem;
  for (const auto& image : images)
    if (auto it = all.paths.find(image.field); it != all.paths.end()) out.paths.insert(*it);
  return out;
}

}  // namespace

// Status 429 tells a spent quota apart from the other refusals.
IAUsageLimitExceeded::IAUsageLimitExceeded() : http::UserError(models::kIaUsageLimitExceededMessage, 429) {}

// What a generation knows before any data are gathered. It is passed by reference to reserve_use
// and give_back_use, which change it.
struct AIService::Start {
  models::ParametresIA settings;
  // Maps a provider key to its settings object, the one ai_config_from reads.
  ordered_json enabled;
  // The requested provider or else the practice's own; empty when neither is set.
  std::string key;
  // True from a successful reserve_use until give_back_use has released the use.
  bool reserved = false;
};

// Everything read before the connection is released, so that the provider step needs no database
// access until it saves.
struct AIService::Prepared {
  ReportPrompt prompt;
  // The images encoded for the prompt, whereas test_images holds the paths of all the test files,
  // sent or not.
  std::vector<EncodedImage> images;
  TestImages test_images;
  ordered_json annexes = ordered_json::object();
  ReportNames names;
};

AIService::AIService(std::shared_ptr<const config::Config> app_config, std::shared_ptr<const crypto::SettingsCipher> cipher,
                     Registry providers, ReportRecords records)
    : app_config_(std::move(app_config)),
      cipher_(std::move(cipher)),
      providers_(std::move(providers)),
      records_(std::move(records)) {}

// The registry keys must match those of the enabled providers' settings and of kFallbackOrder: a
// provider enabled under a key absent here is refused by the Markdown path and skipped by the
// structured one.
std::shared_ptr<AIService> AIService::create(const App& app) {
  const auto& c = app.config;
  Registry registry{{"openai", std::make_shared<OpenAIProvider>(c)},
                    {"ollama", std::make_shared<OllamaProvider>(c)},
                    {"ollama_cloud", std::make_shared<OllamaCloudProvider>(c)},
                    {"anthropic", std::make_shared<AnthropicProvider>(c)},
                    {"google", std::make_shared<GoogleProvider>(c)},
                    {"groq", std::make_shared<GroqProvider>(c)},
                    {"openrouter", std::make_shared<OpenRouterProvider>(c)},
                    {"cerebras", std::make_shared<CerebrasProvider>(c)},
                    {"mistral", std::make_shared<MistralProvider>(c)},
                    {"compatible", std::make_shared<CompatibleAIProvider>(c)}};
  return std::make_shared<AIService>(app.config, app.settings_cipher, std::move(registry),
                                     ReportRecords{app.storage, app.file_cipher, app.field_cipher});
}

ordered_json AIService::get_enabled_providers(sql::Session& s) const {
  return models::ParametresGlobauxIA::get_parametres(s).get_enabled_providers(*cipher_);
}

// The registry keeps ownership, so the pointer must not outlive this service; an unknown key gives
// null, which both generators check.
const BaseAIProvider* AIService::provider(std::string_view key) const {
  for (const auto& [k, p] : providers_)
    if (k == key) return p.get();
  return nullptr;
}

// Refuses early, before any gathering or reservation, when the practice has no AI settings or AI
// is unavailable to it.
AIService::Start AIService::common_start(sql::Session& s, const models::Bilan& bilan,
                                         std::optional<std::int64_t> cabinet_id,
                                         const std::optional<std::string>& provider) const {
  const std::int64_t cabinet = cabinet_id.value_or(bilan.cabinet_id);
  auto settings = models::ParametresIA::get_parametres(s, cabinet);
  if (!settings) throw http::UserError("IA désactivée pour ce cabinet");
  const auto global = models::ParametresGlobauxIA::get_parametres(s);
  // Taken once, so that availability and the usage limit are judged at the same instant.
  const auto now = sql::utc_now();
  const auto [available, message] = settings->is_ia_available(global, now);
  if (!available) {
    // Availability has already failed here; this test only picks the more precise exception.
    if (settings->has_reached_usage_limit(now)) throw IAUsageLimitExceeded();
    throw http::UserError(message);
  }
  Start start{*settings, global.get_enabled_providers(*cipher_), {}};
  // An empty requested provider counts as none: "" with a practice set to "mistral" gives
  // "mistral".
  start.key = provider && !provider->empty() ? *provider : settings->ia_provider.value_or("");
  return start;
}

// Needs a live session, so it must run before the generators release the connection.
AIService::Prepared AIService::prepare(sql::Session& s, models::Bilan& bilan, const models::Patient& patient,
                                      const Start& start, const ReportCaller& caller) const {
  GatherContext ctx;
  // The context borrows raw pointers from records_ and is used only within this call.
  ctx.storage = records_.storage.get();
  ctx.upload_folder = app_config_->upload_folder;
  ctx.file_cipher = records_.file_cipher.get();
  ctx.field_cipher = records_.field_cipher.get();
  ctx.file_key = caller.file_key;
  ctx.user_id = caller.user_id;
  ctx.today = utils::local_today();
  auto gathered = prepare_bilan_data_with_anonymization(s, bilan, patient, start.settings.anonymize_data, ctx);
  Prepared out;
  // Reads gathered.images, so it must come before the move into out.images below.
  out.prompt = generate_bilan_prompt(gathered.data, start.settings.get_preprompt(s, bilan.type_bilan(s)), gathered.images);
  const auto& files = gathered.data["test_files"];
  // Entries that are not strings, such as null, have no path and are skipped.
  for (auto it = files.begin(); it != files.end(); ++it)
    if (it->is_string()) out.test_images.paths[it.key()] = it->get<std::string>();
  out.test_images.has_dem = bilan.has_dem_test_data(app_config_->upload_folder);
  // If the key is absent this yields null, whose empty() is true, so no annex section is added
  // later.
  out.annexes = gathered.data["annexes_data"];
  out.images = std::move(gathered.images);
  // The names are kept aside to fill the placeholders of the provider's answer.
  out.names = ai_names(s, patient, start.settings.cabinet_id, bilan.orthophoniste_id);
  return out;
}

// common_start checked the limit before the gathering; another request may have taken the last use
// since, and that shows here as a failed reservation.
void AIService::reserve_use(sql::Session& s, Start& start) const {
  // The DEM picture path the gathering may have written is committed with the reservation.
  if (!start.settings.reserve_usage(s)) throw IAUsageLimitExceeded();
  start.reserved = true;
}

// Does nothing unless a use is held, and clears the flag once it is released, so a second call
// cannot hand back the same use twice.
void AIService::give_back_use(services::Connections& db, Start& start) const {
  if (!start.reserved) return;
  try {
    sql::Session& s = db.session();
    // A failed save may have left a transaction open; its changes must not be committed along with
    // the release.
    s.rollback();
    start.settings.release_usage(s);
    start.reserved = false;
  } catch (const std::exception& e) {
    // Logged and not rethrown, so the caller can still report the failure that led here.
    QN_LOG_ERROR("Utilisation IA réservée non rendue pour le cabinet {}: {}", start.settings.cabinet_id, e.what());
  }
}

// Gives one or two entries, since only the practice's own provider can join the primary. With
// primary "openai", practice provider "anthropic" and both enabled, the chain is openai,
// anthropic; when the primary is already the practice's provider, it stands alone.
std::vector<std::string> AIService::fallback_chain(const std::string& primary, const ordered_json& enabled,
                                                   const std::optional<std::string>& practice_provider) {
  std::vector<std::string> chain{primary};
  // Patient data go only to a processor the practice chose: its own provider, not every enabled one.
  for (const char* k : kFallbackOrder)
    if (enabled.contains(k) && practice_provider && *practice_provider == k &&
        std::find(chain.begin(), chain.end(), k) == chain.end())
      chain.emplace_back(k);
  return chain;
}

std::string AIService::call_provider(const std::string& key, const ordered_json& settings, const BaseAIProvider& adapter,
                                     const std::string& prompt, const std::vector<ImageItem>& images) const {
  // A named local, so that the scope lasts until the adapter has answered.
  ProviderConfigScope scope(key, ai_config_from(settings));
  // Images go out only if both flags are true; an absent flag counts as false and the prompt is
  // sent as text alone.
  if (settings.value("enabled", false) && settings.value("supports_vision", false) && !images.empty()) {
    QN_LOG_INFO("Provider {} supporte la vision : {} images envoyées", key, images.size());
    return adapter.generate_text_with_images(prompt, images);
  }
  if (!images.empty()) QN_LOG_INFO("Provider {} ne supporte pas la vision : images non envoyées", key);
  return adapter.generate_text(prompt);
}

// Every check of the provider comes before prepare and reserve_use, so a refused request costs no
// gathering and no use.
std::string AIService::generate_bilan_report(services::Connections& db, models::Bilan& bilan,
                                             const models::Patient& patient, std::optional<std::int64_t> cabinet_id,
                                             std::optional<std::string> provider, const ReportCaller& caller) const {
  sql::Session& s = db.session();
  auto start = common_start(s, bilan, cabinet_id, provider);
  const std::string key = start.key;
  // Tested before the lookup below, because operator[] on a missing key would insert a null entry.
  if (!start.enabled.contains(key)) throw http::UserError("Provider " + key + " non disponible ou non configuré");
  const ordered_json settings = start.enabled[key];
  if (settings.empty()) throw http::UserError("Provider " + key + " non configuré");
  const BaseAIProvider* adapter = this->provider(key);
  if (!adapter) throw http::UserError("Provider " + key + " non trouvé");

  const Prepared prepared = prepare(s, bilan, patient, start, caller);
  reserve_use(s, start);
  // The provider may take long to answer, so no connection is held meanwhile; s must not be used
  // after this point.
  db.release();
  try {
    std::string text = call_provider(key, settings, *adapter, prepared.prompt.text, prepared.prompt.images);
    // Runs before the links are filled, so that any link placeholder it adds can still be
    // resolved.
    text = insert_missing_test_images(text, prepared.test_images);
    text = fill_name_placeholders(std::move(text), prepared.names);
    text = fill_image_links(std::move(text), ai_sent_images(prepared.test_images, prepared.images));
    const auto now = sql::utc_now();
    // A new session, as the first one was released before the call.
    sql::Session& w = db.session();
    w.update("bilans", bilan.id, {{"rapport_ia_genere", text}, {"ia_provider_utilise", key}, {"date_generation_ia", now}});
    w.commit();  // the use was counted when reserved
    // The object in memory changes only after the commit, so a failed save leaves it as it was.
    bilan.rapport_ia_genere = text;
    bilan.ia_provider_utilise = key;
    bilan.date_generation_ia = now;
    return text;
  } catch (const std::exception& e) {
    // Covers a failed save as well as a failed call: in both cases no report was stored.
    give_back_use(db, start);
    const std::string error = ai_failure_text(e);
    QN_LOG_ERROR("Erreur génération IA avec {}: {}", key, error);
    // The service's own words stay in the log: the assessment's page shows a French text.
    if (const auto* refused = dynamic_cast<const ProviderRefusal*>(&e))
      throw http::UserError("Erreur lors de la génération du rapport: le service d'IA a refusé la demande (code " +
                                std::to_string(refused->remote_status) + ").",
                            400, "Erreur lors de la génération du rapport: " + error);
    // For a failure other than a ProviderRefusal, ai_failure_text has already reduced the text to
    // a refusal's own message or "erreur interne".
    throw http::UserError("Erreur lors de la génération du rapport: " + error);
  }
}

// Same course as generate_bilan_report, but a failure after the reservation moves on to the next
// provider, and the error is raised only when the chain is exhausted.
ordered_json AIService::generate_bilan_report_onlyoffice(services::Connections& db, models::Bilan& bilan,
                                                         const models::Patient& patient,
                                                         std::optional<std::int64_t> cabinet_id,
                                                         std::optional<std::string> provider,
                                                         const ReportCaller& caller) const {
  sql::Session& s = db.session();
  auto start = common_start(s, bilan, cabinet_id, provider);
  if (!start.enabled.contains(start.key))
    throw http::UserError("Provider " + start.key + " non disponible ou non configuré");
  const std::vector<std::string> chain = fallback_chain(start.key, start.enabled, start.settings.ia_provider);
  std::string joined;
  for (const auto& k : chain) joined += (joined.empty() ? "" : " -> ") + k;
  QN_LOG_INFO("Provider fallback chain: {}", joined);

  const Prepared prepared = prepare(s, bilan, patient, start, caller);
  // One reservation covers the whole chain: a failure followed by a success counts as a single
  // use.
  reserve_use(s, start);
  db.release();
  // Stays empty if every entry is skipped without a call.
  std::string last_error;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::string& key = chain[i];
    QN_LOG_INFO("Attempt {}/{}: Using provider '{}'", i + 1, chain.size(), key);
    const ordered_json settings = start.enabled[key];
    if (settings.empty()) {
      QN_LOG_WARNING("Provider {} not configured, skipping", key);
      continue;
    }
    const BaseAIProvider* adapter = this->provider(key);
    if (!adapter) {
      QN_LOG_WARNING("Provider {} not found in providers dict, skipping", key);
      continue;
    }
    try {
      const std::string markdown = call_provider(key, settings, *adapter, prepared.prompt.text, prepared.prompt.images);
      ordered_json report;
      try {
        // A conversion failure is rethrown with its step named, and the outer catch then tries the
        // next provider.
        report = services::convert_markdown_to_onlyoffice_json(markdown);
      } catch (const std::exception& e) {
        QN_LOG_ERROR("Erreur lors de la conversion Markdown → JSON: {}", e.what());
        throw http::UserError(std::string("Erreur lors de la conversion Markdown vers OnlyOffice: ") + e.what());
      }
      QN_LOG_INFO("Rapport converti : {} sections", report["sections"].size());
      fill_structured_placeholders(report, prepared.names, prepared.test_images);
      add_missing_image_sections(report, prepared.test_images);
      if (!prepared.annexes.empty()) {
        QN_LOG_INFO("Ajout de {} annexe(s) au document OnlyOffice", prepared.annexes.size());
        // Annexes are added last, after the missing image sections.
        services::add_annexes_section(report, prepared.annexes);
      }
      // Serialised once all additions are made, so the stored text matches the report returned.
      const std::string stored = services::structured_report_text(report);
      const auto now = sql::utc_now();
      sql::Session& w = db.session();
      w.update("bilans", bilan.id,
               {{"rapport_ia_onlyoffice_json", stored}, {"ia_provider_utilise", key}, {"date_generation_ia", now}});
      w.commit();  // the use was counted when reserved
      bilan.rapport_ia_onlyoffice_json = stored;
      bilan.ia_provider_utilise = key;
      bilan.date_generation_ia = now;
      QN_LOG_INFO("Success with provider '{}' on attempt {}", key, i + 1);
      // Returning here keeps the reserved use, which now stands for a stored report.
      return report;
    } catch (const std::exception& e) {
      // Each failure replaces the one before, so the final message carries only the latest.
      last_error = ai_failure_text(e);
      QN_LOG_WARNING("Provider '{}' failed on attempt {}: {}", key, i + 1, last_error);
    }
  }
  // Reached only when no provider gave a stored report.
  give_back_use(db, start);
  const std::string text = "All " + std::to_string(chain.size()) + " provider(s) failed. Last error: " + last_error;
  QN_LOG_ERROR("{}", text);
  throw http::UserError(text);
}

}  // namespace qn::ai
