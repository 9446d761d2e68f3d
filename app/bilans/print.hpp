// The print views of an assessment: the sections they lay out, in the practitioner's order and without
// the hidden ones, and the act lookup's routes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/bilans/group.hpp"

namespace qn::models {
struct Bilan;
}

namespace qn::bilans {

// Each section {id, title, rows: [{label, value}], text, hidden}, in the stored order (`sections_order`;
// identifiers it does not name follow in their usual order, unknown ones are ignored). The print page
// (all = false) leaves out the hidden sections and those with nothing to show; the editable page gets
// them all, each with its `hidden` flag.
nlohmann::ordered_json print_sections(const models::Bilan& bilan, const std::optional<std::string>& davis_conclusion,
                                      bool all);

// GET /api/acte-for-type and POST /api/seed-actes-defaults.
void act_routes(BilanGroup& group, const web::Guard& guard);

}  // namespace qn::bilans
