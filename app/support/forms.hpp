// The practice's ticket creation form (`CreateTicketForm`) and what it reads back for the service.
#pragma once

#include "app/services/support/support_service.hpp"
#include "framework/forms/form.hpp"

namespace qn::support {

// subject, category (the creation form's own wording), priority, description.
forms::Form create_ticket_form();
services::support::TicketInput ticket_input(const forms::Form& form);

}  // namespace qn::support
