// The practice's ticket creation form (`CreateTicketForm`) and what it reads back for the service.
#pragma once

#include "app/services/support/support_service.hpp"
#include "framework/forms/form.hpp"

namespace qn::support {

// The longest description a ticket takes, as a message's text: every list answer carries it.
inline constexpr std::size_t kMaxDescription = 5000;
inline constexpr const char* kDescriptionTooLong = "La description ne peut pas dépasser 5000 caractères";

// subject, category (the creation form's own wording), priority, description.
forms::Form create_ticket_form();
services::support::TicketInput ticket_input(const forms::Form& form);

}  // namespace qn::support
