#include "app/session_types/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_session_types_group(App&) {
  qn::http::PageGroup group("session_types", "/seances/types-seances");
  return group;
}

}  // namespace qn
