#include "app/portail_patient/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_portail_patient_group(App&) {
  qn::http::PageGroup group("portail_patient");
  return group;
}

}  // namespace qn
