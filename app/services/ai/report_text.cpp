/*
 * Builds the French prompt for an assessment report from the gathered JSON, and completes the
 * report text or structured report afterwards. On the way out, generate_bilan_prompt joins the
 * caller's preprompt, the clinical data, the writing instructions for the assessment type and the
 * annex list, and writes {{PRENOM}} and {{NOM}} where the patient's names belong. On the way back,
 * one group of functions adds test images the report does not show yet, and another puts real
 * names and image links in place of the placeholders. Both ways must agree on the annex letters,
 * labels and /uploads/ links, because a report is searched for exactly these. The state kept
 * between calls is static: the image table, a null JSON value and the instruction texts once read.
 */
#include "app/services/ai/report_text.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "framework/template/text.hpp"

namespace qn::ai {

namespace {

using ordered_json = nlohmann::ordered_json;

// One test image that a report can show. The field is the key into TestImages::paths, and the
// token is the placeholder that counts as the image being present already.
struct TestImageRow {
  const char* field;
  const char* token;
  const char* label;
  const char* letter;
  // Tried in order, and the first one found decides where the image goes. They must be lower case,
  // since they are searched in the output of report_lower.
  std::vector<std::string_view> keywords;
};

// The row order is the order in which missing annexes are added, so it follows the letters A to E.
// format_annexes_instructions holds the same fields, letters and labels in its own table; change
// both together.
const std::vector<TestImageRow>& test_image_rows() {
  static const std::vector<TestImageRow> rows{
      {"resultat_dem_test", "{{URL_DEM}}", "DEM Test", "A", {"dem test", "test dem"}},
      {"resultat_pvse", "{{URL_PVSE}}", "PVSE", "B", {"pvse"}},
      {"resultat_tvps", "{{URL_TVPS}}", "TVPS", "C", {"tvps"}},
      {"resultat_mvpt4", "{{URL_MVPT4}}", "MVPT-4", "D", {"mvpt", "mvpt-4", "mvpt4"}},
      {"resultat_dtvp", "{{URL_DTVP}}", "DTVP", "E", {"dtvp"}},
  };
  return rows;
}

// ASCII lower case: the searched words are ASCII, and other bytes stay as they are.
std::string report_lower(std::string_view s) {
  std::string out(s);
  // Works byte by byte, so the result is as long as the input and an offset found in it is valid
  // in the original too; insert_missing_test_images relies on this. The cast to unsigned char is
  // needed because std::tolower is undefined for negative values, which UTF-8 bytes would give
  // where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Makes one pass from left to right into a new string. The text put in is not searched again, so a
// replacement that contains the searched word cannot loop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search word would match at every position without moving forward, and the loop would
  // not end.
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  // A hit moves the position past at least one byte, so zero means nothing was found and the text
  // stays as it was.
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

std::string trim_blanks(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The image path of a row, or nothing when the row does not count.
std::optional<std::string> row_link(const TestImageRow& row, const TestImages& images) {
  // The DEM picture needs its flag as well as a path; the other rows count as soon as their path
  // is filled.
  if (std::string_view(row.field) == "resultat_dem_test" && !images.has_dem) return std::nullopt;
  const auto it = images.paths.find(row.field);
  if (it == images.paths.end() || it->second.empty()) return std::nullopt;
  return build_upload_url(it->second);
}

// Whether the report shows a Markdown image whose alternative text holds the label (case folded).
bool shows_image_labelled(const std::string& lower_report, const std::string& lower_label) {
  // Each step moves past the two bytes of the "![" just seen. When no "]" follows one opening,
  // none can follow a later opening either, so the search ends there.
  for (std::size_t at = 0; (at = lower_report.find("![", at)) != std::string::npos; at += 2) {
    const auto close = lower_report.find(']', at + 2);
    if (close == std::string::npos) return false;
    // Compares only what lies between "![" and the first "]", so "![résultats dem test](x)"
    // matches the label "dem test", while the same words in the link or in a paragraph do not.
    if (std::string_view(lower_report).substr(at + 2, close - at - 2).find(lower_label) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

// Replaces the placeholders in double and in single braces, since a report may come back with
// either. The practitioner's full name is trimmed, so a missing first or last name leaves no stray
// space, and two missing ones give an empty text.
std::string fill_name_placeholders(std::string text, const ReportNames& n) {
  const std::string patient = n.patient_first + " " + n.patient_last;
  const std::string practitioner = trim_blanks(n.practitioner_first + " " + n.practitioner_last);
  const std::pair<std::string_view, const std::string*> order[] = {
      {"{{NOM_PATIENT}}", &patient},         {"{NOM_PATIENT}", &patient},
      {"{{PRENOM}}", &n.patient_first},      {"{{NOM}}", &n.patient_last},
      {"{PRENOM}", &n.patient_first},        {"{NOM}", &n.patient_last},
      {"{{PRATICIEN}}", &practitioner},      {"{PRATICIEN}", &practitioner},
      {"{{NOM_PRATICIEN}}", &n.practitioner_last}, {"{NOM_PRATICIEN}", &n.practitioner_last},
      {"{{PRENOM_PRATICIEN}}", &n.practitioner_first}, {"{PRENOM_PRATICIEN}", &n.practitioner_first},
      {"{{ORTHOPTISTE}}", &practitioner},    {"{ORTHOPTISTE}", &practitioner},
  };
  // The array order matters: each double-brace form comes before its single-brace form. If {NOM}
  // were replaced first, it would match inside {{NOM}} and leave a pair of braces around the name.
  for (const auto& [from, to] : order) replace_all(text, from, *to);
  return text;
}

std::optional<std::string> build_upload_url(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  std::string path = *stored;
  for (auto& c : path)
    if (c == '\\') c = '/';
  // Leading slashes go first, otherwise the two prefix tests below would miss "/uploads/..." and
  // "/bilans/...".
  std::size_t start = path.find_first_not_of('/');
  path = start == std::string::npos ? std::string() : path.substr(start);
  if (path.starts_with("uploads/")) path.erase(0, 8);
  if (!path.starts_with("bilans/")) path = "bilans/" + path;
  return "/uploads/" + path;
}

// Adds a heading and a Markdown image for each test image the report does not show, near the text
// about that test when there is some. An empty report is returned empty, so it never becomes a
// report made of annexes alone.
std::string insert_missing_test_images(const std::string& report, const TestImages& images) {
  if (report.empty()) return report;
  std::string out = report;
  for (const auto& row : test_image_rows()) {
    const auto link = row_link(row, images);
    if (!link) continue;
    // Computed again for each row, because an insertion for an earlier row shifts the offsets.
    const std::string lower = report_lower(out);
    // One sign is enough to leave the row alone: its placeholder, its exact link, or an image
    // whose alternative text holds its label, whatever that image links to.
    if (out.find(row.token) != std::string::npos || out.find(*link) != std::string::npos ||
        shows_image_labelled(lower, report_lower(row.label)))
      continue;
    const std::string snippet = std::string("\n\n### Annexe ") + row.letter + " : Résultats " + row.label +
                                "\n\n![Résultats " + row.label + "](" + *link + ")\n";
    // The end of the report is the fallback when none of the keywords occurs.
    std::size_t at = out.size();
    // Takes the first occurrence of the first keyword that is found and inserts after the end of
    // that line, so no sentence or heading is cut. In "## DEM Test\nRatio" the keyword starts at 3
    // and the line feed is at 11, so the image goes in at 12.
    for (auto keyword : row.keywords) {
      const auto hit = lower.find(keyword);
      if (hit == std::string::npos) continue;
      const auto eol = out.find('\n', hit);
      at = eol == std::string::npos ? out.size() : eol + 1;
      break;
    }
    out.insert(at, snippet);
  }
  return out;
}

// Counterpart of insert_missing_test_images for a report made of JSON sections. Missing images go
// at the end of the list, each as a heading followed by its image. A report without a "sections"
// array is left unchanged.
void add_missing_image_sections(ordered_json& report, const TestImages& images) {
  if (!report.is_object() || !report.contains("sections") || !report["sections"].is_array()) return;
  auto& sections = report["sections"];
  std::vector<std::string> links;
  for (const auto& section : sections)
    if (section.is_object() && section.value("type", "") == "image" && section.contains("url") && section["url"].is_string())
      links.push_back(section["url"].get<std::string>());
  auto known = [&](const std::string& v) { return std::find(links.begin(), links.end(), v) != links.end(); };
  for (const auto& row : test_image_rows()) {
    const auto link = row_link(row, images);
    // Here an image is recognised by its url alone, either the final link or the placeholder; the
    // alternative text is not looked at.
    if (!link || known(*link) || known(row.token)) continue;
    // nlohmann turns a braced list into an object when each element is a pair that starts with a
    // string, and into an array otherwise. That is why "style" becomes an object and the three
    // colour numbers an array.
    sections.push_back({{"type", "heading"},
                        {"text", std::string("Annexe ") + row.letter + " : Résultats " + row.label},
                        {"level", 3},
                        {"style", {{"color", {0, 112, 192}}, {"spacing_before", 12}, {"spacing_after", 6}}}});
    sections.push_back({{"type", "image"},
                        {"url", *link},
                        {"alt", std::string("Résultats ") + row.label},
                        {"width", 6.0},
                        {"alignment", "center"}});
    // Remembered so that a later row stored under the same path does not add the picture a second
    // time.
    links.push_back(*link);
  }
}

// Builds each placeholder from the key in the map, so the key "resultat_pvse" fills
// {{URL_resultat_pvse}}. A placeholder whose path is empty stays in the text.
std::string fill_image_links(std::string text, const TestImages& images) {
  for (const auto& [field, path] : images.paths)
    if (auto link = build_upload_url(path)) replace_all(text, "{{URL_" + field + "}}", *link);
  // {{URL_DEM}} cannot be derived from the key "resultat_dem_test", so it has its own step.
  if (auto dem = images.paths.find("resultat_dem_test"); dem != images.paths.end())
    if (auto link = build_upload_url(dem->second)) replace_all(text, "{{URL_DEM}}", *link);
  return text;
}

// Walks the JSON tree in place and rewrites the string values at every depth. Object keys,
// numbers, booleans and nulls keep their value.
void fill_structured_placeholders(ordered_json& node, const ReportNames& names, const TestImages& images) {
  if (node.is_string()) {
    // Names come before links, so a stored path that happens to contain a name placeholder is not
    // altered.
    node = fill_image_links(fill_name_placeholders(node.get<std::string>(), names), images);
  } else if (node.is_array() || node.is_object()) {
    for (auto& child : node) fill_structured_placeholders(child, names, images);
  }
}

// An unknown type gets the same title as "orthoptique".
std::string report_title(const std::string& type) {
  if (type == "neurovisuel") return "Bilan Orthoptique Neurovisuel";
  if (type == "basse_vision") return "Bilan Basse Vision";
  return "Bilan Orthoptique";
}

std::filesystem::path instructions_folder() { return config::program_root() / "app" / "services" / "ai" / "instructions"; }

namespace {

// A long instruction text as its file holds it, less the file's final line feed.
std::string read_instruction_file(const char* name) {
  const auto file = instructions_folder() / (std::string(name) + ".txt");
  std::ifstream in(file, std::ios::binary);
  // Raises instead of returning an empty text, so a prompt is not built without its instructions.
  if (!in) throw std::runtime_error("consignes de rédaction introuvables : " + file.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The file is opened in binary mode, so line ends inside the text reach the prompt
  // as stored.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Each text is read at its first use and kept for the life of the process (a failed read is tried again).
const std::string& instruction_file(const std::string& type) {
  // Each branch has its own static, so asking for one type reads one file. C++ initialises a local
  // static once even when several threads arrive together, and the returned reference stays valid
  // until the process exits.
  if (type == "neurovisuel") {
    static const std::string text = read_instruction_file("neurovisuel");
    return text;
  }
  if (type == "basse_vision") {
    static const std::string text = read_instruction_file("basse_vision");
    return text;
  }
  static const std::string text = read_instruction_file("orthoptique");
  return text;
}

// Appends the character 71 times because it takes several bytes in UTF-8, and the std::string
// constructor with a count repeats a single char.
std::string rule_line() {
  std::string out;
  for (int i = 0; i < 71; ++i) out += "\u2550";
  return out;
}

// A value as the prompt writes it: texts as they are, whole numbers plainly, booleans as True/False,
// lists and maps as their JSON text (bounded: they come from the bounded reader).
std::string prompt_value(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Invalid UTF-8 is replaced by the Unicode replacement character; with the default handler, dump
  // would throw and the whole prompt would be lost.
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Only null and the empty text are blank. Zero, false and an empty list are values, and a measure
// of 0 therefore reaches the prompt.
bool prompt_blank(const ordered_json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

// Returns a reference into the object, or to a shared null when the key is missing or the value is
// not an object. Lookups can thus be chained without checks, but the object must outlive the
// reference, so do not pass a temporary.
const ordered_json& prompt_member(const ordered_json& object, const char* key) {
  static const ordered_json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string prompt_text_or(const ordered_json& object, const char* key, const char* fallback) {
  const auto& v = prompt_member(object, key);
  return prompt_blank(v) ? std::string(fallback) : prompt_value(v);
}

// Tabs and fields are objects keyed by name, and ordered_json walks them in insertion order, which
// becomes their order in the prompt. A tab without fields is skipped; one whose fields are all
// blank still gets its heading.
std::string prompt_clinical_fields(const ordered_json& tabs) {
  std::string out;
  if (!tabs.is_object()) return out;
  for (const auto& tab : tabs) {
    const auto& fields = prompt_member(tab, "fields");
    if (!fields.is_object() || fields.empty()) continue;
    out += "\n--- SECTION " + tmpl::utf8_upper(prompt_text_or(tab, "name", "")) + " ---\n";
    for (const auto& field : fields) {
      const auto& value = prompt_member(field, "value");
      if (prompt_blank(value)) continue;
      out += "- " + prompt_text_or(field, "label", "") + ": " + prompt_value(value) + "\n";
    }
  }
  return out;
}

std::string prompt_sessions(const ordered_json& sessions) {
  if (!sessions.is_array() || sessions.empty()) return {};
  // The heading states 20 sessions as fixed text and nothing is cut here: the limit is
  // kReportSessions, applied before the data arrives. Change the two together.
  std::string out = "\n\n" + rule_line() + "\nHISTORIQUE DES SÉANCES DE RÉÉDUCATION (20 dernières séances)\n" + rule_line() + "\n";
  static constexpr std::pair<const char*, const char*> kLines[] = {
      {"type_reeducation", "- Type: "},         {"axe_travaille", "- Axe travaillé: "},
      {"sous_axe", "- Sous-axe: "},             {"duree", "- Durée: "},
      {"observations", "- Observations: "},     {"adaptations", "- Adaptations: "},
      {"prochain_objectif", "- Prochain objectif: "}, {"score", "- Score: "},
      {"evaluation", "- Évaluation: "}};
  int i = 0;
  for (const auto& seance : sessions) {
    // Sessions are numbered from 1 in the order of the list, not by date.
    out += "\n--- Séance " + std::to_string(++i) + " (" + prompt_text_or(seance, "date_seance", "Date inconnue") + ") ---\n";
    for (const auto& [key, label] : kLines) {
      const auto& v = prompt_member(seance, key);
      // A numeric zero counts as not filled in for these lines, unlike in the clinical fields. A
      // zero held as text, "0", is still written.
      if (prompt_blank(v) || (v.is_number() && v == 0)) continue;
      out += std::string(label) + prompt_value(v) + "\n";
    }
    const auto& custom = prompt_member(seance, "champs_personnalises");
    if (custom.is_object())
      for (auto it = custom.begin(); it != custom.end(); ++it) out += "- " + it.key() + ": " + prompt_value(*it) + "\n";
  }
  return out;
}

std::string prompt_follow_up(const ordered_json& dossiers) {
  if (!dossiers.is_array() || dossiers.empty()) return {};
  std::string out = "\n\n" + rule_line() + "\nSUIVI ORTHOPTIE (Protocoles IDC/NV)\n" + rule_line() + "\n";
  for (const auto& dossier : dossiers) {
    out += "\n--- Protocole " + prompt_text_or(dossier, "type_protocole", "Inconnu") + " (MAJ: " +
           prompt_text_or(dossier, "updated_at", "N/A") + ") ---\n";
    const auto& document = prompt_member(dossier, "data");
    // A document kept as its text (one the bounded reader refused) is written as it is, never walked.
    if (document.is_string() && !prompt_blank(document)) out += "- Données: " + document.get<std::string>() + "\n";
    // A document that is neither text nor an object leaves only the heading of its dossier.
    if (!document.is_object()) continue;
    for (auto it = document.begin(); it != document.end(); ++it)
      if (!prompt_blank(*it)) out += "- " + it.key() + ": " + prompt_value(*it) + "\n";
  }
  return out;
}

}  // namespace

// Writes the data part of the prompt: practice, assessment, patient, signature rules, clinical
// fields, sessions and follow-up. Missing values get a fallback such as "Non précisée", or their
// line is left out, so incomplete data still gives a full text.
std::string clinical_data_text(const ordered_json& data) {
  const auto& cabinet = prompt_member(data, "cabinet");
  const auto& metadata = prompt_member(data, "metadata");
  const auto& patient = prompt_member(data, "patient");
  const std::string specialty = prompt_text_or(cabinet, "specialite", "Non précisée");
  const std::string title = prompt_text_or(cabinet, "titre_professionnel", "Praticien");
  const auto& description = prompt_member(cabinet, "description_specialite");

  std::string out = "\n" + rule_line() + "\nCONTEXTE PROFESSIONNEL\n" + rule_line() + "\n";
  out += "- Spécialité du cabinet: " + specialty + "\n";
  out += "- Titre professionnel: " + title + "\n";
  // Has no line feed of its own; the two added next end this line, or leave blank lines when there
  // is no description.
  if (!prompt_blank(description)) out += "- Description: " + prompt_value(description);
  out += "\n\n";
  out += "IMPORTANT: Ce rapport est rédigé par un(e) " + tmpl::utf8_lower(title) + " en exercice dans un cabinet de " +
         tmpl::utf8_lower(specialty) + ".\n";
  out += "Adaptez le vocabulaire, les références professionnelles et les recommandations à cette spécialité.\n\n";

  out += "MÉTADONNÉES DU BILAN:\n";
  out += "- Type de bilan: " + prompt_text_or(metadata, "type_bilan", "orthoptique") + "\n";
  out += "- Date du bilan: " + prompt_text_or(metadata, "date_bilan", "Non précisée") + "\n";
  out += "- Prescripteur: " + prompt_text_or(metadata, "prescripteur", "Non précisé") + "\n";
  out += "- Référence ordonnance: " + prompt_text_or(metadata, "ordonnance_ref", "Non précisée") + "\n";
  out += "- Date ordonnance: " + prompt_text_or(metadata, "ordonnance_date", "Non précisée") + "\n";
  out += "- Lieu: " + prompt_text_or(metadata, "lieu", "Non précisé") + "\n";
  out += "- Durée: " + prompt_text_or(metadata, "duree_minutes", "Non précisée") + " minutes\n\n";

  out += "INFORMATIONS PATIENT:\n";
  // The placeholders are written literally, whether or not the data was gathered with `anonymize`.
  // They must be spelled as fill_name_placeholders expects them, or they would remain in the
  // finished report.
  out += "- Prénom du patient: {{PRENOM}}\n";
  out += "- Nom du patient: {{NOM}}\n";
  out += "- Âge: " + prompt_text_or(patient, "age", "Non précisé") + " ans\n";
  out += "- Sexe: " + prompt_text_or(patient, "sexe", "Non précisé") + "\n";
  static constexpr std::pair<const char*, const char*> kComplement[] = {
      {"motif_consultation", "Motif de consultation"}, {"antecedents_medicaux", "Antécédents médicaux"},
      {"antecedents_familiaux", "Antécédents familiaux"}, {"traitements_en_cours", "Traitements en cours"},
      {"allergies", "Allergies"},                       {"medecin_traitant", "Médecin traitant"},
      {"medecin_prescripteur", "Médecin prescripteur"}};
  for (const auto& [key, label] : kComplement) {
    const auto& v = prompt_member(patient, key);
    if (!prompt_blank(v)) out += std::string("- ") + label + ": " + prompt_value(v) + "\n";
  }
  out += "- IMPORTANT: Vous devez utiliser ces variables EXACTEMENT telles quelles dans votre rapport "
         "({{PRENOM}}, {{NOM}}, ou {{NOM_PATIENT}} pour le nom complet). Elles seront remplacées automatiquement "
         "par les vraies valeurs. N'inventez JAMAIS de nom de patient.\n\n";

  out += "SIGNATURE DU PRATICIEN:\n";
  out += "- Pour la signature, utilisez UNIQUEMENT la variable {{PRATICIEN}} ou {{ORTHOPTISTE}}.\n";
  out += "- Ne signez JAMAIS avec les variables du patient ({{PRENOM}}, {{NOM}}).\n";
  out += "- Exemple de signature : \"Cordialement, {{PRATICIEN}} \u2013 " + title + "\"\n\n";

  out += "RÉSULTATS CLINIQUES DÉTAILLÉS (Toutes les mesures):\n";
  out += prompt_clinical_fields(prompt_member(data, "tabs"));
  out += "\n";
  out += prompt_sessions(prompt_member(data, "seances_reeducation"));
  out += "\n";
  out += prompt_follow_up(prompt_member(data, "suivi_orthoptie"));
  out += "\n";
  return out;
}

// Puts the preprompt first and the request to write last, with the data placed before the
// instructions that refer to it. Images travel beside the text, in the order given.
ReportPrompt generate_bilan_prompt(const ordered_json& data, const std::string& preprompt,
                                   const std::vector<EncodedImage>& images) {
  // The fallback must be the one clinical_data_text uses for the same key, otherwise the data
  // would announce one type and the instructions follow another.
  const std::string type = prompt_text_or(prompt_member(data, "metadata"), "type_bilan", "orthoptique");
  std::string prompt = preprompt;
  prompt += "\n\n";
  prompt += " RAPPEL IMPORTANT :\n";
  prompt += "- Vous devez utiliser TOUS les champs remplis des données cliniques ci-dessous.\n";
  prompt += "- Chaque test, chaque mesure et chaque observation doit apparaître dans le rapport.\n";
  prompt += "- Les éléments d'historique (séances, suivi) doivent être pris en compte dans l'analyse.\n";
  prompt += "\n";
  prompt += "DONNÉES CLINIQUES À ANALYSER:\n";
  prompt += clinical_data_text(data);
  prompt += "\n\n";
  prompt += instructions_by_type(type);
  prompt += "\n";
  prompt += format_annexes_instructions(prompt_member(data, "test_files"));
  prompt += "\n\n";
  prompt += "Rédigez maintenant ce rapport de bilan en suivant ces directives pour un document professionnel adapté "
            "au type de bilan.";
  ReportPrompt out;
  // Trims the whole prompt, so an empty preprompt does not leave blank lines at the start.
  const auto first = prompt.find_first_not_of(" \t\r\n\f\v");
  const auto last = prompt.find_last_not_of(" \t\r\n\f\v");
  out.text = first == std::string::npos ? std::string() : prompt.substr(first, last - first + 1);
  for (const auto& image : images) out.images.push_back({image.media_type, image.data});
  return out;
}

std::string instructions_by_type(const std::string& type) {
  // The types are checked here because instruction_file answers any other type with the orthoptic
  // text. An unknown type gets the short general instructions below, titled "Bilan Orthoptique".
  if (type == "orthoptique" || type == "neurovisuel" || type == "basse_vision") return instruction_file(type);
  return "INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE:\n\n1. TITRE DU RAPPORT:\n   Commencez OBLIGATOIREMENT par le "
         "titre en H1 : # " +
         report_title(type) + "\n\n2. Rédigez un rapport professionnel adapté au contexte clinique.";
}

// Lists the stored test images with the exact Markdown to copy. For a path such as "3/a.png" the
// link is "/uploads/bilans/3/a.png", the same as from build_upload_url, so
// insert_missing_test_images finds it and adds no second copy.
std::string format_annexes_instructions(const ordered_json& test_files) {
  if (!test_files.is_object() || test_files.empty()) return {};
  struct Named {
    const char* field;
    const char* letter;
    const char* name;
  };
  static constexpr Named kNamed[] = {{"resultat_dem_test", "A", "DEM Test"},
                                     {"resultat_pvse", "B", "PVSE"},
                                     {"resultat_tvps", "C", "TVPS"},
                                     {"resultat_mvpt4", "D", "MVPT-4"},
                                     {"resultat_dtvp", "E", "DTVP"}};
  std::vector<std::string> lines;
  for (const auto& n : kNamed) {
    const auto& stored = prompt_member(test_files, n.field);
    if (prompt_blank(stored)) continue;
    std::string path = prompt_value(stored);
    if (!path.starts_with("bilans/")) path = "bilans/" + path;
    // The double backslash writes a visible \n into the prompt, so each annex stays on one line
    // and the model is shown where the line break belongs.
    lines.push_back(std::string("   - Annexe ") + n.letter + " : \"### Annexe " + n.letter + " : Résultats " + n.name +
                    "\\n![Résultats " + n.name + "](/uploads/" + path + ")\"");
  }
  // With no usable path nothing is written, not even the heading, which would otherwise demand
  // images that do not exist.
  if (lines.empty()) return {};
  std::string out = "\n\n ANNEXES - IMAGES DES TESTS:\n   Vous disposez des images suivantes que vous DEVEZ intégrer dans le rapport:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  out += "\n   \n    Insérez ces images dans votre rapport en utilisant EXACTEMENT la syntaxe markdown indiquée ci-dessus.\n"
         "    Placez chaque image dans la section appropriée (ex: annexe DEM dans la section DEM Test).";
  return out;
}

}  // namespace qn::ai
