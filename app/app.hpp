// The application object: what create_app builds once and hands out. Only forward declarations here,
// so that a new setting or service recompiles the composition root, not every page group.
#pragma once

#include <memory>

namespace qn::crypto {
class SettingsCipher;
}

namespace qn::config {
struct Config;
}
namespace qn::http {
class WebApp;
class RateLimiter;
}  // namespace qn::http
namespace qn::kv {
class Store;
}
namespace qn::session {
class SessionManager;
class Csrf;
class LoginManager;
}  // namespace qn::session
namespace qn::sql {
class Database;
}
namespace qn::tmpl {
class Environment;
}
namespace qn::services {
class KeyStore;
class KeyManager;
class EncryptionService;
class EncryptionServiceV2;
class UserSessionService;
class RedisService;
class StorageService;
class StoragePathService;
class PatientService;
class DocumentService;
class DocxService;
class OnlyOfficeBuilderService;
class OfficeConversionService;
class MSSanteService;
class EmailService;
class RendezVousService;
}  // namespace qn::services
namespace qn::bilans {
class BilanService;
}  // namespace qn::bilans
namespace qn::documents {
class DocumentDocxService;
}  // namespace qn::documents
namespace qn::services::office {
class OfficeSecurity;
}
namespace qn::ai {
class ChatbotRegistry;
class AIService;
}  // namespace qn::ai
namespace qn::portail_patient {
class PortalService;
}

namespace qn {

struct App {
  std::shared_ptr<const config::Config> config;
  // The web application: router, page groups, hooks, static files, url_for.
  std::shared_ptr<http::WebApp> web;
  // Sessions, CSRF protection and the login manager.
  std::shared_ptr<kv::Store> session_redis;  // server edition: the pool on REDIS_URL; null with memory sessions
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<session::Csrf> csrf;
  std::shared_ptr<session::LoginManager> login_manager;
  // The request rate limiter (utils::init_rate_limiter): counters in Redis, or in the process.
  std::shared_ptr<http::RateLimiter> limiter;
  // The main key-value store: the session Redis, or an in-process store (desktop edition, memory sessions).
  std::shared_ptr<kv::Store> main_store;
  // The volatile key store: the Redis at ENCRYPTION_REDIS_URL, or an in-process store in the desktop
  // edition (emptied by the shell when it stops). Null in a server mode without the URL, and with it
  // the key services below.
  std::shared_ptr<kv::Store> encryption_redis;
  // Cache, counters, notifications, locks, job queues, tracked-session records and temporary tokens;
  // its main store is `main_store`.
  std::shared_ptr<services::RedisService> redis;
  // The data layer; connections open on first use, so building the application needs no database.
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<tmpl::Environment> templates;  // page templates with the display filters

  // The practice key and the ciphers over it (null without a key store).
  std::shared_ptr<services::KeyStore> key_store;
  std::shared_ptr<services::KeyManager> key_manager;
  std::shared_ptr<services::EncryptionService> file_cipher;    // stored files
  std::shared_ptr<services::EncryptionServiceV2> field_cipher;  // text fields, for the request's signed-in user

  // Tracked login sessions (who is online) and the assistant's sessions, cleared at sign-in and sign-out.
  std::shared_ptr<services::UserSessionService> user_sessions;
  std::shared_ptr<ai::ChatbotRegistry> chatbot;
  // Secrets of the installation settings, under a key derived from SECRET_KEY.
  std::shared_ptr<const crypto::SettingsCipher> settings_cipher;
  // Stored files (local UPLOAD_FOLDER or S3, as the storage settings say) and their layout and access check.
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<services::StoragePathService> storage_paths;
  // The patient record's rules (create, update, archive, restore, delete, list, lookup).
  std::shared_ptr<services::PatientService> patients;
  // The assessment record's rules (list, create, update, delete).
  std::shared_ptr<qn::bilans::BilanService> bilans;
  // Prescriptions, certificates, their templates and placeholders.
  std::shared_ptr<services::DocumentService> documents;
  // The Word files of issued prescriptions and certificates, kept through `storage`.
  std::shared_ptr<qn::documents::DocumentDocxService> document_docx;
  // Assessment reports written from Markdown into the practice's report template, or plainly.
  std::shared_ptr<services::DocxService> docx_reports;
  // Structured AI reports written into DOCX files, on the practice's report template.
  std::shared_ptr<services::OnlyOfficeBuilderService> report_builder;
  // Capabilities, signed editor configurations and the guard of the office document server's requests.
  std::shared_ptr<services::office::OfficeSecurity> office;
  // Assessment reports turned into PDF by the office document server.
  std::shared_ptr<services::OfficeConversionService> conversion;
  // Practitioners' secure health messaging: connection tests and sending.
  std::shared_ptr<services::MSSanteService> mssante;
  // Every e-mail of a practice: the secure-messaging road, else the practice's SMTP account, logged.
  std::shared_ptr<services::EmailService> email;
  // AI reports of assessments through the provider adapters, within each practice's monthly quota.
  std::shared_ptr<ai::AIService> ai;
  // The staff calendar's appointment rules (creation, drag and drop, batch) and its cached practitioner list.
  std::shared_ptr<services::RendezVousService> rendezvous;
  // The patient portal's sign-ins, lists and certificates, on a clock the tests may replace.
  std::shared_ptr<portail_patient::PortalService> portal;
};

}  // namespace qn
