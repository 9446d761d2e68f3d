// The desktop edition's first-run page (/desktop/setup): the practice and its administrator, created on
// the main workstation before any practice exists.
#pragma once

#include <functional>

namespace qn {
struct App;
}
namespace qn::http {
class PageGroup;
}

namespace qn::desktop {

// The `desktop` page group: the setup form, open without sign-in and checking its own CSRF token.
// `practice_exists` tells whether the practice is there (the page then sends to the login page).
http::PageGroup setup_group(App& app, std::function<bool()> practice_exists);

}  // namespace qn::desktop
