// An HTTP failure whose origin writes its own log lines (a count now and then rather than a line per
// request): answered as any HttpError, without the adapter's error line.
#pragma once

#include "framework/http/errors.hpp"

namespace qn::http {

struct LoggedError : HttpError {
  using HttpError::HttpError;
};

}  // namespace qn::http
