#include "app/web/submit.hpp"

#include "app/web/page.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/deadlock.hpp"
#include "framework/sql/errors.hpp"

namespace qn::web {

namespace {

const Texts& submit_texts(const detail::RouteBehaviour* route) {
  static const Texts kOutsideARoute;
  return route ? route->texts : kOutsideARoute;
}

}  // namespace

http::Response submit(PageBase& page, bool valid, const ShowForm& show, const WriteForm& write) {
  if (!valid || !forms::is_submitted(page.req)) return show();
  const detail::RouteBehaviour* route = detail::route_of(page.req);
  const Texts& texts = submit_texts(route);
  const std::string& endpoint = route ? route->endpoint : page.req.endpoint;
  try {
    return write();
  } catch (const Refusal&) {
    throw;  // lands where it says
  } catch (const http::UserError& e) {
    if (e.status == 404) throw;
    web::rollback_quietly(page.req);
    detail::log_refusal(endpoint, e.what());
    page.flash(texts.prefix + e.message, "error");
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    if (http::pool_refusal(e)) throw;  // the adapter's 503
    if (sql::is_retryable(e) && route && route->retry.rerun) throw;
    web::rollback_quietly(page.req);
    const auto* db = dynamic_cast<const sql::DatabaseError*>(&e);
    if (db && db->kind == sql::ErrorKind::value_too_long) {
      detail::log_refusal(endpoint, e.what());
      page.flash(detail::too_long_text(db->column), "error");
      return show();
    }
    detail::log_failure(endpoint, texts, e.what());
    page.flash(texts.failure, "error");
  }
  return show();
}

http::Response submit(PageBase& page, forms::Form& form, const ShowForm& show, const WriteForm& write) {
  return submit(page, forms::validate_on_submit(form, page.req), show, write);
}

}  // namespace qn::web
