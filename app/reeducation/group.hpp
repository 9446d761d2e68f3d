// The `reeducation` page group's shared declarations: its services and page type, and its two areas
// (the session pages in routes.cpp, the exports in exports.cpp).
#pragma once

#include <filesystem>
#include <memory>

#include "app/web/page.hpp"

namespace qn::services {
class RedisService;
class PatientService;
}  // namespace qn::services

namespace qn::reeducation {

struct Deps {
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::PatientService> patients;
  std::filesystem::path export_folder;
};
using ReeducationPage = web::Page<Deps>;
using ReeducationGroup = web::Group<Deps>;

void export_routes(ReeducationGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin);

}  // namespace qn::reeducation
