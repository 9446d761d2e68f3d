// A prescription's or certificate's DOCX in the office editor: the editor page, its signed configuration,
// and the file and save callback the document server calls with a capability instead of a signed-in user.
// Folded into the `documents` group by its factory.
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
namespace office {
class OfficeSecurity;
}
}  // namespace qn::services

namespace qn::documents {

class DocumentDocxService;

http::PageGroup onlyoffice_routes(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                                  std::shared_ptr<services::RedisService> redis,
                                  std::shared_ptr<services::StorageService> storage,
                                  std::shared_ptr<documents::DocumentDocxService> docx,
                                  std::shared_ptr<services::office::OfficeSecurity> office);

}  // namespace qn::documents
