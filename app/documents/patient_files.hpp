// The received patient files of the `documents` group: upload (JSON for the patient page's script),
// download and delete. Built on the kit and folded into the group by its factory.
#pragma once

#include <memory>

#include "framework/http/routing.hpp"

namespace qn::sql {
class Database;
}
namespace qn::tmpl {
class Environment;
}
namespace qn::services {
class RedisService;
class StorageService;
}  // namespace qn::services

namespace qn::documents {

http::PageGroup patient_file_routes(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                                    std::shared_ptr<services::RedisService> redis,
                                    std::shared_ptr<services::StorageService> storage);

}  // namespace qn::documents
