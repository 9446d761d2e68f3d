// The text side of an AI assessment report: the prompt built from the gathered data, the names put in
// place of the placeholders, the links of stored test images, and the test images a report must show.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/services/ai/providers.hpp"
#include "app/services/ai/report_data.hpp"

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

// The prompt of a report: the preprompt, the gathered data (see report_data.hpp) as text, the
// formatting instructions of the assessment type and the annex instructions; and one image item per
// encoded image, declared with its own type.
struct ReportPrompt {
  std::string text;
  std::vector<ImageItem> images;
};
ReportPrompt generate_bilan_prompt(const nlohmann::ordered_json& data, const std::string& preprompt,
                                   const std::vector<EncodedImage>& images);
// The clinical data part of the prompt, between "DONNÉES CLINIQUES À ANALYSER:" and the instructions.
std::string clinical_data_text(const nlohmann::ordered_json& data);
// The annex lines for the five test images among `test_files` (image field -> stored path), or "".
std::string format_annexes_instructions(const nlohmann::ordered_json& test_files);
// The formatting instructions of a type: the long texts of "orthoptique", "neurovisuel" and
// "basse_vision" are read once from the instruction files installed with the program.
std::string instructions_by_type(const std::string& type_technical_name);
std::string report_title(const std::string& type_technical_name);
// The folder of those instruction files.
std::filesystem::path instructions_folder();

}  // namespace qn::ai
