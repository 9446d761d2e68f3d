#include "app/api/sync_api.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_sync_api_group(App&) {
  qn::http::PageGroup group("sync_api");
  return group;
}

}  // namespace qn
