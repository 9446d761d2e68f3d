/*
 * Gives page groups their services and enters what the modules declare in the process-wide
 * registries. A group's factory is called with one resolve per parameter, so the parameter's exact
 * type selects the member of App that is handed over. The shared pointers are returned by value,
 * which lets a group keep its service alive. The App members must therefore be filled before the
 * groups are made, since a group receives what the member holds at that moment.
 */
#include "app/module.hpp"

#include <mutex>

#include "app/app.hpp"
#include "app/models/cabinet_key.hpp"
#include "config/config.hpp"
#include "framework/sql/schema.hpp"

namespace qn {

// The services a page group may name. Add one here when a service is added to App.
template <>
const config::Config& resolve<const config::Config&>(App& app) {
  // The one service handed out by reference: app.config must be set before this call, and the
  // configuration must outlive every group that keeps the reference.
  return *app.config;
}
template <>
std::shared_ptr<sql::Database> resolve<std::shared_ptr<sql::Database>>(App& app) {
  return app.db;
}
template <>
std::shared_ptr<const tmpl::Environment> resolve<std::shared_ptr<const tmpl::Environment>>(App& app) {
  return app.templates;
}
template <>
std::shared_ptr<services::KeyManager> resolve<std::shared_ptr<services::KeyManager>>(App& app) {
  return app.key_manager;
}
template <>
std::shared_ptr<services::EncryptionService> resolve<std::shared_ptr<services::EncryptionService>>(App& app) {
  // The type alone tells the two ciphers apart: EncryptionService gives the file cipher,
  // EncryptionServiceV2 the field cipher.
  return app.file_cipher;
}
template <>
std::shared_ptr<services::EncryptionServiceV2> resolve<std::shared_ptr<services::EncryptionServiceV2>>(App& app) {
  return app.field_cipher;
}

template <>
std::shared_ptr<services::UserSessionService> resolve<std::shared_ptr<services::UserSessionService>>(App& app) {
  return app.user_sessions;
}

template <>
std::shared_ptr<services::RedisService> resolve<std::shared_ptr<services::RedisService>>(App& app) {
  return app.redis;
}
template <>
std::shared_ptr<const crypto::SettingsCipher> resolve<std::shared_ptr<const crypto::SettingsCipher>>(App& app) {
  return app.settings_cipher;
}
template <>
std::shared_ptr<services::StorageService> resolve<std::shared_ptr<services::StorageService>>(App& app) {
  return app.storage;
}
template <>
std::shared_ptr<services::StoragePathService> resolve<std::shared_ptr<services::StoragePathService>>(App& app) {
  return app.storage_paths;
}
template <>
std::shared_ptr<services::PatientService> resolve<std::shared_ptr<services::PatientService>>(App& app) {
  return app.patients;
}
template <>
std::shared_ptr<qn::bilans::BilanService> resolve<std::shared_ptr<qn::bilans::BilanService>>(App& app) {
  return app.bilans;
}
template <>
std::shared_ptr<qn::documents::DocumentDocxService> resolve<std::shared_ptr<qn::documents::DocumentDocxService>>(App& app) {
  return app.document_docx;
}
template <>
std::shared_ptr<services::DocxService> resolve<std::shared_ptr<services::DocxService>>(App& app) {
  return app.docx_reports;
}

template <>
std::shared_ptr<services::OnlyOfficeBuilderService> resolve<std::shared_ptr<services::OnlyOfficeBuilderService>>(
    App& app) {
  return app.report_builder;
}

template <>
std::shared_ptr<services::DocumentService> resolve<std::shared_ptr<services::DocumentService>>(App& app) {
  return app.documents;
}
template <>
std::shared_ptr<services::office::OfficeSecurity> resolve<std::shared_ptr<services::office::OfficeSecurity>>(App& app) {
  return app.office;
}
template <>
std::shared_ptr<services::OfficeConversionService> resolve<std::shared_ptr<services::OfficeConversionService>>(App& app) {
  return app.conversion;
}

template <>
std::shared_ptr<services::MSSanteService> resolve<std::shared_ptr<services::MSSanteService>>(App& app) {
  return app.mssante;
}

template <>
std::shared_ptr<services::EmailService> resolve<std::shared_ptr<services::EmailService>>(App& app) {
  return app.email;
}

template <>
std::shared_ptr<ai::AIService> resolve<std::shared_ptr<ai::AIService>>(App& app) {
  return app.ai;
}
template <>
std::shared_ptr<services::RendezVousService> resolve<std::shared_ptr<services::RendezVousService>>(App& app) {
  return app.rendezvous;
}
template <>
std::shared_ptr<portail_patient::PortalService> resolve<std::shared_ptr<portail_patient::PortalService>>(App& app) {
  return app.portal;
}

void register_module_tables() {
  static std::once_flag once;
  // Concurrent callers wait until the first has finished. If the work throws, the flag stays unset
  // and the next call starts again from the first module.
  std::call_once(once, [] {
    auto& registry = sql::TableRegistry::instance();
    for (const auto& m : all_modules()) {
      // A module without tables leaves this function empty, and calling an empty std::function
      // throws. The vector is made afresh by the call, so its tables can be moved out.
      if (m.tables)
        for (auto& t : m.tables()) registry.add(std::move(t));
      // Outside the test above: a module may declare encrypted columns without declaring tables.
      for (const auto& c : m.encrypted_columns) models::register_encrypted_column({c.table, c.column});
    }
  });
}

}  // namespace qn
