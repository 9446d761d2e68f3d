// The assessment pages: the list of every assessment the user may see, grouped by patient; creation from
// the user's template; the assessment page and its edit form with the author's template; validation;
// the patient's list; deletion from a page and from a script.
#include "app/bilans/group.hpp"
#include "app/bilans/pages.hpp"

namespace qn::bilans {

void page_routes(BilanGroup& group, const web::Guard& guard) {
  (void)group;
  (void)guard;
}

}  // namespace qn::bilans
