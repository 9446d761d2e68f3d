// The answer box of a ticket (`ReplyTicketForm`), on the practice's page and in the back office.
#pragma once

#include "framework/forms/form.hpp"

namespace qn::services::support {

// content: required ("Le message ne peut pas être vide"), 1 to 5000 characters.
forms::Form reply_ticket_form();

}  // namespace qn::services::support
