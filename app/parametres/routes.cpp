#include "app/parametres/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_parametres_group(App&) {
  qn::http::PageGroup group("parametres", "/parametres");
  return group;
}

}  // namespace qn
