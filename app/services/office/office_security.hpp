// The office document server's side door: it fetches files and posts saves with no signed-in user, so
// each address it is given carries a capability (a time-stamped value signed with SECRET_KEY naming the
// object, its practice, the document key and the purpose), the editor configuration is signed as an HS256
// token with the secret shared with the server, and each save callback must carry such a token whose key
// matches its capability.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/user_error.hpp"

namespace qn::crypto {
class SettingsCipher;
}
namespace qn::http {
class Request;
class Response;
}  // namespace qn::http
namespace qn::sql {
class Database;
class Session;
}  // namespace qn::sql
namespace qn::models {
struct ParametresGlobauxEditeur;
}  // namespace qn::models

namespace qn::services::office {

inline constexpr std::int64_t kCapabilityMaxAge = 43'200;  // 12 hours
inline constexpr std::size_t kMinSecretLength = 32;
inline constexpr const char* kSecretRefusal = "Configurer un secret OnlyOffice partagé de 32 caractères minimum.";
inline constexpr const char* kAddressRefusal =
    "Configurer l'adresse interne de l'application (paramètres de l'éditeur) ou PUBLIC_BASE_URL pour OnlyOffice.";

// The editor cannot be offered: no address of the application or no shared secret. Answered 503 with
// the text that says what to configure.
struct EditorUnavailable : http::UserError {
  EditorUnavailable(std::string user_text, std::string log_text) : http::UserError(std::move(user_text), 503, std::move(log_text)) {}
};

inline constexpr const char* kKindDocument = "document";
inline constexpr const char* kKindBilan = "bilan";
inline constexpr const char* kKindTemplate = "template";
inline constexpr const char* kPurposeFile = "file";
inline constexpr const char* kPurposeCallback = "callback";

struct Capability {
  std::string kind;  // kKindDocument, kKindBilan or kKindTemplate
  std::int64_t object_id = 0;
  std::int64_t cabinet_id = 0;
  std::string key;      // the editor document key of the configuration that issued it
  std::string purpose;  // kPurposeFile or kPurposeCallback
};

// `url` with its query replaced by "capability=<token>" alone; scheme, host, port and path kept, any
// fragment dropped.
std::string with_capability(std::string_view url, std::string_view token);

// What the guard found on a protected request, kept on the request for the route.
struct OfficeClaims {
  std::shared_ptr<nlohmann::ordered_json> capability;  // the verified capability payload
  std::shared_ptr<nlohmann::ordered_json> callback;    // callbacks only: the verified callback data
};

class OfficeSecurity {
 public:
  struct Options {
    std::string secret_key;       // SECRET_KEY
    std::string fallback_secret;  // ONLYOFFICE_JWT_SECRET, used when the editor settings hold none
    // Seconds since the epoch; the system clock when empty.
    std::function<std::int64_t()> clock;
    // PUBLIC_BASE_URL: the address the document server reaches this application at when the editor
    // settings hold no internal one. Empty: none configured, and the office features are refused.
    std::string public_base_url;
  };
  OfficeSecurity(std::shared_ptr<sql::Database> db, std::shared_ptr<const crypto::SettingsCipher> cipher,
                 Options options);

  std::int64_t now() const;
  // Tests age capabilities and tokens with their own clock.
  void set_clock(std::function<std::int64_t()> clock) { options_.clock = std::move(clock); }

  std::string sign_capability(const Capability& capability) const;
  // The payload of a capability whose signature holds and that is at most 12 hours old (in either
  // direction); nothing otherwise. The payload's shape is the caller's to check.
  std::optional<nlohmann::ordered_json> verify_capability(std::string_view token) const;

  // The shared secret of the editor settings, else of the configuration; empty when neither is set.
  std::string shared_secret(sql::Session& s) const;
  // The shared secret, or HttpError 503 with kSecretRefusal when it is missing or too short.
  std::string require_secret(sql::Session& s) const;

  // The root of the file and callback addresses handed to the document server, without a trailing slash:
  // the editor settings' internal address, else the configured public one; never a request's Host, which
  // the client chooses. HttpError 503 with kAddressRefusal when neither is set.
  std::string application_root(const models::ParametresGlobauxEditeur& settings) const;

  // Signs an editor configuration in place and answers it: `document.url` gets a file capability,
  // `editorConfig.callbackUrl` a callback capability when `document.permissions.edit` is true and is removed
  // otherwise, then `token` is the HS256 token of the whole configuration. HttpError 503 without a valid
  // shared secret.
  nlohmann::ordered_json& secure_editor_config(sql::Session& s, nlohmann::ordered_json& config, std::string_view kind,
                                               std::int64_t object_id, std::int64_t cabinet_id) const;

  // The before-request hook: acts only on the protected endpoints; answers nothing when the request may
  // go on (its claims then on the request), raises HttpError 403, 400 or 503 otherwise.
  std::optional<http::Response> guard(http::Request& req) const;

 private:
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<const crypto::SettingsCipher> cipher_;
  Options options_;
};

// The claims the guard kept on this request; null outside a protected route.
const OfficeClaims* claims_of(const http::Request& req);
// HttpError 403 unless the request carries claims for `cabinet_id`.
void verify_object_cabinet(const http::Request& req, std::int64_t cabinet_id);
// Whether the request carries claims for `cabinet_id` (the rule of verify_object_cabinet, answered).
bool object_in_cabinet(const http::Request& req, std::int64_t cabinet_id);

}  // namespace qn::services::office
