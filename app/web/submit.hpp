// The one step of a form page: the form shown, a refusal or a failure shown again with what was typed, a
// deadlock left to the route's retry, and the caller's answer once the write is done.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace qn::http {
class Request;
class Response;
}  // namespace qn::http
namespace qn::forms {
class Form;
}

namespace qn::web {

class PageBase;
struct Texts;

namespace detail {
struct RouteBehaviour;
// The row the kit's adapter is running for the request (null outside a kit route).
const RouteBehaviour* route_of(const http::Request& req);
}  // namespace detail

// Answers the form page as it stands: filled for a GET, or with what was posted, its errors and the
// messages flashed.
using ShowForm = std::function<http::Response()>;
// Writes what the form holds through the service and answers the caller's redirect.
using WriteForm = std::function<http::Response()>;

// What one form page changes in the step's answers; `{}` is the step as described below.
struct SubmitOptions {
  // This form's texts instead of the route's: a page with two forms, a log line naming the record.
  const Texts* texts = nullptr;
  // The text for an error the page words itself (a duplicate read from the database's error, a service's
  // refusal of its own kind, one text whatever failed); empty: the step's text. Asked, after the
  // rollback, for each refusal and failure the step answers (never for what goes through).
  std::function<std::string(const std::exception&)> word;
  // Set: a refusal's text, a failure's text, goes on this field of `form` as its error instead of being
  // flashed (a page that shows no flashed message, a refusal about one field). The form overload sets
  // `form` to its own.
  std::string refusal_field;
  std::string failure_field;
  forms::Form* form = nullptr;
  // A 404 refusal (an http::UserError, not a web::Refusal) names a record the post chose (a patient picked in
  // the form), not the page's: refused like the others instead of going through to the adapter.
  bool not_found_refused = false;
  // The answer to a refusal instead of `show` (a redirect back to the page, its text flashed).
  ShowForm refused;
  // Not 0: the status of the page `show` answers after a refusal (400) or a failure (500).
  int refused_status = 0;
  int failed_status = 0;
};

// A form page's handler in one call. A GET, or a post the form refuses (forms::validate_on_submit), is
// answered by `show`. Otherwise `write` runs, and its answer is the page's; when it throws:
//  - a refusal (an http::UserError but a 404 or a web::Refusal), or a text longer than its column, rolls
//    back and flashes the refusal's text after the route's `texts.prefix` ("Texte trop long pour le champ
//    « column »." for the column), then `show` answers with what was typed;
//  - a deadlock, a lock time-out or a serialisation failure (sql::is_retryable) on a row marked
//    `web::retried` goes through to the retry, which runs the handler again; on any other row it is a
//    failure as below;
//  - an http::HttpError (a 404 and every other status, the pool's 503), a 404 UserError or a
//    web::Refusal goes through to the adapter, which answers as for any handler;
//  - any other failure rolls back, is logged after the route's `texts.log` (else its endpoint), and the
//    route's `texts.failure` is flashed; `show` answers. The database's own text reaches only the log.
// `options` rewords, places or answers a refusal and a failure otherwise (SubmitOptions above).
http::Response submit(PageBase& page, forms::Form& form, const ShowForm& show, const WriteForm& write,
                      SubmitOptions options = {});
// The same for a post the handler checked beyond what the form checks (a choice among the records the
// user may see): `valid` false, or a GET, shows the form.
http::Response submit(PageBase& page, bool valid, const ShowForm& show, const WriteForm& write,
                      const SubmitOptions& options = {});

// How a page words a step that follows its saved write and may fail without undoing it (the report an AI
// service writes for a saved assessment, the billing row it adds): the answer is still the save's, and
// the page says beside it what did not happen.
struct Partial {
  // Flashed as a warning when the step fails; empty: nothing is flashed (the caller answers from the
  // step's outcome, or the step was only worth trying).
  std::string lead;
  // Set: the failure's reason follows the lead, a refusal's own text (an http::UserError) or this text for
  // any other failure, whose own text reaches only the log.
  std::optional<std::string> otherwise;
  // The log line's lead; the error's text follows it.
  std::string log;
};
// Runs `step` from `write`, once its save is committed. Whatever the step throws (a deadlock too: the
// handler run again would save twice) rolls back what the step left pending, never what was committed,
// is logged after `how.log` and flashed as `how` words it; the answer is false. True when the step went
// through.
bool partial(PageBase& page, const Partial& how, const std::function<void()>& step);

}  // namespace qn::web
