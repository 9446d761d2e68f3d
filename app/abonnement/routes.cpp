#include "app/abonnement/routes.hpp"

#include "app/factory.hpp"

namespace qn {

http::PageGroup make_abonnement_group(App&) {
  qn::http::PageGroup group("abonnement", "/parametres");
  return group;
}

}  // namespace qn
