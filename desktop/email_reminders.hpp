// The main workstation's mail reminders: the server edition's scheduler runs the reminder batches and the
// retry of failed mails as commands; the desktop edition has no scheduler, so a periodic worker runs them
// at start and then every hour (an appointment is reminded once, a billing session at most once a week).
#pragma once

#include <chrono>
#include <memory>

namespace qn {
struct App;
}

namespace qn::desktop {

class PeriodicWorker;

inline constexpr std::chrono::seconds kRemindersInterval{3600};
inline constexpr const char* kRemindersThreadName = "rappels-emails";

// One run over every practice whose reminders are on: the appointment reminders, the payment reminders,
// then the failed mails sent again, in a database session of its own; the counts go to the log. Errors
// reach the caller.
void send_email_reminders(App& app);

// The worker that runs it at start and then every `interval`.
std::unique_ptr<PeriodicWorker> email_reminders_worker(std::shared_ptr<App> app,
                                                       std::chrono::milliseconds interval = kRemindersInterval);

}  // namespace qn::desktop
