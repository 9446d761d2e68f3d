// Rules every path that places, moves or mails an appointment shares, whichever page group it serves:
// the practitioner's lock that keeps two writers from booking one slot, and how the answer of an
// appointment e-mail reads to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qn::sql {
class Session;
}

namespace qn::services {

struct EmailResult;

namespace scheduling {

// Takes the practitioner's `users` row lock in the session's unit of work (opening it when none is open),
// held until its commit or rollback. Every write that places or moves an appointment takes it before its
// slot check, so that two requests for one practitioner check and insert one after the other; online
// booking takes the same lock. Answers whether the practitioner's row exists.
bool lock_practitioner(sql::Session& s, std::int64_t orthoptiste_id);

// What an appointment e-mail's answer means for the page: sent, switched off by the practice (its text
// holds "désactivée": not sent, no warning), or failed, with the error text when it gave one.
struct MailOutcome {
  enum class Kind { sent, switched_off, failed };
  Kind kind = Kind::failed;
  std::optional<std::string> error;  // a failed answer's text, when not empty

  bool sent() const { return kind == Kind::sent; }
  // A failure with a text to show as a warning; a failure without text reads as a plain success.
  bool warns() const { return kind == Kind::failed && error.has_value(); }
};
MailOutcome mail_outcome(const EmailResult& result);

}  // namespace scheduling
}  // namespace qn::services
