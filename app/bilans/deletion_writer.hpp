// The deletion of an assessment by the form script: one unit of work (e-mail log rows and the billing
// session lose their link, the record and its values go), then its files, then the audit row; a failure
// of the unit leaves record and files.
#pragma once

#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
}
namespace qn::services {
class StorageService;
}

namespace qn::bilans::deletion_writer {

// `storage` null: the files are left where they are.
void delete_bilan(sql::Session& s, services::StorageService* storage, const services::Actor& actor,
                  const models::Bilan& bilan);

}  // namespace qn::bilans::deletion_writer
