/*
 * Builds a fresh one-field form at each call, its textarea carrying a required and a length
 * validator.
 */
#include "app/services/support/reply_form.hpp"

namespace qn::services::support {

forms::Form reply_ticket_form() {
  forms::Form f;
  f.add("content", "Message", forms::FieldKind::textarea,
        {forms::required("Le message ne peut pas être vide"), forms::length(1, 5000)});
  return f;
}

}  // namespace qn::services::support
