#pragma once
// The `superadmin` page group: the super-administrator's back office, reserved to the role SuperAdmin and
// served by the server edition only. Its services, its access rule and its areas, each in a file of its own.
//
// Conventions every area follows:
// - every row carries `access` (the role SuperAdmin, else the audit row `unauthorized_role_access` and 403);
// - a row whose database work is watched names its operation with `.retry = web::retried("name")` (re-run
//   after a deadlock) or `web::monitored("name")`;
// - page rows answer a refusal or a failure through the group's policy: the message flashed, then the
//   dashboard, or the row's own endpoint; a write row's `failure` text begins with its French lead text
//   ("Erreur lors de la mise à jour: ...") and a service's refusal takes its `prefix`;
// - a form page answers through the kit's form step (web::submit): a refusal or a failure of its write is
//   flashed with the row's texts over the form as it was typed;
// - JSON rows answer `{"success": false, "message": text}` with the status (kJson);
// - no query is limited to one practice: the back office sees them all.
#include <memory>

#include "app/web/page.hpp"

namespace qn::sql {
class Database;
}
namespace qn::config {
struct Config;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::ai {
class AIService;
}
namespace qn::services {
class DocumentService;
class RedisService;
class StorageService;
class UserSessionService;
}  // namespace qn::services

namespace qn::superadmin {

struct Deps {
  std::shared_ptr<sql::Database> db;  // the CSV export reads on a connection of its own while it streams
  std::shared_ptr<services::UserSessionService> sessions;
  std::shared_ptr<services::DocumentService> documents;
  std::shared_ptr<services::StorageService> storage;  // a deleted ticket's attachment files, the storage settings
  std::shared_ptr<const crypto::SettingsCipher> cipher;  // the AI keys, the S3 and editor secrets of the settings pages
  std::shared_ptr<ai::AIService> ai;                     // the provider adapters, for a practice's AI test
  std::shared_ptr<const config::Config> config;          // the model lists' address rule and hosts
  std::shared_ptr<services::RedisService> redis;      // a deleted practice's cached figures
};
using AdminPage = web::Page<Deps>;
using AdminGroup = web::Group<Deps>;

// The answer of the group's JSON rows.
inline web::Policy json_policy() { return web::Policy::json(web::success_message_envelope); }

// The dashboard and the per-practice figures.
void dashboard_routes(AdminGroup& group, const web::Checks& access);
// The audit log and its CSV export.
void log_routes(AdminGroup& group, const web::Checks& access);
// Practices: list, creation (alone or with a practitioner), edit, view, switch.
void cabinet_routes(AdminGroup& group, const web::Checks& access);
// Users: of a practice, the switch, the list of all.
void user_routes(AdminGroup& group, const web::Checks& access);
// The AI settings: the installation's, their application to all practices, a practice's and its test,
// the model lists.
void ai_settings_routes(AdminGroup& group, const web::Checks& access);
// A practice's deletion with all its data (practice_deletion_routes.cpp).
void practice_deletion_routes(AdminGroup& group, const web::Checks& access);
// The demo practice filled with fictitious data (demo.cpp).
void demo_routes(AdminGroup& group, const web::Checks& access);
// The support desk: tickets of every practice, their answers, states, assignment and deletion; agents.
void support_routes(AdminGroup& group, const web::Checks& access);
// Storage settings, connection test, migration and figures (storage.cpp).
void storage_routes(AdminGroup& group, const web::Checks& access);
// Specialties, external tests and the older test links (catalogues.cpp).
void catalogue_routes(AdminGroup& group, const web::Checks& access);
// Custom links and the editor settings (links.cpp).
void link_routes(AdminGroup& group, const web::Checks& access);
// The connections monitor (connections.cpp).
void connection_routes(AdminGroup& group, const web::Checks& access);

}  // namespace qn::superadmin
