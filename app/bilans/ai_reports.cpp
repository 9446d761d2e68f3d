// The AI report endpoints of the `bilans` group: the report written as Markdown, as the rich-text
// editor's delta and HTML, or as a DOCX on the practice's report template; the editor's form saved and
// read back; a passage reformulated; the providers offered; the report's print page and the rich-text
// editor's page.
#include "app/bilans/ai_reports.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/services/ai/ai_service.hpp"
#include "app/services/ai/providers.hpp"
#include "app/bilans/group.hpp"
#include "app/models/bilan.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/bilans/markdown_delta.hpp"
#include "app/bilans/report_html.hpp"
#include "app/bilans/report_writer.hpp"
#include "app/services/office/onlyoffice_builder_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/format.hpp"
#include "app/utils/letterhead.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/html_sanitizer.hpp"

namespace qn::bilans {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Bilan;

constexpr const char* kNoProvider = "Provider IA non spécifié";
constexpr const char* kNotJson = "Content-Type doit être application/json";
constexpr const char* kNoData = "Données JSON requises";
constexpr const char* kDefaultInstruction = "Reformulez ce texte de manière plus claire et professionnelle";

// --- the editor's HTML -----------------------------------------------------------------------------

std::string ai_lower_ascii(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme of an address as a browser reads it (blanks and control characters inside it ignored), or
// nothing for an address without one (a path, a query, a fragment).
std::optional<std::string> ai_url_scheme(std::string_view value) {
  std::string compact;
  for (char c : value)
    if (static_cast<unsigned char>(c) > 0x20) compact += c;
  const auto colon = compact.find(':');
  const auto stop = compact.find_first_of("/?#");
  if (colon == std::string::npos || (stop != std::string::npos && stop < colon)) return std::nullopt;
  return ai_lower_ascii(std::string_view(compact).substr(0, colon));
}

bool ai_link_allowed(std::string_view href) {
  const auto scheme = ai_url_scheme(href);
  return !scheme || *scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "tel";
}

// Pictures pasted into the editor come as inline data of an image type; an SVG picture may carry script.
// The editor embeds its pictures in the text: an address elsewhere would be fetched by every reader's
// browser and by the print engine.
bool ai_picture_allowed(std::string_view src) {
  const auto scheme = ai_url_scheme(src);
  if (!scheme || *scheme != "data") return false;
  const std::string head = ai_lower_ascii(src.substr(0, 40));
  for (const char* type : {"data:image/png;", "data:image/jpeg;", "data:image/gif;", "data:image/webp;"})
    if (head.starts_with(type)) return true;
  return false;
}

// The cleaned style without positioning: a report never lays itself over the page that shows it.
std::optional<std::string> ai_editor_style(std::string_view value) {
  // The cleaned form is "property: value;" declarations separated by one blank, properties lower-cased.
  const auto cleaned = utils::clean_style(value);
  if (!cleaned) return std::nullopt;
  std::string out;
  std::string_view rest = *cleaned;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view declaration = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!declaration.empty() && declaration.front() == ' ') declaration.remove_prefix(1);
    if (declaration.empty() || declaration.starts_with("position:")) continue;
    if (!out.empty()) out += ' ';
    out += declaration;
    out += ';';
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The editor's own classes only ("ql-align-center", "ql-indent-2", "ql-size-large"...).
std::optional<std::string> ai_editor_classes(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n')) ++i;
    std::size_t end = i;
    while (end < value.size() && value[end] != ' ' && value[end] != '\t' && value[end] != '\n') ++end;
    const std::string_view token = value.substr(i, end - i);
    bool plain = token.size() > 3 && token.starts_with("ql-");
    for (char c : token)
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (plain) {
      if (!out.empty()) out += ' ';
      out += token;
    }
    i = end;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

const text::HtmlPolicy& editor_policy() {
  static const text::HtmlPolicy policy = [] {
    text::HtmlPolicy p;
    p.elements = {"p",  "br", "span", "div", "strong", "b",  "em", "i",  "u",          "s",   "strike", "sub", "sup",
                  "h1", "h2", "h3",   "h4",  "h5",     "h6", "ol", "ul", "li",         "pre", "code",   "a",   "img",
                  "hr", "blockquote", "table", "thead", "tbody", "tr", "td", "th"};
    p.dropped_with_content = {"script", "style",  "iframe", "object",  "embed",    "template", "noscript",
                              "textarea", "select", "title", "frame",  "frameset", "applet",   "svg",
                              "math",   "head",   "meta",   "link",    "base",     "form",     "button",
                              "input",  "xmp",    "noembed", "noframes", "plaintext", "video", "audio"};
    p.attributes["*"] = {"class", "style"};
    p.attributes["a"] = {"href", "target", "rel"};
    p.attributes["img"] = {"src", "alt", "width", "height"};
    p.attributes["li"] = {"data-list"};
    for (const char* cell : {"td", "th"}) p.attributes[cell] = {"colspan", "rowspan"};
    p.filter = [](std::string_view, std::string_view attribute, std::string_view value) -> std::optional<std::string> {
      if (attribute == "class") return ai_editor_classes(value);
      if (attribute == "style") return ai_editor_style(value);
      if (attribute == "href") return ai_link_allowed(value) ? std::optional<std::string>(value) : std::nullopt;
      if (attribute == "src") return ai_picture_allowed(value) ? std::optional<std::string>(value) : std::nullopt;
      if (attribute == "target") return value == "_blank" ? std::optional<std::string>(value) : std::nullopt;
      if (attribute == "rel") return std::string("noopener noreferrer");
      if (attribute == "data-list")
        return value == "bullet" || value == "ordered" || value == "checked" || value == "unchecked"
                   ? std::optional<std::string>(value)
                   : std::nullopt;
      return std::string(value);
    };
    return p;
  }();
  return policy;
}

// --- answers and reading the request --------------------------------------------------------------

std::string iso_or_empty(const std::optional<sql::Timestamp>& t) { return t ? sql::format_iso(*t) : std::string(); }
Json iso_or_null(const std::optional<sql::Timestamp>& t) { return t ? Json(sql::format_iso(*t)) : Json(nullptr); }

// The body of a route that takes JSON only: refused when the request is not JSON, or holds no object
// (a malformed body included). Read in its own order, so a posted object is stored as it was written.
Json json_object_body(BilanPage& page) {
  if (!page.req.is_json()) throw http::UserError(kNotJson, 400);
  Json body;
  const auto outcome = http::parse_json_text(page.req.body, body);
  http::refuse_unsafe_json(outcome);
  if (outcome != http::JsonText::ok || !body.is_object() || body.empty()) throw http::UserError(kNoData, 400);
  return body;
}

std::string text_member(const Json& body, const char* name) {
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `ia_provider_choice` from the JSON body of a JSON request, else from the posted form.
std::string chosen_provider(BilanPage& page) {
  if (page.req.is_json()) {
    const nlohmann::json* body = page.req.json_if_any();
    if (body && body->is_object()) {
      const auto it = body->find("ia_provider_choice");
      if (it != body->end() && it->is_string()) return it->get<std::string>();
    }
    return {};
  }
  return page.req.form().get("ia_provider_choice");
}

models::Patient patient_of(BilanPage& page, const Bilan& bilan) {
  auto patient = models::Patient::find(page.db(), bilan.patient_id);
  if (!patient) throw std::runtime_error("patient introuvable pour le bilan " + std::to_string(bilan.id));
  return std::move(*patient);
}

// How each generation route words the AI service's refusals, as its script has always read them: the
// Markdown route answers a refusal with its own status, the editor's as a failure (500) naming the
// service; the editor and
// DOCX routes mark the quota with `limit_reached`; the DOCX route classifies every failure in
// `error_type`. The page kit rolls back and writes the answer.
enum class AiRoute { markdown, editor, structured, reformulation };

template <class Call>
auto ai_worded(AiRoute route, std::int64_t bilan_id, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (ai::IAUsageLimitExceeded& e) {
    QN_LOG_WARNING("Limite IA atteinte pour bilan {}: {}", bilan_id, e.message);
    if (route == AiRoute::editor) e.with({{"limit_reached", true}});
    if (route == AiRoute::structured) e.with({{"error_type", "usage_limit"}, {"limit_reached", true}});
    throw;
  } catch (const http::UserError& e) {
    QN_LOG_ERROR("Erreur du service IA pour bilan {}: {}", bilan_id, e.what());
    switch (route) {
      case AiRoute::markdown: throw http::UserError(e.message, e.status, e.what());
      case AiRoute::editor: throw http::UserError("Erreur du service IA: " + e.message, 500, e.what());
      case AiRoute::reformulation: throw http::UserError("Erreur lors de la reformulation: " + e.message, 500, e.what());
      case AiRoute::structured: throw http::UserError(e.message, 400, e.what()).with({{"error_type", "configuration"}});
    }
    throw;
  } catch (const std::exception& e) {
    // Only the DOCX route words an unexpected failure itself; the others answer the route's failure text.
    if (route != AiRoute::structured) throw;
    QN_LOG_ERROR("Erreur génération IA OnlyOffice pour bilan {}: {}", bilan_id, e.what());
    throw http::UserError("Erreur lors de la génération: erreur interne", 500, e.what())
        .with({{"error_type", "generation"}});
  }
}

// --- generation -----------------------------------------------------------------------------------
// The AI service gives the request's connection back to the pool for the provider's call (up to its
// time limit) and writes the report in a fresh unit of work: whatever follows reads through page.db().

// The report as Markdown, from the practice's configured provider.
Response generer_rapport_ia(BilanPage& page) {
  auto& bilan = page.record<Bilan>();
  const auto patient = patient_of(page, bilan);
  const std::string report = ai_worded(AiRoute::markdown, bilan.id, [&] {
    return page.deps.ai->generate_bilan_report(page.connections(), bilan, patient, page.cabinet_id(), std::nullopt,
                                               report_caller(page));
  });
  return Response::json(Json{{"success", true},
                             {"rapport", report},
                             {"provider", bilan.ia_provider_utilise.value_or("")},
                             {"date", iso_or_empty(bilan.date_generation_ia)}});
}

// The editor's delta (as text and parsed) of a generated report. The Markdown is committed by then: a
// failure here is worded apart.
std::pair<std::string, Json> generated_delta(std::int64_t bilan_id, std::int64_t cabinet_id, const std::string& report) {
  try {
    std::string text = bilans::markdown_to_quill_delta_text(
        report, [cabinet_id](std::string_view url) { return practice_file_url(url, cabinet_id); });
    Json delta;
    if (http::parse_json_text(text, delta) != http::JsonText::ok) throw std::runtime_error("delta de l'éditeur illisible");
    return {std::move(text), std::move(delta)};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur conversion delta pour bilan {}: {}", bilan_id, e.what());
    throw http::UserError("Erreur lors de la génération du contenu formaté", 500, e.what());
  }
}

// The report as the editor's delta and HTML, from the chosen provider alone.
Response generer_rapport_ia_pour_quill(BilanPage& page) {
  const std::string provider = chosen_provider(page);
  if (provider.empty()) throw http::UserError(kNoProvider, 400);
  auto& bilan = page.record<Bilan>();
  const auto patient = patient_of(page, bilan);
  const std::string report = ai_worded(AiRoute::editor, bilan.id, [&] {
    return page.deps.ai->generate_bilan_report(page.connections(), bilan, patient, page.cabinet_id(), provider,
                                               report_caller(page));
  });
  auto [delta_text, delta] = generated_delta(bilan.id, bilan.cabinet_id, report);
  const std::string html = report_html(report, bilan.cabinet_id);
  report_writer::save_editor_content(page.db(), bilan.id, sql::Value(delta_text), sql::Value(html), sql::utc_now());
  const std::string used = bilan.ia_provider_utilise.value_or(provider);
  return Response::json(Json{{"success", true},
                             {"delta", std::move(delta)},
                             {"html", html},
                             {"provider", used},
                             {"date", iso_or_null(bilan.date_generation_ia)},
                             {"message", "Rapport IA généré avec succès avec " + used}});
}

// What the report template's simple placeholders receive.
Json report_placeholders(sql::Session& s, const Bilan& bilan, const models::Patient& patient) {
  std::string practitioner;
  if (auto params = models::ParametresOrthoptiste::find(s, bilan.cabinet_id))
    practitioner = params->printed_for(s, bilan.orthophoniste_id).get_full_name();
  return Json{{"PATIENT_NOM", patient.nom},
              {"PATIENT_PRENOM", patient.prenom},
              {"DATE_BILAN", bilan.date_bilan == sql::Timestamp{} ? std::string() : utils::french_date(bilan.date_bilan)},
              {"ORTHOPTISTE_NOM", practitioner},
              {"TYPE_BILAN", bilan.type_label(s)}};
}

// The structured report, rendered into a DOCX on the practice's report template (a blank document
// without one) and recorded on the assessment.
Response generer_rapport_ia_onlyoffice(BilanPage& page) {
  const std::string provider = chosen_provider(page);
  if (provider.empty()) throw http::UserError(kNoProvider, 400);
  auto& bilan = page.record<Bilan>();
  const auto patient = patient_of(page, bilan);
  const Json structured = ai_worded(AiRoute::structured, bilan.id, [&] {
    return page.deps.ai->generate_bilan_report_onlyoffice(page.connections(), bilan, patient, page.cabinet_id(),
                                                          provider, report_caller(page));
  });

  auto& s = page.db();
  const std::string relative = services::editor::generate_bilan_docx_path(s, bilan);
  const std::filesystem::path local = services::editor::get_bilan_docx_full_path(s, bilan, page.deps.config->upload_folder);
  const auto before = services::editor::report_file_time(local);
  std::optional<std::string> template_path;
  if (services::report_template::template_exists(*page.deps.storage, bilan.cabinet_id))
    template_path = services::report_template::get_template_relative_path(bilan.cabinet_id);
  const auto scope = services::ReportImageScope::for_user(bilan, bilan.resultat_dem_test, &page.user(),
                                                          page.deps.storage_paths, page.deps.file_cipher);
  if (!page.deps.builder->generate_docx_from_structured_content(structured, local, report_placeholders(s, bilan, patient),
                                                                template_path, &scope))
    throw http::UserError("Erreur lors de la génération du fichier DOCX", 500);
  // The editor opened on the placeholder just before must not be handed its cached copy again.
  services::editor::move_report_time_past(local, before);
  if (page.deps.storage->is_s3_enabled() && !page.deps.storage->save_file_from(local, relative))
    QN_LOG_ERROR("Copie du rapport DOCX vers le stockage échouée pour bilan {}: {}", bilan.id, relative);

  report_writer::record_report_docx(s, bilan.id, relative);
  const std::string used = bilan.ia_provider_utilise.value_or(provider);
  return Response::json(Json{{"success", true},
                             {"structured_content", structured},
                             {"docx_url", page.url("bilans.get_rapport_ia_docx", {{"bilan_id", std::to_string(bilan.id)}})},
                             {"docx_path", relative},
                             {"provider", used},
                             {"date", iso_or_null(bilan.date_generation_ia)},
                             {"message", "Rapport IA OnlyOffice généré avec succès avec " + used}});
}

// --- the editor's form ----------------------------------------------------------------------------

// Delta in any of its posted forms to the stored text, or nothing when empty (the stored delta cleared).
std::optional<std::string> posted_delta(const Json& body) {
  const auto it = body.find("delta");
  if (it == body.end()) return std::nullopt;
  const Json& delta = *it;
  const bool empty = delta.is_null() || (delta.is_string() && delta.get_ref<const std::string&>().empty()) ||
                     (delta.is_structured() && delta.empty()) || (delta.is_boolean() && !delta.get<bool>()) ||
                     (delta.is_number() && delta.get<double>() == 0);
  if (empty) return std::nullopt;
  if (delta.is_string()) {
    const std::string& text = delta.get_ref<const std::string&>();
    Json parsed;
    const auto outcome = http::parse_json_text(text, parsed);
    if (outcome != http::JsonText::ok)
      throw http::UserError(std::string("Delta JSON invalide: ") +
                               (outcome == http::JsonText::malformed ? "texte JSON mal formé"
                                                                     : http::json_refusal_text(outcome)),
                           400);
    return text;
  }
  if (delta.is_object()) return delta.dump(-1, ' ', false, Json::error_handler_t::replace);
  throw http::UserError("Format delta invalide", 400);
}

constexpr const char* kHtmlTooComplex = "Le rapport est trop imbriqué ou trop long pour être enregistré.";

Response save_rapport_ia_quill(BilanPage& page) {
  const Json body = json_object_body(page);
  const auto delta = posted_delta(body);
  std::optional<std::string> html;
  if (const auto it = body.find("html"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) throw http::UserError("Erreur lors de la sauvegarde: html doit être un texte", 500);
    if (!text::html_within_bounds(it->get_ref<const std::string&>()))
      throw http::UserError(kHtmlTooComplex, 400);
    html = clean_report_html(it->get_ref<const std::string&>(), page.cabinet_id());
  }
  const auto& bilan = page.record<Bilan>();
  const auto now = sql::utc_now();
  report_writer::save_editor_content(page.db(), bilan.id, delta ? sql::Value(*delta) : sql::Value(),
                                     html ? sql::Value(*html) : sql::Value(), now);
  return Response::json(
      Json{{"success", true}, {"message", "Rapport sauvegardé avec succès"}, {"timestamp", sql::format_iso(now)}});
}

Response get_rapport_ia_quill(BilanPage& page) {
  const auto& bilan = page.record<Bilan>();
  std::optional<std::string> delta = bilan.rapport_ia_quill_delta;
  std::optional<std::string> html = bilan.rapport_ia_quill_html;
  if (delta && !delta->empty()) {
    Json parsed;
    const auto outcome = http::parse_json_text(*delta, parsed);
    if (outcome != http::JsonText::ok) {
      QN_LOG_WARNING("Données delta corrompues pour bilan {}: {}", bilan.id, http::json_refusal_text(outcome));
      report_writer::clear_editor_content(page.db(), bilan.id);
      delta.reset();
      html.reset();
    }
  }
  // Rows written before the HTML was cleaned on save are cleaned on their way out.
  if (html) html = clean_report_html(*html, bilan.cabinet_id);
  const bool has_content = (delta && !delta->empty()) || (html && !html->empty());
  return Response::json(Json{{"success", true},
                             {"delta", delta ? Json(*delta) : Json(nullptr)},
                             {"html", html ? Json(*html) : Json(nullptr)},
                             {"has_content", has_content}});
}

// --- reformulation, providers, diagnostics --------------------------------------------------------

ai::ProviderConfig reformulation_config(const Json& settings) {
  ai::ProviderConfig c;
  c.api_key = settings.value("api_key", "");
  c.model = settings.value("model", "");
  c.base_url = settings.value("base_url", "");
  c.supports_vision = settings.value("supports_vision", false);
  c.present = true;
  return c;
}

std::string trim_blanks(const std::string& v) {
  const auto first = v.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

Response reformuler_texte_ia(BilanPage& page) {
  const Json body = json_object_body(page);
  const std::string texte = text_member(body, "texte");
  if (texte.empty()) throw http::UserError("Texte à reformuler requis", 400);
  const std::string provider = text_member(body, "provider");
  if (provider.empty()) throw http::UserError(kNoProvider, 400);
  std::string instruction = kDefaultInstruction;
  if (const auto it = body.find("instruction"); it != body.end() && it->is_string()) instruction = it->get<std::string>();

  auto& s = page.db();
  auto settings = models::ParametresIA::get_parametres(s, page.cabinet_id());
  // The quota is not consulted here, but a practice that switched its AI off gets no provider call.
  if (!settings || !settings->ia_enabled) throw http::UserError("IA désactivée pour ce cabinet", 400);
  const Json enabled = page.deps.ai->get_enabled_providers(s);
  if (!enabled.contains(provider)) throw http::UserError("Provider " + provider + " non disponible", 400);
  const Json& config = enabled[provider];
  if (config.empty()) throw http::UserError("Provider " + provider + " non configuré", 400);
  const ai::BaseAIProvider* adapter = page.deps.ai->provider(provider);
  if (!adapter) throw http::UserError("Provider " + provider + " non trouvé", 400);

  // No connection is held while the provider writes.
  page.connections().release();
  const std::string answer = ai_worded(AiRoute::reformulation, page.req.param_int("bilan_id"), [&] {
    ai::ProviderConfigScope scope(provider, reformulation_config(config));
    return adapter->generate_text(reformulation_prompt(instruction, texte));
  });
  report_writer::count_ai_use(page.db(), *settings);
  return Response::json(Json{{"success", true},
                             {"texte_reformule", trim_blanks(answer)},
                             {"provider", provider},
                             {"message", "Texte reformulé avec succès avec " + provider}});
}

// The providers the practice may choose from, without their keys or addresses.
Response get_providers_ia(BilanPage& page) {
  auto& s = page.db();
  const Json enabled = page.deps.ai->get_enabled_providers(s);
  Json providers = Json::object();
  for (auto it = enabled.begin(); it != enabled.end(); ++it)
    providers[it.key()] = {{"name", it->value("name", models::ParametresGlobauxIA::display_name(it.key()))},
                           {"model", it->contains("model") ? (*it)["model"] : Json(nullptr)},
                           {"supports_vision", it->value("supports_vision", false)}};
  Json fallback = nullptr;
  if (auto practice = models::ParametresIA::find(s, page.cabinet_id());
      practice && practice->ia_provider && providers.contains(*practice->ia_provider)) {
    fallback = *practice->ia_provider;
  } else if (const auto global = models::ParametresGlobauxIA::get_parametres(s);
             global.default_provider && providers.contains(*global.default_provider)) {
    fallback = *global.default_provider;
  } else if (!providers.empty()) {
    fallback = providers.begin().key();
  }
  return Response::json(Json{{"providers", std::move(providers)}, {"default_provider", std::move(fallback)}});
}

Response test_ia_json(BilanPage& page) {
  const std::int64_t id = page.req.param_int("bilan_id");
  QN_LOG_INFO("TEST: Route test_ia_json appelée pour bilan {}", id);
  return Response::json(Json{
      {"success", true}, {"message", "Route de test fonctionnelle"}, {"bilan_id", id}, {"user_id", page.user().id}});
}

// --- the print page -------------------------------------------------------------------------------

Response voir_bilan_print_ia(BilanPage& page) {
  const auto& bilan = page.record<Bilan>();
  auto& s = page.db();
  auto params = models::ParametresOrthoptiste::get_parametres(s, page.cabinet_id());
  if (params) params = params->printed_for(s, bilan.orthophoniste_id);
  services::audit::log_bilan_access(s, page.user().id, bilan.id, "print_ia", page.actor().ctx);
  const auto patient = models::Patient::find(s, bilan.patient_id);
  Json shown = bilan.to_dict();
  shown["type_label"] = bilan.type_label(s);
  shown["rapport_html"] = printed_report_html(bilan);
  // The letterhead in the shape the print pages share (bilans/_print_letterhead.html).
  Json letterhead = nullptr;
  if (params) {
    letterhead = params->to_dict();
    letterhead["logo"] = params->has_logo() && params->logo_filename->find('/') != std::string::npos
                             ? Json(*params->logo_filename)
                             : Json(nullptr);
    letterhead["header_html"] = utils::clean_letterhead_html(params->get_processed_header(s));
    letterhead["footer_html"] = utils::clean_letterhead_html(params->get_processed_footer(s));
  }
  Json patient_json = nullptr;
  std::optional<int> age;
  if (patient) {
    patient_json = Json{{"id", patient->id},
                        {"nom", patient->nom},
                        {"prenom", patient->prenom},
                        {"date_naissance", patient->format_date_naissance()}};
    if (patient->date_naissance != sql::Timestamp{}) age = patient->get_age(sql::utc_now());
  }
  return page.render("bilans/voir_bilan_print_ia.html",
                     {{"title", "Rapport IA - " + (patient ? patient->get_full_name() : std::string())},
                      {"bilan", std::move(shown)},
                      {"patient", std::move(patient_json)},
                      {"age_patient", age ? Json(*age) : Json(nullptr)},
                      {"params_orthoptiste", std::move(letterhead)}});
}

// The rich-text editor of the report: its script loads, generates, reformulates and saves through the
// endpoints above.
Response editer_rapport_ia(BilanPage& page) {
  const auto& bilan = page.record<Bilan>();
  const Json notice = ai_notice(page);
  auto& s = page.db();
  const auto patient = models::Patient::find(s, bilan.patient_id);
  const http::UrlValues id{{"bilan_id", std::to_string(bilan.id)}};
  return page.render("bilans/rapport_ia_editor.html",
                     {{"title", "Rapport IA"},
                      {"bilan", {{"id", bilan.id}, {"type_label", bilan.type_label(s)}}},
                      {"patient_nom", patient ? patient->get_full_name() : std::string()},
                      {"ai_notice", notice},
                      {"urls",
                       {{"load", page.url("bilans.get_rapport_ia_quill", id)},
                        {"save", page.url("bilans.save_rapport_ia_quill", id)},
                        {"generate", page.url("bilans.generer_rapport_ia_pour_quill", id)},
                        {"reformulate", page.url("bilans.reformuler_texte_ia", id)},
                        {"providers", page.url("bilans.get_providers_ia")},
                        {"print", page.url("bilans.voir_bilan_print_ia", id)}}}});
}

const web::Sharing<Bilan> kReportSharing{"bilans", &services::data_sharing::get_practitioner_id_for_resource<Bilan>};

}  // namespace

// What the report's editors say before their generation button is pressed when no AI service would answer for the
// practice (its AI switched off, no provider, or a provider the installation no longer offers), and where
// that is set up: the practice's own AI settings on the desktop, the back office on a server. Null when
// the practice's AI is available, or only out of this month's quota (the generation then says so).
nlohmann::ordered_json ai_notice(BilanPage& page) {
  auto& s = page.db();
  const auto now = sql::utc_now();
  const auto global = models::ParametresGlobauxIA::get_parametres(s);
  const auto practice = models::ParametresIA::find(s, page.cabinet_id());
  if (practice && (practice->is_ia_available(global, now).first || practice->has_reached_usage_limit(now)))
    return nullptr;
  const bool desktop = page.deps.config && page.deps.config->local_runtime;
  Json notice{{"desktop", desktop}};
  // The settings page opens only on the desktop, to the practice's administrators.
  if (desktop && page.user().is_admin() && page.role_may("parametres", "update"))
    notice["settings_url"] = page.url("parametres.ia");
  return notice;
}

ai::ReportCaller report_caller(BilanPage& page) {
  ai::ReportCaller caller;
  const auto& user = page.user();
  caller.user_id = user.id;
  if (user.cabinet_id > 0 && page.deps.file_cipher) {
    try {
      caller.file_key = page.deps.file_cipher->get_session_key(user.id, user.cabinet_id);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Clé de session indisponible pour le rapport IA: {}", e.what());
    }
  }
  return caller;
}

std::string report_editor_html(std::string_view markdown) {
  std::string escaped;
  escaped.reserve(markdown.size() + markdown.size() / 8);
  for (char c : markdown) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else escaped += c;
  }
  std::string out;
  out.reserve(escaped.size() + 64);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = escaped.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = escaped.size();
    const std::string_view line = std::string_view(escaped).substr(start, end - start);
    bool heading = false;
    for (const auto& [marker, tag] : {std::pair{"### ", "h3"}, std::pair{"## ", "h2"}, std::pair{"# ", "h1"}}) {
      const std::string_view m(marker);
      if (line.size() > m.size() && line.starts_with(m)) {
        out += std::string("<") + tag + ">";
        out += line.substr(m.size());
        out += std::string("</") + tag + ">";
        heading = true;
        break;
      }
    }
    if (!heading) out += line;
    if (last) break;
    out += "<br>";
    start = end + 1;
  }
  return out;
}

std::string clean_editor_html(std::string_view html) { return text::sanitize_html(html, editor_policy()); }

std::string clean_report_html(std::string_view html, std::int64_t cabinet_id) {
  text::HtmlPolicy policy = editor_policy();
  policy.filter = [cabinet_id, inner = policy.filter](std::string_view element, std::string_view attribute,
                                                      std::string_view value) -> std::optional<std::string> {
    if (attribute == "src" && practice_file_url(value, cabinet_id)) return std::string(value);
    return inner(element, attribute, value);
  };
  return text::sanitize_html(html, policy);
}

std::string printed_report_html(const models::Bilan& bilan) {
  const std::string markdown = bilan.rapport_ia_genere.value_or("");
  if (bilan.rapport_ia_quill_html && !bilan.rapport_ia_quill_html->empty() &&
      (markdown.empty() || *bilan.rapport_ia_quill_html != report_editor_html(markdown)))
    return clean_report_html(*bilan.rapport_ia_quill_html, bilan.cabinet_id);
  return markdown.empty() ? std::string() : report_html(markdown, bilan.cabinet_id);
}

std::string reformulation_prompt(std::string_view instruction, std::string_view text) {
  std::string out;
  out += "Vous êtes un orthoptiste expérimenté. Je vais vous donner un texte médical à reformuler.\n";
  out += "\n";
  out += "INSTRUCTION: ";
  out += instruction;
  out += "\n\n";
  out += "TEXTE ORIGINAL:\n";
  out += text;
  out += "\n\n";
  out += "CONSIGNES:\n";
  out += "1. Reformulez le texte en gardant le sens médical exact\n";
  out += "2. Utilisez un vocabulaire professionnel d'orthoptie\n";
  out += "3. Conservez toutes les informations importantes\n";
  out += "4. Rendez le texte plus fluide et professionnel\n";
  out += "5. Ne changez pas les données médicales ou les résultats de tests\n";
  out += "6. Retournez UNIQUEMENT le texte reformulé, sans introduction ni explication\n";
  out += "\n";
  out += "TEXTE REFORMULÉ:";
  return out;
}

void ai_routes(BilanGroup& group, const web::Guard& guard) {
  // The right first, then the assessment in the user's practice, then the sharing grants.
  const auto bilan = [&](const char* action) {
    return guard.permission("bilans", action, "Permissions insuffisantes") + guard.record<Bilan>("bilan_id", {}) +
           guard.shared(kReportSharing, {.refused = "Accès refusé"});
  };
  // The pages look the assessment up first, and land a stranger to it on the assessment list.
  const auto stranger_to_list =
      guard.shared(kReportSharing, {{}, {}, "Accès refusé. Ce bilan ne vous appartient pas.", "bilans.liste_tous_bilans"});
  const auto print = guard.record<Bilan>("bilan_id", {}) + guard.permission("bilans", "read") + stranger_to_list +
                     own_bilan_patient(guard, {{}, {}, web::kPatientNotYours, "patients.patients_list"});
  const auto editor = guard.record<Bilan>("bilan_id", {}) + guard.permission("bilans", "update") + stranger_to_list;

  group.routes({
      {"/api/providers-ia", "get_providers_ia", http::GET, get_providers_ia, {},
       {.failure = "Erreur lors de la récupération des providers", .log = "Erreur liste providers IA: "}},
      {"/test-ia-json/<int:bilan_id>", "test_ia_json", http::POST, test_ia_json, {}, {}},
      {"/bilan/<int:bilan_id>/generer-ia", "generer_rapport_ia", http::POST, generer_rapport_ia, bilan("update"),
       {.failure = "Erreur lors de la génération du rapport", .log = "Erreur génération rapport IA: "}},
      {"/bilan/<int:bilan_id>/save-rapport-ia-quill", "save_rapport_ia_quill", http::POST, save_rapport_ia_quill,
       bilan("update"), {.failure = "Erreur lors de la sauvegarde", .log = "Erreur sauvegarde rapport IA: "}, {},
       false, web::document_body()},
      {"/bilan/<int:bilan_id>/get-rapport-ia-quill", "get_rapport_ia_quill", http::GET, get_rapport_ia_quill,
       bilan("read"), {.failure = "Erreur lors de la récupération", .log = "Erreur lecture rapport IA: "}},
      {"/bilan/<int:bilan_id>/generer-ia-quill", "generer_rapport_ia_pour_quill", http::POST,
       generer_rapport_ia_pour_quill, bilan("update"),
       {.failure = "Erreur lors de la génération", .log = "Erreur génération rapport IA éditeur: "}},
      {"/bilan/<int:bilan_id>/generer-ia-onlyoffice", "generer_rapport_ia_onlyoffice", http::POST,
       generer_rapport_ia_onlyoffice, bilan("update"),
       {.failure = "Erreur lors de la génération", .log = "Erreur génération rapport IA OnlyOffice: "}},
      {"/bilan/<int:bilan_id>/reformuler-texte", "reformuler_texte_ia", http::POST, reformuler_texte_ia,
       bilan("update"), {.failure = "Erreur lors de la reformulation", .log = "Erreur reformulation IA: "}},
      {"/bilan/<int:bilan_id>/print-ia", "voir_bilan_print_ia", http::GET, voir_bilan_print_ia,
       print,
       {.failure = "Erreur lors de l'affichage du rapport"}, web::Policy::page()},
      {"/bilan/<int:bilan_id>/rapport-ia", "editer_rapport_ia", http::GET, editer_rapport_ia, editor,
       {.failure = "Erreur lors de l'ouverture de l'éditeur"}, web::Policy::page()},
  });
}

}  // namespace qn::bilans
