// The `public_booking` page group; its routes come with the pages it serves.
#include "app/models/portail_patient.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("public_booking", "/public/rdv");
  return group;
}

}  // namespace

Module public_booking() {
  return {.name = "public_booking", .group = page_group<&make_group>(), .tables = models::public_booking_tables,
          .csrf_exempt = {"*"}};
}

}  // namespace qn::modules
