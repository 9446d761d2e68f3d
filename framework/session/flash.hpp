// Flash messages: kept in the session until the next page shows them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qn::session {

class Session;

struct FlashMessage {
  std::string category;  // success, error, warning, info ("message" when none is given)
  std::string message;
};

void flash(Session& session, std::string message, std::string category = "message");

// Removes every pending message from the session and answers them in order.
std::vector<FlashMessage> take_flashes(Session& session);

// Messages whose category is in `categories` (all when empty).
std::vector<FlashMessage> filter_flashes(const std::vector<FlashMessage>& messages,
                                         const std::vector<std::string>& categories);

}  // namespace qn::session
