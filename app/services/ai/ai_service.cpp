#include "app/services/ai/ai_service.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "app/services/ai/report_text.hpp"
#include "app/app.hpp"
#include "app/base/connections.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/office/markdown_to_onlyoffice.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/template/text.hpp"

namespace qn::ai {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string rule_line() {
  std::string out;
  for (int i = 0; i < 71; ++i) out += "═";
  return out;
}

constexpr const char* kImageFields[] = {"resultat_dem_test", "resultat_pvse", "resultat_tvps", "resultat_mvpt4",
                                        "resultat_dtvp"};
constexpr const char* kImageLabels[] = {"Résultat DEM Test", "Résultat PVSE", "Résultat TVPS", "Résultat MVPT-4",
                                        "Résultat DTVP"};

// Columns of the assessment that are not clinical data: identity, state, reports, layout, DEM raw data.
bool ai_clinical_column(const std::string& key) {
  static const std::set<std::string> skipped{
      "id", "cabinet_id", "patient_id", "orthophoniste_id", "date_creation", "date_modification", "statut",
      "is_visible", "hidden_by_archive", "assessment_type_id", "type_bilan_legacy", "type_bilan", "date_bilan",
      "prescripteur", "ordonnance_ref", "ordonnance_date", "lieu", "duree_minutes", "images_tests",
      "dem_results_json", "dem_charts_json", "dem_chart_type", "ia_provider_utilise", "date_generation_ia",
      "sections_order", "hidden_sections"};
  if (skipped.count(key) || key.starts_with("rapport_")) return false;
  for (const char* f : kImageFields)
    if (key == f) return false;
  return true;
}

std::string ai_value_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "Oui" : "Non";
  return v.dump();
}

std::string ai_date(const std::optional<sql::Timestamp>& t) {
  if (!t) return {};
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(*t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

// A stored image that is a plain JPEG, PNG or GIF under the upload folder, in Base64; nothing for a
// missing, enciphered or non-image file, or a path that would leave the folder.
std::optional<std::string> ai_encode_image(const std::filesystem::path& upload_folder, const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  std::string rel = stored;
  if (auto at = rel.rfind("/uploads/"); at != std::string::npos) rel = rel.substr(at + 9);
  const std::filesystem::path relative(rel);
  if (relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  std::string ext = tmpl::utf8_lower(relative.extension().string());
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif") return std::nullopt;
  std::ifstream in(upload_folder / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool image = bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("\x89PNG") || bytes.starts_with("GIF8");
  if (!image) return std::nullopt;
  return crypto::base64_encode(crypto::Bytes(bytes.begin(), bytes.end()));
}

struct GatheredReport {
  std::string prompt;
  std::vector<ImageItem> images;
  TestImages test_images;
  ordered_json annexes = ordered_json::object();
};

GatheredReport ai_gather(sql::Session& s, const models::Bilan& bilan, const models::Patient& patient,
                         const std::string& preprompt, const std::filesystem::path& upload_folder) {
  GatheredReport out;
  const std::string type = bilan.type_bilan(s);
  const auto cabinet = models::Cabinet::find(s, bilan.cabinet_id);
  std::string specialty = "Non précisée", title = "Praticien", description;
  if (cabinet) {
    specialty = cabinet->get_specialty_name();
    if (cabinet->specialty) {
      if (!cabinet->specialty->professional_title.empty()) title = cabinet->specialty->professional_title;
      description = cabinet->specialty->description.value_or("");
    }
  }

  // Clinical fields: every filled clinical column of the record; the test images apart.
  std::string fields;
  const ordered_json dict = bilan.to_dict();
  for (auto it = dict.begin(); it != dict.end(); ++it) {
    if (!ai_clinical_column(it.key())) continue;
    const auto& v = it.value();
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>())) continue;
    if (v.is_structured()) continue;
    fields += "- " + it.key() + ": " + ai_value_text(v) + "\n";
  }
  for (std::size_t i = 0; i < std::size(kImageFields); ++i) {
    const auto v = dict.find(kImageFields[i]);
    if (v == dict.end() || !v->is_string() || v->get<std::string>().empty()) continue;
    const std::string path = v->get<std::string>();
    out.test_images.paths[kImageFields[i]] = path;
    std::string shown = path;
    if (auto encoded = ai_encode_image(upload_folder, path)) {
      out.images.push_back({"image/jpeg", std::move(*encoded)});
      shown = std::string("[IMAGE UPLOADÉE: ") + kImageFields[i] + "]";
    }
    out.annexes[kImageFields[i]] = {{"path", path}, {"label", kImageLabels[i]}, {"tab", "Tests"}};
    fields += std::string("- ") + kImageLabels[i] + ": " + shown + "\n";
  }
  out.test_images.has_dem = bilan.has_dem_test_data(upload_folder);

  std::string clinical = "\n" + rule_line() + "\nCONTEXTE PROFESSIONNEL\n" + rule_line() + "\n";
  clinical += "- Spécialité du cabinet: " + specialty + "\n- Titre professionnel: " + title + "\n";
  if (!description.empty()) clinical += "- Description: " + description + "\n";
  clinical += "\n\nIMPORTANT: Ce rapport est rédigé par un(e) " + tmpl::utf8_lower(title) +
              " en exercice dans un cabinet de " + tmpl::utf8_lower(specialty) +
              ".\nAdaptez le vocabulaire et les références professionnelles à cette spécialité.\n\n";
  auto or_text = [](const std::optional<std::string>& v, const char* fallback) {
    return v && !v->empty() ? *v : std::string(fallback);
  };
  const std::string date_bilan = ai_date(bilan.date_bilan);
  clinical += "MÉTADONNÉES DU BILAN:\n- Type de bilan: " + type + "\n- Date du bilan: " +
              (date_bilan.empty() ? "Non précisée" : date_bilan) + "\n- Prescripteur: " +
              or_text(bilan.prescripteur, "Non précisé") + "\n- Référence ordonnance: " +
              or_text(bilan.ordonnance_ref, "Non précisée") + "\n- Date ordonnance: " +
              (bilan.ordonnance_date ? ai_date(bilan.ordonnance_date) : "Non précisée") + "\n- Lieu: " +
              or_text(bilan.lieu, "Non précisé") + "\n- Durée: " +
              (bilan.duree_minutes ? std::to_string(*bilan.duree_minutes) : "Non précisée") + " minutes\n\n";
  clinical += "INFORMATIONS PATIENT:\n- Prénom du patient: {{PRENOM}}\n- Nom du patient: {{NOM}}\n- Âge: " +
              std::to_string(patient.get_age(sql::utc_now())) + " ans\n- Sexe: " +
              (patient.sexe.empty() ? "Non précisé" : patient.sexe) + "\n";
  const std::pair<const char*, const std::optional<std::string>*> complement[] = {
      {"Motif de consultation", &patient.motif_consultation},   {"Antécédents médicaux", &patient.antecedents_medicaux},
      {"Antécédents familiaux", &patient.antecedents_familiaux}, {"Traitements en cours", &patient.traitements_en_cours},
      {"Allergies", &patient.allergies},                         {"Médecin traitant", &patient.medecin_traitant},
      {"Médecin prescripteur", &patient.medecin_prescripteur}};
  for (const auto& [label, value] : complement)
    if (*value && !(*value)->empty()) clinical += std::string("- ") + label + ": " + **value + "\n";
  clinical += "- IMPORTANT: Vous devez utiliser ces variables EXACTEMENT telles quelles dans votre rapport "
              "({{PRENOM}}, {{NOM}}, ou {{NOM_PATIENT}} pour le nom complet) : elles seront remplacées "
              "automatiquement. N'inventez jamais de nom.\n\n";
  clinical += "SIGNATURE DU PRATICIEN:\n- Signez uniquement avec {{PRATICIEN}} ou {{ORTHOPTISTE}}\n"
              "- Ne signez jamais avec les variables du patient\n- Exemple : \"Cordialement, {{PRATICIEN}} – " +
              title + "\"\n\n";
  clinical += "RÉSULTATS CLINIQUES DÉTAILLÉS (Toutes les mesures):\n";
  if (!fields.empty()) clinical += "\n--- SECTION BILAN ---\n" + fields;
  clinical += "\n\n\n";

  std::map<std::string, std::string> test_files(out.test_images.paths.begin(), out.test_images.paths.end());
  std::string prompt = preprompt + "\n\n RAPPEL IMPORTANT :\n- Utilisez TOUS les champs remplis des données cliniques.\n"
                       "- Chaque test, observation et élément d'historique doit apparaître dans le rapport.\n"
                       "- N'omettez aucune mesure.\n\nDONNÉES CLINIQUES À ANALYSER:\n" +
                       clinical + "\n\n" + instructions_by_type(type) + "\n" + format_annexes_instructions(test_files) +
                       "\n\nRédigez maintenant ce rapport de bilan en suivant ces directives pour un document "
                       "professionnel adapté au type de bilan.";
  const auto first = prompt.find_first_not_of(" \t\r\n");
  const auto last = prompt.find_last_not_of(" \t\r\n");
  out.prompt = first == std::string::npos ? std::string() : prompt.substr(first, last - first + 1);
  return out;
}

ProviderConfig ai_config_from(const ordered_json& settings) {
  ProviderConfig c;
  c.api_key = settings.value("api_key", "");
  c.model = settings.value("model", "");
  c.base_url = settings.value("base_url", "");
  c.supports_vision = settings.value("supports_vision", false);
  c.present = true;
  return c;
}

ReportNames ai_names(sql::Session& s, const models::Patient& patient, std::int64_t cabinet_id) {
  ReportNames n{patient.prenom, patient.nom, {}, {}};
  if (auto p = models::ParametresOrthoptiste::get_parametres(s, cabinet_id)) {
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

constexpr const char* kFallbackOrder[] = {"anthropic", "openrouter", "openai", "google", "groq", "ollama"};

}  // namespace

IAUsageLimitExceeded::IAUsageLimitExceeded() : http::UserError(models::kIaUsageLimitExceededMessage, 429) {}

struct AIService::Start {
  models::ParametresIA settings;
  ordered_json enabled;
  std::string key;
};

AIService::AIService(std::shared_ptr<const config::Config> app_config, std::shared_ptr<const crypto::SettingsCipher> cipher,
                     Registry providers)
    : app_config_(std::move(app_config)), cipher_(std::move(cipher)), providers_(std::move(providers)) {}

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
  return std::make_shared<AIService>(app.config, app.settings_cipher, std::move(registry));
}

ordered_json AIService::get_enabled_providers(sql::Session& s) const {
  return models::ParametresGlobauxIA::get_parametres(s).get_enabled_providers(*cipher_);
}

const BaseAIProvider* AIService::provider(std::string_view key) const {
  for (const auto& [k, p] : providers_)
    if (k == key) return p.get();
  return nullptr;
}

AIService::Start AIService::common_start(sql::Session& s, const models::Bilan& bilan,
                                         std::optional<std::int64_t> cabinet_id,
                                         const std::optional<std::string>& provider) const {
  const std::int64_t cabinet = cabinet_id.value_or(bilan.cabinet_id);
  auto settings = models::ParametresIA::get_parametres(s, cabinet);
  if (!settings) throw http::UserError("IA désactivée pour ce cabinet");
  const auto global = models::ParametresGlobauxIA::get_parametres(s);
  const auto now = sql::utc_now();
  const auto [available, message] = settings->is_ia_available(global, now);
  if (!available) {
    if (settings->has_reached_usage_limit(now)) throw IAUsageLimitExceeded();
    throw http::UserError(message);
  }
  Start start{*settings, global.get_enabled_providers(*cipher_), {}};
  start.key = provider && !provider->empty() ? *provider : settings->ia_provider.value_or("");
  return start;
}

std::string AIService::call_provider(const std::string& key, const ordered_json& settings, const BaseAIProvider& adapter,
                                     const std::string& prompt, const std::vector<ImageItem>& images) const {
  ProviderConfigScope scope(key, ai_config_from(settings));
  if (settings.value("supports_vision", false) && !images.empty()) {
    QN_LOG_INFO("Provider {} supporte la vision : {} images envoyées", key, images.size());
    return adapter.generate_text_with_images(prompt, images);
  }
  if (!images.empty()) QN_LOG_INFO("Provider {} ne supporte pas la vision : images non envoyées", key);
  return adapter.generate_text(prompt);
}

std::string AIService::generate_bilan_report(services::Connections& db, models::Bilan& bilan,
                                             const models::Patient& patient, std::optional<std::int64_t> cabinet_id,
                                             std::optional<std::string> provider) const {
  sql::Session& s = db.session();
  auto start = common_start(s, bilan, cabinet_id, provider);
  const std::string& key = start.key;
  if (!start.enabled.contains(key)) throw http::UserError("Provider " + key + " non disponible ou non configuré");
  const ordered_json& settings = start.enabled[key];
  if (settings.empty()) throw http::UserError("Provider " + key + " non configuré");
  const BaseAIProvider* adapter = this->provider(key);
  if (!adapter) throw http::UserError("Provider " + key + " non trouvé");

  const auto gathered = ai_gather(s, bilan, patient, start.settings.get_preprompt(s, bilan.type_bilan(s)),
                                  app_config_->upload_folder);
  const ReportNames names = ai_names(s, patient, start.settings.cabinet_id);
  db.release();
  try {
    std::string text = call_provider(key, settings, *adapter, gathered.prompt, gathered.images);
    text = insert_missing_test_images(text, gathered.test_images);
    text = fill_name_placeholders(std::move(text), names);
    text = fill_image_links(std::move(text), gathered.test_images);
    const auto now = sql::utc_now();
    sql::Session& w = db.session();
    w.update("bilans", bilan.id, {{"rapport_ia_genere", text}, {"ia_provider_utilise", key}, {"date_generation_ia", now}});
    start.settings.increment_usage(w);  // commits the report with the count
    bilan.rapport_ia_genere = text;
    bilan.ia_provider_utilise = key;
    bilan.date_generation_ia = now;
    return text;
  } catch (const std::exception& e) {
    const std::string error = ai_failure_text(e);
    QN_LOG_ERROR("Erreur génération IA avec {}: {}", key, error);
    throw http::UserError("Erreur lors de la génération du rapport: " + error);
  }
}

ordered_json AIService::generate_bilan_report_onlyoffice(services::Connections& db, models::Bilan& bilan,
                                                         const models::Patient& patient,
                                                         std::optional<std::int64_t> cabinet_id,
                                                         std::optional<std::string> provider) const {
  sql::Session& s = db.session();
  auto start = common_start(s, bilan, cabinet_id, provider);
  if (!start.enabled.contains(start.key))
    throw http::UserError("Provider " + start.key + " non disponible ou non configuré");
  std::vector<std::string> chain{start.key};
  for (const char* k : kFallbackOrder)
    if (start.enabled.contains(k) && std::find(chain.begin(), chain.end(), k) == chain.end()) chain.emplace_back(k);
  std::string joined;
  for (const auto& k : chain) joined += (joined.empty() ? "" : " -> ") + k;
  QN_LOG_INFO("Provider fallback chain: {}", joined);

  const auto gathered = ai_gather(s, bilan, patient, start.settings.get_preprompt(s, bilan.type_bilan(s)),
                                  app_config_->upload_folder);
  const ReportNames names = ai_names(s, patient, start.settings.cabinet_id);
  db.release();
  std::string last_error;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::string& key = chain[i];
    QN_LOG_INFO("Attempt {}/{}: Using provider '{}'", i + 1, chain.size(), key);
    const ordered_json& settings = start.enabled[key];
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
      const std::string markdown = call_provider(key, settings, *adapter, gathered.prompt, gathered.images);
      ordered_json report;
      try {
        report = services::convert_markdown_to_onlyoffice_json(markdown);
      } catch (const std::exception& e) {
        QN_LOG_ERROR("Erreur lors de la conversion Markdown → JSON: {}", e.what());
        throw http::UserError(std::string("Erreur lors de la conversion Markdown vers OnlyOffice: ") + e.what());
      }
      QN_LOG_INFO("Rapport converti : {} sections", report["sections"].size());
      fill_structured_placeholders(report, names, gathered.test_images);
      add_missing_image_sections(report, gathered.test_images);
      if (!gathered.annexes.empty()) {
        QN_LOG_INFO("Ajout de {} annexe(s) au document OnlyOffice", gathered.annexes.size());
        services::add_annexes_section(report, gathered.annexes);
      }
      const std::string stored = services::structured_report_text(report);
      const auto now = sql::utc_now();
      sql::Session& w = db.session();
      w.update("bilans", bilan.id,
               {{"rapport_ia_onlyoffice_json", stored}, {"ia_provider_utilise", key}, {"date_generation_ia", now}});
      start.settings.increment_usage(w);
      bilan.rapport_ia_onlyoffice_json = stored;
      bilan.ia_provider_utilise = key;
      bilan.date_generation_ia = now;
      QN_LOG_INFO("Success with provider '{}' on attempt {}", key, i + 1);
      return report;
    } catch (const std::exception& e) {
      last_error = ai_failure_text(e);
      QN_LOG_WARNING("Provider '{}' failed on attempt {}: {}", key, i + 1, last_error);
    }
  }
  const std::string text = "All " + std::to_string(chain.size()) + " provider(s) failed. Last error: " + last_error;
  QN_LOG_ERROR("{}", text);
  throw http::UserError(text);
}

}  // namespace qn::ai
