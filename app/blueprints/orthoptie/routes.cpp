/*
 * Builds the orthoptie page group and returns it without any route.
 */
#include "app/blueprints/orthoptie/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_orthoptie_group(App&) {
  qn::http::PageGroup group("orthoptie");
  return group;
}

}  // namespace qn
