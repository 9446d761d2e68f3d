#include "app/documents/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_documents_group(App&) {
  qn::http::PageGroup group("documents", "/documents");
  return group;
}

}  // namespace qn
