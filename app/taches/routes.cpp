#include "app/taches/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_taches_group(App&) {
  qn::http::PageGroup group("taches");
  return group;
}

}  // namespace qn
