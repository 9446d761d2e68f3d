// The address book's page and JSON interface, mounted on the `main` page group.
#pragma once

#include <memory>

namespace qn::http {
class PageGroup;
}
namespace qn::sql {
class Database;
}
namespace qn::tmpl {
class Environment;
}

namespace qn::modules {

void add_contact_routes(http::PageGroup& group, std::shared_ptr<sql::Database> db,
                        std::shared_ptr<const tmpl::Environment> pages);

}  // namespace qn::modules
