#include "app/main/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_main_group(App&) {
  qn::http::PageGroup group("main");
  return group;
}

}  // namespace qn
