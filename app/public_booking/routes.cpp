// The `public_booking` page group; its routes come with the pages it serves.
#include "app/models/portail_patient.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::public_booking {

http::PageGroup make_group() {
  http::PageGroup group("public_booking", "/public/rdv");
  return group;
}

}  // namespace qn::public_booking

namespace qn::modules {

Module public_booking() {
  return {.name = "public_booking", .group = page_group<&public_booking::make_group>(), .tables = models::public_booking_tables,
          .csrf_exempt = {"*"}};
}

}  // namespace qn::modules
