/*
 * Runs the three mail batches one after the other on a single database session, and wraps that run
 * as the job of a periodic worker.
 */
#include "desktop/email_reminders.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/services/mail/email_service.hpp"
#include "desktop/periodic_worker.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::desktop {

void send_email_reminders(App& app) {
  auto s = app.db->session();
  try {
    const auto rdv = app.email->send_rappels_rdv_automatiques(s);
    const auto paiement = app.email->send_rappels_paiement_automatiques(s);
    const auto retry = app.email->retry_failed_emails(s);
    QN_LOG_INFO("Rappels de RDV: {}; rappels de paiement: {}; nouvel essai des emails en échec: {}", rdv.dump(),
                paiement.dump(), retry.dump());
  } catch (...) {
    // Undoes what the session has not committed before the error goes on to the caller.
    s.rollback();
    throw;
  }
}

std::unique_ptr<PeriodicWorker> email_reminders_worker(std::shared_ptr<App> app, std::chrono::milliseconds interval) {
  // The job keeps its own share of the App, which therefore lives at least as long as the job.
  auto job = [app = std::move(app)] {
    send_email_reminders(*app);
    return true;
  };
  return std::make_unique<PeriodicWorker>(
      PeriodicWorker::Options{.name = kRemindersThreadName, .period = interval, .job = std::move(job)});
}

}  // namespace qn::desktop
