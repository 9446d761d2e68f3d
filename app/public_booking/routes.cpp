#include "app/public_booking/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_public_booking_group(App&) {
  qn::http::PageGroup group("public_booking", "/public/rdv");
  return group;
}

}  // namespace qn
