/*
 * Serialises writers on a practitioner's row and sorts an e-mail answer into the outcome a page
 * can show.
 */
#include "app/services/scheduling/appointment_rules.hpp"

#include "app/services/mail/email_service.hpp"
#include "framework/sql/database.hpp"

namespace qn::services::scheduling {

bool lock_practitioner(sql::Session& s, std::int64_t orthoptiste_id) { return s.lock_row("users", orthoptiste_id); }

MailOutcome mail_outcome(const EmailResult& result) {
  // Tested before `success`, so an answer that reports success but says "désactivée" is not shown
  // as sent.
  const bool switched_off = result.message && result.message->find("désactivée") != std::string::npos;
  if (switched_off) return {MailOutcome::Kind::switched_off, std::nullopt};
  if (result.success) return {MailOutcome::Kind::sent, std::nullopt};
  if (result.message && !result.message->empty()) return {MailOutcome::Kind::failed, result.message};
  return {MailOutcome::Kind::failed, std::nullopt};
}

}  // namespace qn::services::scheduling
