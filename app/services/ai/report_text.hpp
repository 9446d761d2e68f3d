// The text side of an AI assessment report: the prompt built from the gathered data, the names put in
// place of the placeholders, the links of stored test images, and the test images a report must show.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::ai {

struct ReportNames {
  std::string patient_first, patient_last;
  std::string practitioner_first, practitioner_last;
};

// Every name placeholder of a report replaced, in a fixed order ({{NOM_PATIENT}} before {{NOM}}...).
std::string fill_name_placeholders(std::string text, const ReportNames& names);

// "/uploads/bilans/<path>" for a stored path (backslashes as slashes, no leading "/" or "uploads/"),
// nothing for an empty one.
std::optional<std::string> build_upload_url(const std::optional<std::string>& stored);

// The five test image fields in their fixed order, with the DEM row counted only when `has_dem`.
// `paths` maps an image field to its stored path.
struct TestImages {
  std::map<std::string, std::string> paths;
  bool has_dem = false;
};

// Adds, after the line that first mentions each test (or at the end), an annex with the image of each
// stored test image the report does not show yet.
std::string insert_missing_test_images(const std::string& report, const TestImages& images);
// The same for a structured report: heading and image sections appended for the images it lacks.
void add_missing_image_sections(nlohmann::ordered_json& report, const TestImages& images);
// Names, then image links, replaced in every text of the structure (values only, never keys).
void fill_structured_placeholders(nlohmann::ordered_json& node, const ReportNames& names, const TestImages& images);
// The image links of a Markdown report: {{URL_<field>}} of each stored image, then {{URL_DEM}}.
std::string fill_image_links(std::string text, const TestImages& images);

// The prompt's pieces (see the service for what goes in).
std::string format_annexes_instructions(const std::map<std::string, std::string>& test_files);
std::string instructions_by_type(const std::string& type_technical_name);
std::string report_title(const std::string& type_technical_name);

}  // namespace qn::ai
