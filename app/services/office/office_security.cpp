#include "app/services/office/office_security.hpp"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/parametres_globaux.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/signer.hpp"
#include "framework/sql/database.hpp"

namespace qn::services::office {

namespace {

using Json = nlohmann::ordered_json;

// Names the capability format; a new format takes a new label, so old capabilities stop verifying.
constexpr const char* kCapabilitySalt = "quillarion.office-capability.v1";

struct Protected {
  std::string_view endpoint, kind, purpose, compared;  // compared: the URL argument equal to object_id
};
constexpr std::array<Protected, 8> kProtected{{
    {"documents.onlyoffice_file", kKindDocument, kPurposeFile, "doc_id"},
    {"documents.onlyoffice_callback", kKindDocument, kPurposeCallback, "doc_id"},
    {"bilans.onlyoffice_file", kKindBilan, kPurposeFile, "bilan_id"},
    {"bilans.onlyoffice_callback", kKindBilan, kPurposeCallback, "bilan_id"},
    {"main.template_onlyoffice_file", kKindTemplate, kPurposeFile, ""},
    {"main.template_onlyoffice_callback", kKindTemplate, kPurposeCallback, "cabinet_id"},
    {"bilans.template_rapport_file", kKindTemplate, kPurposeFile, ""},
    {"bilans.template_rapport_callback", kKindTemplate, kPurposeCallback, "cabinet_id"},
}};

const Protected* protected_endpoint(std::string_view endpoint) {
  for (const auto& p : kProtected)
    if (p.endpoint == endpoint) return &p;
  return nullptr;
}

bool text_equals(const Json& payload, const char* name, std::string_view expected) {
  const auto it = payload.find(name);
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A JSON integer (never a boolean, never a float).
std::optional<std::int64_t> integer_of(const Json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

// The decimal text of a path parameter, as the router passed it.
std::optional<std::int64_t> url_integer(const http::Request& req, std::string_view name) {
  const auto it = req.view_args.find(name);
  if (it == req.view_args.end() || it->second.empty() || it->second.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

[[noreturn]] void refuse(int status, const char* why, const http::Request& req) {
  QN_LOG_WARNING("Requête OnlyOffice refusée ({}) sur {}: {}", status, req.endpoint, why);
  throw http::HttpError(status, status == 503 ? kSecretRefusal : "", std::string("office guard: ") + why);
}

}  // namespace

std::string with_capability(std::string_view url, std::string_view token) {
  auto end = url.find('#');
  url = url.substr(0, end);
  end = url.find('?');
  std::string out(url.substr(0, end));
  out += "?capability=";
  out += token;
  return out;
}

OfficeSecurity::OfficeSecurity(std::shared_ptr<sql::Database> db, std::shared_ptr<const crypto::SettingsCipher> cipher,
                               Options options)
    : db_(std::move(db)), cipher_(std::move(cipher)), options_(std::move(options)) {}

std::int64_t OfficeSecurity::now() const {
  if (options_.clock) return options_.clock();
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string OfficeSecurity::sign_capability(const Capability& c) const {
  const Json payload{{"kind", c.kind},
                     {"object_id", c.object_id},
                     {"cabinet_id", c.cabinet_id},
                     {"key", c.key},
                     {"purpose", c.purpose}};
  const session::Signer signer(options_.secret_key, kCapabilitySalt);
  return signer.sign_timed(session::b64url_encode(payload.dump()), now());
}

std::optional<Json> OfficeSecurity::verify_capability(std::string_view token) const {
  if (token.empty() || token.size() > 4096) return std::nullopt;
  const session::Signer signer(options_.secret_key, kCapabilitySalt);
  const auto timed = signer.unsign_timed(token, kCapabilityMaxAge, now());
  if (timed.status != session::Signer::Status::ok) return std::nullopt;
  const auto text = session::b64url_decode(timed.value);
  if (!text) return std::nullopt;
  Json payload;
  if (http::parse_json_text(*text, payload) != http::JsonText::ok) return std::nullopt;
  return payload;
}

std::string OfficeSecurity::shared_secret(sql::Session& s) const {
  const auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
  std::string secret = cipher_ ? settings.get_jwt_secret(*cipher_) : std::string();
  return secret.empty() ? options_.fallback_secret : secret;
}

std::string OfficeSecurity::application_root(const models::ParametresGlobauxEditeur& settings) const {
  std::string root = settings.app_internal_url.value_or("");
  if (root.empty()) root = options_.public_base_url;
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty()) throw EditorUnavailable(kAddressRefusal, "adresse de l'application pour OnlyOffice non configurée");
  return root;
}

std::string OfficeSecurity::require_secret(sql::Session& s) const {
  std::string secret = shared_secret(s);
  if (secret.size() < kMinSecretLength)
    throw EditorUnavailable(kSecretRefusal, "secret OnlyOffice partagé absent ou trop court");
  return secret;
}

Json& OfficeSecurity::secure_editor_config(sql::Session& s, Json& config, std::string_view kind, std::int64_t object_id,
                                           std::int64_t cabinet_id) const {
  const std::string secret = require_secret(s);
  Json& document = config["document"];
  Capability capability{std::string(kind), object_id, cabinet_id, {}, kPurposeFile};
  if (const auto it = document.find("key"); it != document.end() && it->is_string()) capability.key = it->get<std::string>();
  if (const auto it = document.find("url"); it != document.end() && it->is_string())
    *it = with_capability(it->get<std::string>(), sign_capability(capability));
  bool may_edit = false;
  if (const auto p = document.find("permissions"); p != document.end() && p->is_object())
    if (const auto e = p->find("edit"); e != p->end() && e->is_boolean()) may_edit = e->get<bool>();
  if (auto editor = config.find("editorConfig"); editor != config.end() && editor->is_object()) {
    const auto callback = editor->find("callbackUrl");
    if (may_edit && callback != editor->end() && callback->is_string()) {
      capability.purpose = kPurposeCallback;
      *callback = with_capability(callback->get<std::string>(), sign_capability(capability));
    } else if (!may_edit) {
      editor->erase("callbackUrl");
    }
  }
  config.erase("token");
  config["token"] = crypto::jwt::sign_hs256(config, secret);
  return config;
}

std::optional<http::Response> OfficeSecurity::guard(http::Request& req) const {
  const Protected* endpoint = protected_endpoint(req.endpoint);
  if (!endpoint) return std::nullopt;
  auto payload = verify_capability(req.args().get("capability"));
  if (!payload) refuse(403, "capability invalide ou expirée", req);
  if (!payload->is_object() || !text_equals(*payload, "kind", endpoint->kind) ||
      !text_equals(*payload, "purpose", endpoint->purpose))
    refuse(403, "capability d'un autre usage", req);
  if (!endpoint->compared.empty()) {
    const auto object_id = integer_of(*payload, "object_id");
    const auto in_url = url_integer(req, endpoint->compared);
    if (!object_id || !in_url || *object_id != *in_url) refuse(403, "capability d'un autre objet", req);
  }
  const auto cabinet_id = integer_of(*payload, "cabinet_id");
  if (!cabinet_id || *cabinet_id <= 0) refuse(403, "cabinet de la capability invalide", req);
  OfficeClaims claims;
  claims.capability = std::make_shared<Json>(std::move(*payload));
  if (endpoint->purpose == kPurposeCallback) {
    std::string secret;
    {
      auto s = db_->session();
      secret = shared_secret(s);
    }
    if (secret.size() < kMinSecretLength) refuse(503, "secret partagé absent ou trop court", req);
    Json body;
    if (http::parse_json_text(req.body, body) != http::JsonText::ok || !body.is_object())
      refuse(400, "corps de rappel qui n'est pas un objet JSON", req);
    std::string token;
    const std::string authorization = req.header_or("Authorization");
    if (authorization.starts_with("Bearer ") && authorization.size() > 7) {
      token = authorization.substr(7);
    } else if (const auto it = body.find("token"); it != body.end() && it->is_string()) {
      token = it->get<std::string>();
    }
    if (token.empty()) refuse(403, "jeton de rappel absent", req);
    Json decoded;
    const auto verdict = crypto::jwt::verify_hs256(token, secret, now(), decoded);
    if (verdict != crypto::jwt::Verdict::ok) refuse(403, crypto::jwt::verdict_text(verdict), req);
    Json data = decoded.contains("payload") ? decoded["payload"] : decoded;
    const auto key = claims.capability->find("key");
    if (!data.is_object() || key == claims.capability->end() || !key->is_string() ||
        !text_equals(data, "key", key->get_ref<const std::string&>()))
      refuse(403, "clé du jeton différente de celle de la capability", req);
    claims.callback = std::make_shared<Json>(std::move(data));
  }
  req.context.emplace<OfficeClaims>(std::move(claims));
  return std::nullopt;
}

const OfficeClaims* claims_of(const http::Request& req) { return req.context.get<OfficeClaims>(); }

void verify_object_cabinet(const http::Request& req, std::int64_t cabinet_id) {
  const auto* claims = claims_of(req);
  if (!claims || !claims->capability) throw http::HttpError(403, {}, "objet OnlyOffice sans capability");
  const auto expected = integer_of(*claims->capability, "cabinet_id");
  if (!expected || *expected != cabinet_id) throw http::HttpError(403, {}, "objet OnlyOffice d'un autre cabinet");
}

bool object_in_cabinet(const http::Request& req, std::int64_t cabinet_id) {
  const auto* claims = claims_of(req);
  if (!claims || !claims->capability) return false;
  const auto expected = integer_of(*claims->capability, "cabinet_id");
  return expected && *expected == cabinet_id;
}

}  // namespace qn::services::office
