#include "app/bilans/group.hpp"

namespace qn::bilans {

void print_routes(BilanGroup&, const web::Guard&) {}

}  // namespace qn::bilans
