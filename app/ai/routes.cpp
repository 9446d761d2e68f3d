// The `ai` page group (its routes come with the pages it serves) and the assistant's sessions.
#include "app/ai/chatbot.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::ai {

http::PageGroup make_group() {
  http::PageGroup group("ai");
  return group;
}

}  // namespace qn::ai

namespace qn::modules {

Module ai() {
  return {.name = "ai", .group = page_group<&ai::make_group>(), .prefix = "/ai", .tables = models::parametres_ia_tables, .install = ai::init_chatbot};
}

}  // namespace qn::modules
