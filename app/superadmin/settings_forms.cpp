/*
 * Builds the forms of the settings pages and the address checks behind their rules. Each form
 * function starts an empty Form, adds fields with their rule lists, binds the table of the
 * matching model and returns the form by value. Rules on addresses go through checked_by, which
 * turns a check answering "no error" or a message into a forms::Rule. Those checks work on the
 * text alone: is_web_address cuts out the host and hands it to is_host_name, while
 * is_mailto_address does its own splitting. The select choices are either fixed here or passed in
 * by the caller.
 */
#include "app/superadmin/settings_forms.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "app/constants/heroicons.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::superadmin {

namespace {

using forms::FieldKind;
using forms::Form;

std::vector<forms::Rule> settings_at_most(std::size_t n) { return {forms::optional(), forms::length(std::nullopt, n)}; }

bool starts_with_nocase(std::string_view v, std::string_view prefix) {
  if (v.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A host name of labels of letters, digits and hyphens; with `tld`, two labels or more, the last one of
// two letters or more.
bool is_host_name(std::string_view host, bool tld) {
  // 253 characters for the name and 63 for a label are the limits DNS sets.
  if (host.empty() || host.size() > 253) return false;
  std::size_t labels = 0;
  std::string_view last;
  std::size_t start = 0;
  // The bound is `<=` so that a trailing dot still gives one last, empty label: in "a.b." start
  // reaches 4, the size, and the empty label is refused. Without a final dot, start ends one past
  // the size and the loop stops.
  while (start <= host.size()) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_letter(c) && !is_digit(c) && c != '-') return false;
    ++labels;
    last = label;
    start = end + 1;
  }
  if (!tld) return true;
  if (labels < 2 || last.size() < 2) return false;
  for (char c : last)
    if (!is_letter(c)) return false;
  return true;
}

// The rule of a required field whose value must pass `check`.
forms::Rule checked_by(std::function<std::optional<std::string>(const std::string&)> check) {
  return [check = std::move(check)](const forms::Field& f, const Form&) -> forms::RuleResult {
    // An empty value passes, whatever the check would say; whether the field may be blank is left
    // to the required() or optional() placed before this rule in the list.
    if (f.value.empty()) return {};
    if (auto error = check(f.value)) return {*error, false};
    return {};
  };
}

std::vector<std::string> heroicon_names() {
  std::vector<std::string> out;
  for (const auto& [name, path] : constants::HEROICONS_PATHS) out.emplace_back(name);
  return out;
}

}  // namespace

// Accepts an http or https address whose host is well formed; `any_host` widens the hosts to
// single labels, dotted numbers and bracketed IPv6 literals. Path, query and fragment are held
// only to the length and character limits at the top.
bool is_web_address(std::string_view v, bool any_host) {
  if (v.size() > 2000) return false;
  // The cast matters where char is signed: bytes of UTF-8 letters would be negative and count as
  // control characters. They pass here in a path, while is_host_name still refuses them in a host.
  for (char c : v)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\' || c == '"' || c == '<' || c == '>')
      return false;
  std::string_view rest;
  if (starts_with_nocase(v, "https://")) rest = v.substr(8);
  else if (starts_with_nocase(v, "http://")) rest = v.substr(7);
  else return false;
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // A bracketed IPv6 literal is handled apart because its own colons would be taken for the port
  // separator below. "[::1]:8080" gives host "::1" and after ":8080".
  if (authority.front() == '[') {
    if (!any_host) return false;
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || after.size() < 2)) return false;
    // Skips the colon; with nothing after the bracket the offset must stay 0, since substr(1) on
    // an empty view throws.
    for (char c : after.substr(after.empty() ? 0 : 1))
      if (!is_digit(c)) return false;
    if (host.empty()) return false;
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
  }
  // Cuts at the last colon: "a.fr:8080" gives "a.fr" and "8080". An earlier colon stays in the
  // host, where is_host_name refuses it.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (!is_digit(c)) return false;
  }
  return is_host_name(host, !any_host);
}

// Takes one bare address after "mailto:". The cut is at the first "@", so a second one lands in
// the domain and is refused, as is a "?subject=" part.
bool is_mailto_address(std::string_view v) {
  if (!starts_with_nocase(v, "mailto:")) return false;
  const std::string_view address = v.substr(7);
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : address.substr(0, at))
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '%' && c != '+' && c != '-') return false;
  const std::string_view domain = address.substr(at + 1);
  const auto dot = domain.rfind('.');
  // The last dot must have something before it and two characters or more after it: for "b.fr" the
  // dot is at 1 and 4 - 1 - 1 = 2 passes.
  if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2) return false;
  for (char c : domain.substr(0, dot))
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '-') return false;
  for (char c : domain.substr(dot + 1))
    if (!is_letter(c)) return false;
  return true;
}

forms::Rule web_address(std::string message, bool any_host) {
  return checked_by([message = std::move(message), any_host](const std::string& v) -> std::optional<std::string> {
    if (is_web_address(v, any_host)) return std::nullopt;
    return message;
  });
}

// The prefix decides which check runs and which message shows: "mailto:abc" gets the mailto
// message and is never tried as a web address.
forms::Rule url_or_mailto() {
  return checked_by([](const std::string& v) -> std::optional<std::string> {
    if (starts_with_nocase(v, "mailto:")) {
      if (is_mailto_address(v)) return std::nullopt;
      return std::string(kMailtoInvalid);
    }
    if (is_web_address(v)) return std::nullopt;
    return std::string(kUrlOrMailtoInvalid);
  });
}

// Built once, on the first call, and alive until the program ends, so the returned reference stays
// valid.
const Choices& specialty_colours() {
  static const Choices colours{{"blue", "Bleu"},     {"purple", "Violet"}, {"green", "Vert"},  {"orange", "Orange"},
                               {"red", "Rouge"},     {"teal", "Turquoise"}, {"indigo", "Indigo"}, {"gray", "Gris"},
                               {"yellow", "Jaune"}, {"pink", "Rose"}};
  return colours;
}

// The S3 fields may all stay blank, which lets "local" be saved without them. The values in any_of
// repeat the keys of the choices, so a new storage type has to be added to both lists.
Form storage_settings_form() {
  Form f;
  const forms::Rule endpoint = checked_by([](const std::string& v) -> std::optional<std::string> {
    if (services::is_valid_s3_endpoint(v)) return std::nullopt;
    return std::string("Endpoint invalide : indiquez l'hôte et le port éventuel, sans « https:// » ni chemin.");
  });
  f.add("storage_type", "Type de stockage", FieldKind::select, {forms::required(), forms::any_of({"local", "s3"})})
      .choices("storage_type", {{"local", "Local (serveur)"}, {"s3", "S3 (cloud)"}})
      .add("s3_endpoint", "Endpoint S3", FieldKind::text,
           {forms::optional(), forms::length(std::nullopt, 500), endpoint})
      .add("s3_bucket", "Nom du Bucket", FieldKind::text, settings_at_most(100))
      .add("s3_access_key", "Access Key (ID)", FieldKind::text, settings_at_most(200))
      .add("s3_secret_key", "Secret Key", FieldKind::password, settings_at_most(500))
      .add("s3_region", "Région", FieldKind::text, settings_at_most(50))
      .add("s3_use_ssl", "Utiliser SSL (HTTPS)", FieldKind::checkbox)
      .add("s3_path_prefix", "Préfixe de chemin (optionnel)", FieldKind::text, settings_at_most(200))
      .add("submit", "Enregistrer la configuration", FieldKind::submit);
  f.bind(models::ParametresGlobauxStockage::fields().table());
  return f;
}

Form specialty_form() {
  Form f;
  f.add("name", "Nom de la spécialité", FieldKind::text, {forms::required(), forms::length(2, 100)})
      .add("technical_name", "Nom technique", FieldKind::text, {forms::required(), forms::length(2, 50)})
      .add("description", "Description", FieldKind::textarea, settings_at_most(255))
      .add("icon", "Icône FontAwesome", FieldKind::text, settings_at_most(50))
      .add("color", "Couleur", FieldKind::select, {forms::optional()})
      .choices("color", specialty_colours())
      .add("professional_title", "Titre professionnel (masculin)", FieldKind::text,
           {forms::required(), forms::length(std::nullopt, 100)})
      .add("professional_title_female", "Titre professionnel (féminin)", FieldKind::text, settings_at_most(100))
      .add("is_active", "Spécialité active", FieldKind::checkbox)
      .add("order", "Ordre d'affichage", FieldKind::integer, {forms::optional(), forms::number_range(0, std::nullopt)})
      .add("submit", "Enregistrer", FieldKind::submit);
  f.bind(models::Specialty::fields().table());
  return f;
}

// `specialties` is taken by value and moved into the form, so the caller supplies the current list
// for each form it builds.
Form external_test_form(Choices specialties) {
  Form f;
  f.add("name", "Nom du test", FieldKind::text, {forms::required(), forms::length(2, 100)})
      .add("code", "Code unique", FieldKind::text, {forms::required(), forms::length(2, 50)})
      .add("description", "Description", FieldKind::textarea, settings_at_most(255))
      .add("url", "URL du test", FieldKind::text,
           {forms::optional(), forms::length(std::nullopt, 500), web_address("URL invalide")})
      .add("icon", "Icône FontAwesome", FieldKind::text, settings_at_most(50))
      .add("specialty_ids", "Spécialités associées", FieldKind::multiselect)
      .choices("specialty_ids", std::move(specialties))
      .add("is_active", "Test actif", FieldKind::checkbox)
      .add("order", "Ordre d'affichage", FieldKind::integer)
      .add("submit", "Enregistrer", FieldKind::submit);
  f.bind(models::ExternalTest::fields().table());
  return f;
}

Form tests_links_form() {
  Form f;
  // The four links share one rule list and differ only in field name and label; a blank link
  // passes.
  for (const auto& [name, label] : {std::pair{"dem_test_url", "Lien DEM Test"}, std::pair{"pvse_url", "Lien PVSE"},
                                    std::pair{"mvpt_url", "Lien MVPT"}, std::pair{"tvps_url", "Lien TVPS"}})
    f.add(name, label, FieldKind::text, {forms::optional(), forms::length(std::nullopt, 500), web_address("URL invalide")});
  f.add("submit", "Enregistrer", FieldKind::submit);
  f.bind(models::ParametresGlobauxTests::fields().table());
  return f;
}

// Unlike the external test's address, the link's address is required and may also be a mailto. The
// icon must be one of the names in HEROICONS_PATHS, read each time the form is built.
Form lien_form(Choices specialties) {
  Form f;
  f.add("label", "Label du lien", FieldKind::text, {forms::required(), forms::length(2, 100)})
      .add("url", "URL", FieldKind::text, {forms::required(), forms::length(std::nullopt, 500), url_or_mailto()})
      .add("icone", "Icône", FieldKind::text,
           {forms::required("Choisissez une icône."), forms::any_of(heroicon_names(), "Icône inconnue.")})
      .add("ordre", "Ordre d'affichage", FieldKind::integer, {forms::required(), forms::number_range(0, std::nullopt)})
      .add("actif", "Lien actif", FieldKind::checkbox)
      .add("specialty_ids", "Spécialités associées", FieldKind::multiselect)
      .choices("specialty_ids", std::move(specialties))
      .add("submit", "Enregistrer", FieldKind::submit);
  f.bind(models::LienPersonnalise::fields().table());
  return f;
}

Form editor_form() {
  Form f;
  f.add("editor_type", "Type d'éditeur", FieldKind::select, {forms::required(), forms::any_of({"quill", "onlyoffice"})})
      .choices("editor_type", {{"quill", "QuillJS"}, {"onlyoffice", "OnlyOffice"}})
      .add("onlyoffice_url", "URL du Document Server OnlyOffice", FieldKind::text,
           {forms::optional(), forms::length(std::nullopt, 500), web_address("URL invalide", /*any_host=*/true)})
      .add("onlyoffice_jwt_secret", "Secret JWT OnlyOffice", FieldKind::password, settings_at_most(255))
      .add("submit", "Enregistrer", FieldKind::submit);
  f.bind(models::ParametresGlobauxEditeur::fields().table());
  return f;
}

}  // namespace qn::superadmin
