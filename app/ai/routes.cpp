#include "app/ai/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_ai_group(App&) {
  qn::http::PageGroup group("ai");
  return group;
}

}  // namespace qn
