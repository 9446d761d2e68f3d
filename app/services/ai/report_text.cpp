#include "app/services/ai/report_text.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace qn::ai {

namespace {

using ordered_json = nlohmann::ordered_json;

struct TestImageRow {
  const char* field;
  const char* token;
  const char* label;
  const char* letter;
  std::vector<std::string_view> keywords;
};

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
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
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
  if (std::string_view(row.field) == "resultat_dem_test" && !images.has_dem) return std::nullopt;
  const auto it = images.paths.find(row.field);
  if (it == images.paths.end() || it->second.empty()) return std::nullopt;
  return build_upload_url(it->second);
}

// Whether the report shows a Markdown image whose alternative text holds the label (case folded).
bool shows_image_labelled(const std::string& lower_report, const std::string& lower_label) {
  for (std::size_t at = 0; (at = lower_report.find("![", at)) != std::string::npos; at += 2) {
    const auto close = lower_report.find(']', at + 2);
    if (close == std::string::npos) return false;
    if (std::string_view(lower_report).substr(at + 2, close - at - 2).find(lower_label) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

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
  for (const auto& [from, to] : order) replace_all(text, from, *to);
  return text;
}

std::optional<std::string> build_upload_url(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  std::string path = *stored;
  for (auto& c : path)
    if (c == '\\') c = '/';
  std::size_t start = path.find_first_not_of('/');
  path = start == std::string::npos ? std::string() : path.substr(start);
  if (path.starts_with("uploads/")) path.erase(0, 8);
  if (!path.starts_with("bilans/")) path = "bilans/" + path;
  return "/uploads/" + path;
}

std::string insert_missing_test_images(const std::string& report, const TestImages& images) {
  if (report.empty()) return report;
  std::string out = report;
  for (const auto& row : test_image_rows()) {
    const auto link = row_link(row, images);
    if (!link) continue;
    const std::string lower = report_lower(out);
    if (out.find(row.token) != std::string::npos || out.find(*link) != std::string::npos ||
        shows_image_labelled(lower, report_lower(row.label)))
      continue;
    const std::string snippet = std::string("\n\n### Annexe ") + row.letter + " : Résultats " + row.label +
                                "\n\n![Résultats " + row.label + "](" + *link + ")\n";
    std::size_t at = out.size();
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
    if (!link || known(*link) || known(row.token)) continue;
    sections.push_back({{"type", "heading"},
                        {"text", std::string("Annexe ") + row.letter + " : Résultats " + row.label},
                        {"level", 3},
                        {"style", {{"color", {0, 112, 192}}, {"spacing_before", 12}, {"spacing_after", 6}}}});
    sections.push_back({{"type", "image"},
                        {"url", *link},
                        {"alt", std::string("Résultats ") + row.label},
                        {"width", 6.0},
                        {"alignment", "center"}});
    links.push_back(*link);
  }
}

std::string fill_image_links(std::string text, const TestImages& images) {
  for (const auto& [field, path] : images.paths)
    if (auto link = build_upload_url(path)) replace_all(text, "{{URL_" + field + "}}", *link);
  if (auto dem = images.paths.find("resultat_dem_test"); dem != images.paths.end())
    if (auto link = build_upload_url(dem->second)) replace_all(text, "{{URL_DEM}}", *link);
  return text;
}

void fill_structured_placeholders(ordered_json& node, const ReportNames& names, const TestImages& images) {
  if (node.is_string()) {
    node = fill_image_links(fill_name_placeholders(node.get<std::string>(), names), images);
  } else if (node.is_array() || node.is_object()) {
    for (auto& child : node) fill_structured_placeholders(child, names, images);
  }
}

std::string report_title(const std::string& type) {
  if (type == "neurovisuel") return "Bilan Orthoptique Neurovisuel";
  if (type == "basse_vision") return "Bilan Basse Vision";
  return "Bilan Orthoptique";
}

std::string instructions_by_type(const std::string& type) {
  const std::string common =
      "Adaptez strictement le rapport aux données du formulaire : la structure ci-dessous est un modèle. "
      "N'inventez aucune donnée absente et ne la marquez pas \"Non réalisé\" : supprimez la ligne ou la section. "
      "Ajoutez à l'endroit approprié les données présentes qui ne sont pas listées. Seule la partie "
      "\"RÉSULTATS CLINIQUES DÉTAILLÉS\" fait foi.\n\n"
      "N'écrivez ni en-tête ni titre : le modèle de document porte déjà le titre, le patient, la date et le lieu.\n";
  if (type == "orthoptique")
    return "INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE - BILAN ORTHOPTIQUE:\n\n" + common +
           "Commencez DIRECTEMENT par la section ANAMNÈSE.\n\n"
           "1. GUIDE DE STRUCTURE : \"## ANAMNÈSE\", \"## BILAN ORTHOPTIQUE\" (acuité visuelle, vision "
           "stéréoscopique, réfraction objective, motilité et vergences, motricité conjuguée, chacune avec son "
           "tableau), \"## CONCLUSION\", une formule de politesse et la ligne de signature [{{PRATICIEN}}].\n"
           "3. FORMATAGE OBLIGATOIRE : un tableau pour chaque résultat chiffré, des listes à puces pour les synthèses.\n"
           "4. TERMINOLOGIE MÉDICALE : vocabulaire orthoptique précis (amplitudes de fusion en \uF072).\n"
           "5. STYLE ET TON : troisième personne, ton professionnel.\n"
           "6. LONGUEUR : 300 à 500 mots au plus.";
  if (type == "neurovisuel" || type == "basse_vision") {
    const bool low = type == "basse_vision";
    return std::string("INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE - ") +
           (low ? "BILAN BASSE VISION:" : "BILAN ORTHOPTIQUE NEUROVISUEL:") + "\n\n" + common +
           (low ? "Commencez DIRECTEMENT par la section ANAMNÈSE.\n\n" : "Commencez DIRECTEMENT par la section suivante.\n\n") +
           "1. GUIDE DE STRUCTURE : \"## ANAMNÈSE\", \"## SUR LE PLAN VISUEL\", " +
           (low ? "\"## SUR LE PLAN BASSE VISION\"" : "\"## SUR LE PLAN NEUROVISUEL\"") +
           ", \"## CONCLUSION\" (synthèses, tableau objectif / moyens / nombre de séances, projet de soins, formule de "
           "politesse, signature) et \"## AMÉNAGEMENTS SCOLAIRES (si applicable)\".\n"
           "3. FORMATAGE : tableaux pour les résultats chiffrés, listes pour les synthèses.\n"
           "4. STYLE : première personne dans les paragraphes descriptifs.\n"
           "5. TERMINOLOGIE SPÉCIFIQUE : nommez les tests et les notions évaluées.\n"
           "6. NOM DU PATIENT : {{NOM_PATIENT}} seulement dans l'en-tête ; dans le texte \"votre patiente\", "
           "\"l'enfant\", \"le patient\".\n"
           "7. LONGUEUR : 1000 à 1500 mots.";
  }
  return "INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE:\n\n1. TITRE DU RAPPORT:\n   Commencez OBLIGATOIREMENT par le "
         "titre en H1 : # " +
         report_title(type) + "\n\n2. Rédigez un rapport professionnel adapté au contexte clinique.";
}

std::string format_annexes_instructions(const std::map<std::string, std::string>& test_files) {
  if (test_files.empty()) return {};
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
    const auto it = test_files.find(n.field);
    if (it == test_files.end() || it->second.empty()) continue;
    std::string path = it->second;
    if (!path.starts_with("bilans/")) path = "bilans/" + path;
    lines.push_back(std::string("   - Annexe ") + n.letter + " : \"### Annexe " + n.letter + " : Résultats " + n.name +
                    "\\n![Résultats " + n.name + "](/uploads/" + path + ")\"");
  }
  if (lines.empty()) return {};
  std::string out = "\n\n ANNEXES - IMAGES DES TESTS:\n   Vous disposez des images suivantes que vous DEVEZ intégrer dans le rapport:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  out += "\n   \n    Insérez ces images dans votre rapport en utilisant EXACTEMENT la syntaxe markdown indiquée ci-dessus.\n"
         "    Placez chaque image dans la section appropriée (ex: annexe DEM dans la section DEM Test).";
  return out;
}

}  // namespace qn::ai
