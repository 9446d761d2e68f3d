// The signed-in user as far as a request has loaded it, for code that must not load it (the data layer's
// observers, which may not run statements of their own).
#pragma once

#include <memory>

namespace qn::http {
class Request;
}

namespace qn::session {

class AuthUser;

// The signed-in user when this request has already loaded it, else null; never loads it.
std::shared_ptr<AuthUser> loaded_user(const http::Request& req);

}  // namespace qn::session
