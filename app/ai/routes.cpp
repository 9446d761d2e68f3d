// The `ai` page group (its routes come with the pages it serves) and the assistant's sessions.
#include "app/ai/chatbot.hpp"
#include "app/module.hpp"

namespace qn::ai {

http::PageGroup make_group() {
  http::PageGroup group("ai");
  return group;
}

}  // namespace qn::ai

namespace qn::modules {

Module ai() {
  return {.name = "ai", .group = page_group<&ai::make_group>(), .prefix = "/ai", .install = ai::init_chatbot};
}

}  // namespace qn::modules
