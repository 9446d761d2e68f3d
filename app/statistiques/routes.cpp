#include "app/statistiques/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_statistiques_group(App&) {
  qn::http::PageGroup group("statistiques");
  return group;
}

}  // namespace qn
