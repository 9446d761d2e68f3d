#include "app/bilans/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_bilans_group(App&) {
  qn::http::PageGroup group("bilans");
  return group;
}

}  // namespace qn
