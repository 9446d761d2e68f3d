// The `portail_patient` page group; its routes come with the pages it serves.
#include "app/models/portail_patient.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::portail_patient {

http::PageGroup make_group() {
  http::PageGroup group("portail_patient");
  return group;
}

}  // namespace qn::portail_patient

namespace qn::modules {

Module portail_patient() {
  return {.name = "portail_patient", .group = page_group<&portail_patient::make_group>(), .prefix = "/portail-patient",
          .tables = models::portail_patient_tables};
}

}  // namespace qn::modules
