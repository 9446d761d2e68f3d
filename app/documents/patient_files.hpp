// The received patient files of the `documents` group: upload (JSON for the patient page's script),
// download and delete. An area of the group (group.hpp).
#pragma once

#include "app/documents/group.hpp"
