// The settings row of a practice: the practitioner's identity as printed on documents, the letterhead
// with its placeholders, the logo and report template, and the interface's appearance. One row per
// practice, created with its defaults at its first read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

using sql::Timestamp;

struct ParametresOrthoptiste {
  static constexpr const char* kTable = "parametres_orthoptiste";
  static constexpr const char* kBall1Color1 = "#1845ad";
  static constexpr const char* kBall1Color2 = "#23a2f6";
  static constexpr const char* kBall2Color1 = "#ff512f";
  static constexpr const char* kBall2Color2 = "#f09819";

  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::optional<std::string> nom, prenom;
  std::optional<std::string> numero_rpps, numero_adeli;
  std::optional<std::string> titre_professionnel;
  std::optional<std::string> ville_signature_defaut;
  std::optional<std::string> telephone, email, site_internet;
  std::optional<std::string> adresse;
  std::optional<std::string> logo_filename;
  std::optional<std::string> header_html, footer_html;
  std::optional<std::string> template_docx_path;
  std::optional<std::string> footer_documents_defaut;
  std::optional<std::string> background_ball1_color1 = std::string(kBall1Color1);
  std::optional<std::string> background_ball1_color2 = std::string(kBall1Color2);
  std::optional<std::string> background_ball2_color1 = std::string(kBall2Color1);
  std::optional<std::string> background_ball2_color2 = std::string(kBall2Color2);
  bool background_use_gradient = true;
  bool background_spheres_enabled = true;
  std::string ui_theme = "design_system";
  std::optional<Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by_id;

  static const sql::Model<ParametresOrthoptiste>& fields();

  // The practice's row; a missing one is created with the defaults and committed at once (two first
  // reads at once create one row: the loser reads the winner's). Without an identifier, the practice
  // of the signed-in user of the request served on this thread, or nothing for a visitor.
  static std::optional<ParametresOrthoptiste> get_parametres(sql::Session& s,
                                                             std::optional<std::int64_t> cabinet_id = std::nullopt);
  // The row if there is one, never creating it (the page-wide background settings).
  static std::optional<ParametresOrthoptiste> find(sql::Session& s, std::int64_t cabinet_id);

  struct Identity {
    std::optional<std::string> nom, prenom, numero_rpps, telephone, email, site_internet, adresse;
    std::optional<std::string> logo_filename;  // kept when not given
    std::optional<std::string> header_html, footer_html;
    std::optional<std::int64_t> updated_by_id;
    std::optional<std::int64_t> cabinet_id;
    // Kept when not given.
    std::optional<std::string> numero_adeli, titre_professionnel, ville_signature_defaut;
  };
  // Writes the identity (names, RPPS, contact, address, header, footer and updater always; ADELI,
  // title, city and logo only when given) and commits. Nothing when no practice can be determined.
  static std::optional<ParametresOrthoptiste> update_parametres(sql::Session& s, const Identity& identity);

  // The row as printed on what `practitioner_id` makes or is made for. The practice row names whoever
  // saved the practitioner settings last, so a user whose own record holds an RPPS number other than
  // the row's prints his own names and number, no ADELI number and his specialty's title (the row's
  // are someone else's); a user without one, or the one the row already names, prints the row as is.
  // Letterhead, logo, contact details, address and signing town stay the practice's. Never store the
  // answer back: it is a reading of the row, not the row.
  ParametresOrthoptiste printed_for(sql::Session& s, std::optional<std::int64_t> practitioner_id) const;

  std::string get_full_name() const;
  std::optional<std::string> get_ville_extracted() const;
  bool has_logo() const { return logo_filename && !logo_filename->empty(); }
  std::optional<std::string> get_logo_path() const;
  // The text with every placeholder replaced; the practice's specialty gives the default title.
  std::string replace_variables(sql::Session& s, const std::string& html) const;
  std::string get_processed_header(sql::Session& s) const { return replace_variables(s, header_html.value_or("")); }
  std::string get_processed_footer(sql::Session& s) const { return replace_variables(s, footer_html.value_or("")); }
  bool has_template() const { return template_docx_path && !template_docx_path->empty(); }
  // The configured upload folder joined with the template's stored path.
  std::optional<std::filesystem::path> get_template_path(const std::filesystem::path& upload_folder) const;

  struct Background {
    std::optional<std::string> ball1_color1, ball1_color2, ball2_color1, ball2_color2;
    std::optional<bool> use_gradient, spheres_enabled;
  };
  // Sets what is given, the update time, and commits.
  void update_background_colors(sql::Session& s, const Background& values);
  nlohmann::ordered_json get_background_colors() const;
  std::string get_ui_theme() const;
  // Only "design_system" and "design_system_dark" are stored (and committed); anything else is ignored.
  void update_ui_theme(sql::Session& s, const std::string& theme);
  std::string get_ball_css_gradient(int sphere) const;
  nlohmann::ordered_json to_dict() const;
};

std::vector<sql::Table> parametres_orthoptiste_tables();

}  // namespace qn::models
