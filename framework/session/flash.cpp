/*
 * Queues messages in the session as a JSON array of [category, message] pairs under one key: flash
 * appends a pair, take_flashes removes the whole list and converts it, and filter_flashes selects
 * from the converted messages without touching the session.
 */
#include "framework/session/flash.hpp"

#include <algorithm>

#include "framework/session/session.hpp"

namespace qn::session {

namespace {
constexpr const char* kKey = "_flashes";
}

void flash(Session& session, std::string message, std::string category) {
  nlohmann::json list = nlohmann::json::array();
  // A stored value that is not an array is dropped and replaced by a new list.
  if (const auto* cur = session.find(kKey); cur && cur->is_array()) list = *cur;
  list.push_back(nlohmann::json::array({std::move(category), std::move(message)}));
  session.set(kKey, std::move(list));
}

std::vector<FlashMessage> take_flashes(Session& session) {
  std::vector<FlashMessage> out;
  if (!session.contains(kKey)) return out;
  auto list = session.pop(kKey);
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    // Entries of any other shape are skipped, so the get calls below cannot throw a type error.
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      out.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
    }
  }
  return out;
}

std::vector<FlashMessage> filter_flashes(const std::vector<FlashMessage>& messages,
                                         const std::vector<std::string>& categories) {
  if (categories.empty()) return messages;
  std::vector<FlashMessage> out;
  for (const auto& m : messages) {
    if (std::find(categories.begin(), categories.end(), m.category) != categories.end()) out.push_back(m);
  }
  return out;
}

}  // namespace qn::session
