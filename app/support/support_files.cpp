#include "app/support/support_files.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_support_files_group(App&) {
  qn::http::PageGroup group("support_files", "/api/support");
  return group;
}

}  // namespace qn
