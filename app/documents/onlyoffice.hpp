// A prescription's or certificate's DOCX in the office editor: the editor page, its signed configuration,
// and the file and save callback the document server calls with a capability instead of a signed-in user.
// An area of the `documents` group (group.hpp).
#pragma once

#include "app/documents/group.hpp"
