// The two model texts that the e-mail settings page offers to copy into the confirmation and
// cancellation templates. They are written in the custom templates' slot syntax, so that the template
// check accepts them as they are offered: the reason's line has no conditional block and stays empty
// when the appointment has no reason.
#pragma once

#include <string_view>

namespace qn::main {

std::string_view model_template_confirmation();
std::string_view model_template_annulation();

}  // namespace qn::main
