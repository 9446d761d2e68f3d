// The feature modules in their mounting order: a group mounted earlier wins an address that two
// groups declare. A new module is its folder (see docs/adding-a-module.md) and one line here.
#include "app/module.hpp"

#define QN_MODULES(M) \
  M(foundation) \
  M(auth) \
  M(patients) \
  M(comptabilite) \
  M(bilans) \
  M(dem_test) \
  M(ai) \
  M(superadmin) \
  M(reeducation) \
  M(orthoptie) \
  M(taches) \
  M(planning) \
  M(portail_patient) \
  M(statistiques) \
  M(abonnement) \
  M(parametres) \
  M(documents) \
  M(session_types) \
  M(redis_api) \
  M(notifications) \
  M(sync_api) \
  M(support_files) \
  M(support) \
  M(main) \
  M(public_booking)

namespace qn {

namespace modules {
#define QN_DECLARE_MODULE(name) Module name();
QN_MODULES(QN_DECLARE_MODULE)
#undef QN_DECLARE_MODULE
}  // namespace modules

const std::vector<Module>& all_modules() {
#define QN_MODULE_ENTRY(name) modules::name(),
  static const std::vector<Module> list{QN_MODULES(QN_MODULE_ENTRY)};
#undef QN_MODULE_ENTRY
  return list;
}

}  // namespace qn
