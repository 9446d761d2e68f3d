// The patient pages: the list with its search and archived patients, the patient page with its
// timeline, the creation and edit forms, archive, restore, delete, delete-data, and the JSON lookup.
// Every change goes through the patient service; the destructive actions also check that the user may
// open that patient under the sharing grants.
#pragma once

#include <memory>
#include <vector>

#include "framework/http/routing.hpp"

namespace qn::sql {
class Database;
}
namespace qn::tmpl {
class Environment;
}
namespace qn::services {
class PatientService;
class RedisService;
}  // namespace qn::services

namespace qn::patients {

struct PageServices {
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<const tmpl::Environment> pages;
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::PatientService> patients;
};

// The route table of the `patients` group (relative to /patients).
std::vector<http::RouteSpec> routes(const PageServices& services);

}  // namespace qn::patients
