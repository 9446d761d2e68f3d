#include "app/patients/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_patients_group(App&) {
  qn::http::PageGroup group("patients");
  return group;
}

}  // namespace qn
