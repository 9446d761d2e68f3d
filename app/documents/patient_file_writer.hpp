// The records of a patient's received files: each write commits, then leaves its audit row.
#pragma once

#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct PatientFile;
}
namespace qn::services {
class StorageService;
}

namespace qn::documents::patient_file_writer {

// Stores the row of a file already in storage; when the row cannot be written, the stored object goes
// (no row would name it) and the failure is rethrown.
models::PatientFile add_file(sql::Session& s, services::StorageService& storage, const services::Actor& actor,
                             const models::PatientFile& row);

// Removes the stored object (a refusal is logged: the row goes all the same), then the row.
void delete_file(sql::Session& s, services::StorageService& storage, const services::Actor& actor,
                 const models::PatientFile& file);

}  // namespace qn::documents::patient_file_writer
