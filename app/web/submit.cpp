/*
 * Runs the write behind a form post and turns what it throws into a page answer. The overload
 * taking a form validates it and hands over to the one taking a flag, which sorts exceptions into
 * those passed on to the adapter and those answered here. For the latter it rolls back, logs,
 * words the text, places it on a field or in a flash, then shows the page. A follow-up step run
 * inside the write has its own catch, so its failure leaves the write's answer standing.
 */
#include "app/web/submit.hpp"

#include "app/web/page.hpp"
#include "framework/forms/form.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/response.hpp"
#include "framework/http/unavailable.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/deadlock.hpp"
#include "framework/sql/errors.hpp"

namespace qn::web {

namespace {

const Texts& submit_texts(const detail::RouteBehaviour* route) {
  // Static, so the reference returned outside a route stays valid after the call.
  static const Texts kOutsideARoute;
  return route ? route->texts : kOutsideARoute;
}

// The page's own words for `e` when it has some, else the step's.
std::string worded(const SubmitOptions& options, const std::exception& e, std::string text) {
  if (options.word)
    if (std::string own = options.word(e); !own.empty()) return own;
  return text;
}

}  // namespace

http::Response submit(PageBase& page, bool valid, const ShowForm& show, const WriteForm& write,
                      const SubmitOptions& options) {
  // The second test matters to callers passing their own flag, which may be true on a GET.
  if (!valid || !forms::is_submitted(page.req)) return show();
  const detail::RouteBehaviour* route = detail::route_of(page.req);
  const Texts& texts = options.texts ? *options.texts : submit_texts(route);
  const std::string& endpoint = route ? route->endpoint : page.req.endpoint;
  std::string text;
  bool refused = false;  // else failed
  try {
    // The order of the handlers counts: the broad std::exception one comes last, and a Refusal is
    // taken out before the UserError branch could reword it.
    return write();
  } catch (const Refusal&) {
    throw;  // lands where it says
  } catch (const http::UserError& e) {
    if (e.status == 404 && !options.not_found_refused) throw;
    // Rolled back before worded(), so a page's own wording that queries the database does not run
    // in the failed transaction.
    web::rollback_quietly(page.req);
    detail::log_refusal(endpoint, e.what());
    refused = true;
    text = worded(options, e, texts.prefix + e.message);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    if (http::unavailable(e)) throw;  // the adapter's 503
    // Rethrown before any logging or flash, so an attempt that will be rerun leaves no message
    // behind.
    if (sql::is_retryable(e) && route && route->retry.rerun) throw;
    web::rollback_quietly(page.req);
    // Null for an exception that is no database error, which then takes the failure branch.
    const auto* db = dynamic_cast<const sql::DatabaseError*>(&e);
    if (db && db->kind == sql::ErrorKind::value_too_long) {
      detail::log_refusal(endpoint, e.what());
      refused = true;
      text = worded(options, e, detail::too_long_text(db->column));
    } else {
      detail::log_failure(endpoint, texts, e.what());
      text = worded(options, e, texts.failure);
    }
  }
  const std::string& field = refused ? options.refusal_field : options.failure_field;
  if (!field.empty() && options.form) options.form->add_error(field, std::move(text));
  else page.flash(text, "error");
  if (refused && options.refused) return options.refused();
  http::Response res = show();
  // Zero tests false and keeps the status show() gave.
  if (const int status = refused ? options.refused_status : options.failed_status) res.status = status;
  return res;
}

http::Response submit(PageBase& page, forms::Form& form, const ShowForm& show, const WriteForm& write,
                      SubmitOptions options) {
  // A form the caller set in the options is kept; the options are taken by value so this can be
  // filled in.
  if (!options.form) options.form = &form;
  return submit(page, forms::validate_on_submit(form, page.req), show, write, options);
}

bool partial(PageBase& page, const Partial& how, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    web::rollback_quietly(page.req);
    detail::log_failure({}, Texts{.log = how.log}, e.what());  // the failure's text cut and escaped, as the step's own
    if (how.lead.empty()) return false;
    std::string text = how.lead;
    if (how.otherwise) {
      const auto* refusal = dynamic_cast<const http::UserError*>(&e);
      text += refusal ? refusal->message : *how.otherwise;
    }
    page.flash(text, "warning");
    return false;
  }
}

}  // namespace qn::web
