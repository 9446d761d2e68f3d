// The `notifications` page group under /api/notifications: the small JSON answers behind the header badges
// (late payments, next appointment, unread support replies). Every failure is logged and answered 500
// "Erreur serveur"; a refused right answers 403 {"error": "Permissions insuffisantes"}.
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/models/roles.hpp"
#include "app/module.hpp"
#include "app/notifications/notifications_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "app/web/page.hpp"

namespace qn::notifications {

namespace {

// Reached by the handlers as page.deps. Only the late-payment handlers use the Redis service,
// passed on as a raw pointer that may be null; the page keeps the shared ownership.
struct Deps {
  std::shared_ptr<services::RedisService> redis;
};
using NotificationPage = web::Page<Deps>;

constexpr const char* kRefused = "Permissions insuffisantes";

// Called once per request, so the delays and the appointment labels of one answer rest on the same
// instant.
sql::Timestamp request_now() { return utils::local_reading(std::chrono::system_clock::now()); }

// For text that is already serialized, such as a cached answer: it goes out as it is, without
// being parsed and dumped again.
http::Response json_text(std::string text) { return http::Response(200, std::move(text), "application/json"); }

http::Response get_retards_paiement(NotificationPage& page) {
  return json_text(retards_paiement(page.db(), page.deps.redis.get(), page.user(), request_now()));
}

// Only the list entry is dropped. The count entry lives on until it expires, so the badge number
// may lag behind a freshly computed list.
http::Response invalidate_retards(NotificationPage& page) {
  invalidate_retards_cache(page.deps.redis.get(), page.cabinet_id());
  return http::Response::json(nlohmann::ordered_json{{"success", true}, {"message", "Cache invalidé"}});
}

http::Response get_retards_count(NotificationPage& page) {
  return json_text(retards_count(page.db(), page.deps.redis.get(), page.user(), request_now()));
}

// Takes no cache: the answer depends on the current time and is worked out on each call.
http::Response get_prochain_patient(NotificationPage& page) {
  return http::Response::json(prochain_patient(page.db(), page.user(), request_now()));
}

http::Response get_support_unread_count(NotificationPage& page) {
  return http::Response::json(support_unread_count(page.db(), page.user()));
}

http::Response get_support_unread_list(NotificationPage& page) {
  return http::Response::json(support_unread_list(page.db(), page.user()));
}

// The log texts end in ": " so that the error's detail can follow; the client sees only the fixed
// failure text.
web::Texts failing(const char* log) { return {.failure = "Erreur serveur", .log = log}; }

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis) {
  const web::Guard guard(db, redis);
  web::Group<Deps> group("notifications", db, pages, Deps{redis}, web::Policy::json());
  // The super-administrator is sent to the back office before any right is read.
  const http::RouteOptions no_superadmin = access::Guards(db).no_superadmin();
  // One guard for all three late-payment routes, so whoever may read the list may also drop its
  // cache entry.
  const auto accounts = guard.permission("comptabilite", "read", kRefused);
  const auto planning = guard.permission("planning", "read", kRefused);
  // A patient's portal account reads no practice's tickets.
  const auto staff = guard.roles({models::roles::kAdmin, models::roles::kPraticien, models::roles::kOrthoptiste,
                                  models::roles::kSecretaire, models::roles::kSuperAdmin},
                                 kRefused, "");
  // The two support routes leave out no_superadmin on purpose: the service has a branch for the
  // super-administrator, who sees the waiting tickets of every practice. Adding the option there
  // would send that user away before the branch is reached. The cache route is a POST because it
  // changes state.
  group.routes({
      {"/retards-paiement", "get_retards_paiement", http::GET, get_retards_paiement, accounts,
       failing("Erreur lors de la récupération des retards de paiement: "), {}, false, no_superadmin},
      {"/retards-paiement/invalidate-cache", "invalidate_retards_cache", http::POST, invalidate_retards, accounts,
       failing("Erreur lors de l'invalidation du cache: "), {}, false, no_superadmin},
      {"/retards-paiement/count", "get_retards_count", http::GET, get_retards_count, accounts,
       failing("Erreur lors du comptage des retards: "), {}, false, no_superadmin},
      {"/prochain-patient", "get_prochain_patient", http::GET, get_prochain_patient, planning,
       failing("Erreur lors de la récupération du prochain patient: "), {}, false, no_superadmin},
      {"/support/unread-count", "get_support_unread_count", http::GET, get_support_unread_count, staff,
       failing("Erreur lors du comptage des tickets non lus: ")},
      {"/support/unread-list", "get_support_unread_list", http::GET, get_support_unread_list, staff,
       failing("Erreur lors de la récupération des tickets non lus: ")},
  });
  return group.build();
}

}  // namespace qn::notifications

namespace qn::modules {

// The prefix goes before each path of the table, giving for instance
// /api/notifications/support/unread-count.
Module notifications() {
  return {.name = "notifications", .group = page_group<&notifications::make_group>(), .prefix = "/api/notifications"};
}

}  // namespace qn::modules
