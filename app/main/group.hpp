// The `main` page group is declared in several files (routes.cpp: home, dashboard, settings, switches and
// search; contacts.cpp: the address book; uploads.cpp: stored files; report_template.cpp: the practice
// report template; routes_email.cpp and email_pages.cpp: the mail accounts and pages), one group with one
// set of services.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/web/page.hpp"

namespace qn::crypto {
class SettingsCipher;
}
namespace qn::services {
class StorageService;
class StoragePathService;
class EncryptionService;
class EmailService;
class MSSanteService;
}  // namespace qn::services
namespace qn::main {
class PSCOAuthService;
}  // namespace qn::main
namespace qn::services::office {
class OfficeSecurity;
}

namespace qn::main {

struct Deps {
  int dashboard_ttl = 600;  // CACHE_TTL_DASHBOARD_STATS
  std::shared_ptr<services::RedisService> redis;  // null: no cache
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<services::StoragePathService> storage_paths;
  std::shared_ptr<services::EncryptionService> file_cipher;
  std::shared_ptr<services::office::OfficeSecurity> office;  // the report template's editor
  std::shared_ptr<const crypto::SettingsCipher> settings_cipher;  // the mail accounts' secrets
  std::string mssante_smtp_host;                                  // MSSANTE_SMTP_HOST
  std::shared_ptr<services::MSSanteService> mssante;
  std::optional<std::string> mail_extra_ca_file;  // MAIL_EXTRA_CA_FILE: the practice relay's test authority
  bool mail_allow_private_hosts = false;          // MAIL_ALLOW_PRIVATE_HOSTS
  std::shared_ptr<main::PSCOAuthService> psc;  // the MSSanté sign-in's identity provider
  std::shared_ptr<services::EmailService> email;    // the test mail
  bool public_pages = true;  // online booking and the patient portal (not in the desktop edition)
};
using MainPage = web::Page<Deps>;
using MainRoutes = std::vector<web::Route<Deps>>;

// The address book's page and JSON interface.
MainRoutes contact_routes(const web::Guard& guard);
// GET /uploads/<path>.
MainRoutes upload_routes();
// The practice report template under /parametres/orthoptiste/template.
MainRoutes report_template_routes(const web::Guard& guard);
// The secure health messaging account's save and test (routes_email.cpp).
MainRoutes mssante_routes(const web::Guard& guard);
// The practice's e-mail settings, test mail, diagnostic and history pages (email_pages.cpp).
MainRoutes email_routes(const web::Guard& guard);
// Signing in with Pro Santé Connect for the MSSanté account (routes_psc.cpp).
MainRoutes psc_routes();

}  // namespace qn::main
