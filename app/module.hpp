// Feature modules: each module is one entry of the ordered list in app/modules.cpp, which create_app,
// the launcher and the test fixtures walk. docs/adding-a-module.md says how to add one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/http/routing.hpp"

namespace qn::crypto {
class SettingsCipher;
}

namespace qn::config {
struct Config;
}
namespace qn::sql {
struct Table;
class Database;
}  // namespace qn::sql
namespace qn::tmpl {
class Environment;
}
namespace qn::services {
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
namespace qn::portail_patient {
class PortalService;
}
namespace qn::ai {
class AIService;
}

namespace qn {

struct App;

// A service handed to a page group that names it as a parameter of its factory; one specialisation
// per service (defined in app/module.cpp). Naming any other type fails to link.
template <class T>
T resolve(App& app);
template <>
const config::Config& resolve<const config::Config&>(App& app);
template <>
std::shared_ptr<sql::Database> resolve<std::shared_ptr<sql::Database>>(App& app);
template <>
std::shared_ptr<const tmpl::Environment> resolve<std::shared_ptr<const tmpl::Environment>>(App& app);
template <>
std::shared_ptr<services::KeyManager> resolve<std::shared_ptr<services::KeyManager>>(App& app);
template <>
std::shared_ptr<services::EncryptionService> resolve<std::shared_ptr<services::EncryptionService>>(App& app);
template <>
std::shared_ptr<services::EncryptionServiceV2> resolve<std::shared_ptr<services::EncryptionServiceV2>>(App& app);
template <>
std::shared_ptr<services::UserSessionService> resolve<std::shared_ptr<services::UserSessionService>>(App& app);
template <>
std::shared_ptr<services::RedisService> resolve<std::shared_ptr<services::RedisService>>(App& app);

template <>
std::shared_ptr<const crypto::SettingsCipher> resolve<std::shared_ptr<const crypto::SettingsCipher>>(App& app);
template <>
std::shared_ptr<services::StorageService> resolve<std::shared_ptr<services::StorageService>>(App& app);
template <>
std::shared_ptr<services::StoragePathService> resolve<std::shared_ptr<services::StoragePathService>>(App& app);
template <>
std::shared_ptr<services::PatientService> resolve<std::shared_ptr<services::PatientService>>(App& app);
template <>
std::shared_ptr<qn::bilans::BilanService> resolve<std::shared_ptr<qn::bilans::BilanService>>(App& app);
template <>
std::shared_ptr<services::DocumentService> resolve<std::shared_ptr<services::DocumentService>>(App& app);
template <>
std::shared_ptr<qn::documents::DocumentDocxService> resolve<std::shared_ptr<qn::documents::DocumentDocxService>>(App& app);
template <>
std::shared_ptr<services::DocxService> resolve<std::shared_ptr<services::DocxService>>(App& app);
template <>
std::shared_ptr<services::OnlyOfficeBuilderService> resolve<std::shared_ptr<services::OnlyOfficeBuilderService>>(App& app);
template <>
std::shared_ptr<services::office::OfficeSecurity> resolve<std::shared_ptr<services::office::OfficeSecurity>>(App& app);
template <>
std::shared_ptr<services::OfficeConversionService> resolve<std::shared_ptr<services::OfficeConversionService>>(App& app);
template <>
std::shared_ptr<services::MSSanteService> resolve<std::shared_ptr<services::MSSanteService>>(App& app);
template <>
std::shared_ptr<services::EmailService> resolve<std::shared_ptr<services::EmailService>>(App& app);
template <>
std::shared_ptr<ai::AIService> resolve<std::shared_ptr<ai::AIService>>(App& app);
template <>
std::shared_ptr<services::RendezVousService> resolve<std::shared_ptr<services::RendezVousService>>(App& app);
template <>
std::shared_ptr<portail_patient::PortalService> resolve<std::shared_ptr<portail_patient::PortalService>>(App& app);

using GroupFactory = std::function<http::PageGroup(App&)>;

namespace detail {
template <class... Args>
http::PageGroup make_group_with(http::PageGroup (*make)(Args...), App& app) {
  return make(resolve<Args>(app)...);
}
}  // namespace detail

// The factory of a page group whose function names the services it needs, e.g.
// `http::PageGroup make_patients_group(std::shared_ptr<sql::Database> db, const config::Config& cfg);`
template <auto Make>
GroupFactory page_group() {
  return [](App& app) { return detail::make_group_with(Make, app); };
}

// A switch of an administrative command (`--dry-run`) with its help text, or an option that takes a
// value (`--cabinet 12`).
struct CommandFlag {
  std::string name;
  std::string help;
  bool takes_value = false;
};

// What the command line gave a command: the names of its switches that were set, and the options given
// with their values.
struct CommandArgs {
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::string, std::less<>> values;
  // Every argument after the command's name, for a command that reads its own options (raw_args).
  std::vector<std::string> rest;
  bool has(std::string_view flag) const { return flags.contains(flag); }
  std::optional<std::string> value(std::string_view option) const {
    const auto it = values.find(option);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// An administrative command of the launcher (`quillarion NAME`); answers the process's exit status.
struct Command {
  std::string name;
  std::string description;
  std::function<int(App&, const CommandArgs&)> run;
  std::vector<CommandFlag> flags = {};
  // The command parses its arguments itself (CommandArgs::rest), its help included.
  bool raw_args = false;
};

struct EncryptedColumnRef {
  std::string table;
  std::string column;
};

struct Module {
  std::string name;
  // The page group and the prefix it is mounted under (none: the group's own prefix).
  GroupFactory group;
  std::optional<std::string> prefix;
  // The tables the module's models declare; the schema is created and migrated from them.
  std::function<std::vector<sql::Table>()> tables;
  // Columns enciphered under the practice key: a practice holding such data never gets a second key.
  std::vector<EncryptedColumnRef> encrypted_columns;
  // Route functions of the group that take outside posts without a CSRF token (besides the routes
  // marked so in the route table); "*" exempts the whole group.
  std::vector<std::string> csrf_exempt;
  // Run once the groups are mounted: context processors, hooks.
  std::function<void(App&)> install;
  std::vector<Command> commands;
};

// Mounts the module's page group with its CSRF exemptions (create_app does it for every module).
void mount_page_group(App& app, const Module& m);

// Every module, in mounting order.
const std::vector<Module>& all_modules();

// Puts every module's tables in the table registry and its encrypted columns in theirs; runs once.
// create_app calls it; so do suites that build a schema without an application.
void register_module_tables();

}  // namespace qn
