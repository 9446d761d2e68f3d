// The texts both kinds of form template (the assessments', the sessions') refuse with.
#pragma once

namespace qn::services {

// A structure sent by the template editor that is not a list of tab objects.
inline constexpr const char* kTemplateStructureInvalid = "Structure du template invalide";

}  // namespace qn::services
