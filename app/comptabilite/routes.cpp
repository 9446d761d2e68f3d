#include "app/comptabilite/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_comptabilite_group(App&) {
  qn::http::PageGroup group("comptabilite");
  return group;
}

}  // namespace qn
