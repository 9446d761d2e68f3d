/*
 * Reads, creates and writes one settings row per practice, and turns that row into what documents
 * and pages show. Reading goes through get_parametres, which inserts a missing row and reads it
 * back; update_parametres builds on it and cleans the letterhead HTML before storing it. The
 * printing side starts from a loaded row: printed_for swaps in another practitioner's identity on
 * a copy, and replace_variables fills the letterhead's placeholders from whichever copy it is
 * called on. So printed_for has to come first when a document is made for a given practitioner.
 * The appearance methods check colours and theme when they are read, so a malformed stored value
 * falls back to the default.
 */
#include "app/models/parametres_orthoptiste.hpp"

#include <algorithm>
#include <vector>

#include "app/auth_user.hpp"
#include "app/models/cabinet.hpp"
#include "app/utils/letterhead.hpp"
#include "framework/http/request.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/value.hpp"
#include "framework/text/utf8.hpp"

namespace qn::models {

namespace {

using namespace qn::sql;
using ordered_json = nlohmann::ordered_json;
using P = ParametresOrthoptiste;

// Null and the empty string both count as missing here, as a cleared form field may be stored
// either way.
bool parametres_orthoptiste_filled(const std::optional<std::string>& v) { return v && !v->empty(); }

struct ParametresSql {
  const std::string by_cabinet =
      "SELECT " + P::fields().select_list() + " FROM parametres_orthoptiste WHERE cabinet_id = :cabinet_id";
  // The practice is part of the condition, so a user identifier from another practice finds no row
  // and printed_for then answers the practice's row unchanged.
  const std::string practitioner_identity =
      "SELECT first_name, last_name, numero_rpps FROM users WHERE id = :id AND cabinet_id = :cabinet_id";
};

// Built at the first call, not at program start, because the text needs P::fields(), itself a
// static created on first use. C++ makes this initialisation happen once even when several threads
// arrive together.
const ParametresSql& parametres_orthoptiste_statements() {
  static const ParametresSql q;
  return q;
}

// Gives nothing outside a request, in a request without a login manager, and for a visitor who is
// not signed in. get_parametres relies on this to answer nothing instead of creating a row for no
// practice.
std::optional<std::int64_t> signed_in_practice() {
  http::Request* req = http::current_request();
  if (!req || !session::login_manager(*req)) return std::nullopt;
  auto user = session::current_user_as<AuthenticatedUser>(*req);
  if (!user) return std::nullopt;
  return user->user.cabinet_id;
}

// One decoded character of a UTF-8 text and where it starts.
struct Char {
  char32_t cp;
  // Both are counted in bytes of the source text, while positions in the decoded vector are
  // counted in characters. In "é1" the "é" has at 0 and size 2, and the "1" has at 2 and size 1.
  std::size_t at, size;
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    // An ill-formed byte stands for itself.
    const std::size_t at = i;
    // The call moves i past what it read, which is why the start was saved before it and why i -
    // at is the length in bytes. The loop has no other step, so its end depends on that move.
    const char32_t cp = text::next_code_point(s, i).value_or(static_cast<unsigned char>(s[at]));
    out.push_back({cp, at, i - at});
  }
  return out;
}

// Covers the Unicode spaces as well as the ASCII ones, among them the no-break spaces 0xA0 and
// 0x202F, which text pasted from a word processor or a web page often holds.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Letters and digits of the texts addresses hold, for the word boundary before a postal code.
bool is_word(char32_t c) {
  // From 0xC0 up everything is a word character except the multiplication and division signs and
  // the spaces. The range 0x80 to 0xBF is left out, so a postal code right after an opening
  // guillemet (0xAB) still starts at a word boundary.
  return is_digit(c) || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7 && !is_space(c));
}
// What a city name is made of: ASCII and accented Latin-1 letters, hyphens and white space.
bool is_city(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xFF) || c == '-' || is_space(c);
}

// Trims on decoded characters, not bytes: "à" is stored as C3 A0, and a byte-wise trim that knew
// 0xA0 as a space would cut the letter in half. The result is a slice of the original bytes; a
// text of blanks gives an empty string.
std::string strip(std::string_view s) {
  const auto chars = decode(s);
  std::size_t b = 0, e = chars.size();
  while (b < e && is_space(chars[b].cp)) ++b;
  while (e > b && is_space(chars[e - 1].cp)) --e;
  if (b == e) return {};
  return std::string(s.substr(chars[b].at, chars[e - 1].at + chars[e - 1].size - chars[b].at));
}

std::string value(const std::optional<std::string>& v) { return v.value_or(""); }

}  // namespace

// The unique key on cabinet_id is what get_parametres leans on when two requests create the row
// together, so it must stay. created_at is marked insert-only, which keeps later updates from
// touching it. Deleting the practice deletes its settings, while deleting the user who last saved
// them just empties updated_by_id.
const Model<ParametresOrthoptiste>& ParametresOrthoptiste::fields() {
  static const Model<P> m{
      kTable,
      {{&P::id, col::id()},
       {&P::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&P::nom, col::string("nom", 100)},
       {&P::prenom, col::string("prenom", 100)},
       {&P::numero_rpps, col::string("numero_rpps", 20)},
       {&P::numero_adeli, col::string("numero_adeli", 20)},
       {&P::titre_professionnel, col::string("titre_professionnel", 100)},
       {&P::ville_signature_defaut, col::string("ville_signature_defaut", 100)},
       {&P::telephone, col::string("telephone", 20)},
       {&P::email, col::string("email", 120)},
       {&P::site_internet, col::string("site_internet", 255)},
       {&P::adresse, col::text("adresse")},
       {&P::logo_filename, col::string("logo_filename", 255)},
       {&P::header_html, col::text("header_html")},
       {&P::footer_html, col::text("footer_html")},
       {&P::template_docx_path, col::string("template_docx_path", 300)},
       {&P::footer_documents_defaut, col::text("footer_documents_defaut")},
       {&P::background_ball1_color1, col::string("background_ball1_color1", 7).default_to(kBall1Color1)},
       {&P::background_ball1_color2, col::string("background_ball1_color2", 7).default_to(kBall1Color2)},
       {&P::background_ball2_color1, col::string("background_ball2_color1", 7).default_to(kBall2Color1)},
       {&P::background_ball2_color2, col::string("background_ball2_color2", 7).default_to(kBall2Color2)},
       {&P::background_use_gradient, col::boolean("background_use_gradient").not_null().default_to(true)},
       {&P::background_spheres_enabled, col::boolean("background_spheres_enabled").not_null().default_to(true)},
       {&P::ui_theme, col::string("ui_theme", 20).not_null().default_to("design_system")},
       field(&P::created_at, col::date_time("created_at")).insert_only(),
       {&P::updated_at, col::date_time("updated_at")},
       {&P::updated_by_id, col::integer("updated_by_id").indexed().refs("users", OnDelete::set_null)}},
      {{"uq_parametres_orthoptiste_cabinet", {"cabinet_id"}}}};
  return m;
}

std::vector<Table> parametres_orthoptiste_tables() { return {P::fields().table()}; }

std::optional<P> ParametresOrthoptiste::find(Session& s, std::int64_t cabinet_id) {
  auto r = s.query_one(parametres_orthoptiste_statements().by_cabinet, {{"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

std::optional<P> ParametresOrthoptiste::get_parametres(Session& s, std::optional<std::int64_t> cabinet_id) {
  if (!cabinet_id) cabinet_id = signed_in_practice();
  if (!cabinet_id) return std::nullopt;
  if (auto row = find(s, *cabinet_id)) return row;
  P fresh;
  fresh.cabinet_id = *cabinet_id;
  fresh.created_at = fresh.updated_at = utc_now();
  // A conflict on cabinet_id is ignored instead of raised. The row is then read again rather than
  // returning fresh, whose id is still 0: callers need the real identifier for their UPDATE. The
  // commit also covers whatever the caller had pending in this session.
  s.insert_or_ignore(kTable, fields().insert_params(fresh), {"cabinet_id"});
  s.commit();
  return find(s, *cabinet_id);
}

std::optional<P> ParametresOrthoptiste::update_parametres(Session& s, const Identity& in) {
  // Loading through get_parametres means the first save of a practice works even if nothing has
  // read its settings yet, since the row is created on the way.
  auto row = get_parametres(s, in.cabinet_id);
  if (!row) return std::nullopt;
  P& p = *row;
  // From here to updated_by_id a null in the input erases the stored value, so the caller must
  // pass the complete set and not just what changed.
  p.nom = in.nom;
  p.prenom = in.prenom;
  p.numero_rpps = in.numero_rpps;
  p.telephone = in.telephone;
  p.email = in.email;
  p.site_internet = in.site_internet;
  p.adresse = in.adresse;
  // Stored clean: the letterhead reaches every user's pages and printed documents.
  auto clean = [](const std::optional<std::string>& html) -> std::optional<std::string> {
    if (!html) return std::nullopt;
    return utils::clean_letterhead_html(*html);
  };
  p.header_html = clean(in.header_html);
  p.footer_html = clean(in.footer_html);
  p.updated_by_id = in.updated_by_id;
  // These fields are skipped when null, but an empty string counts as given and does overwrite
  // what is stored.
  if (in.numero_adeli) p.numero_adeli = in.numero_adeli;
  if (in.titre_professionnel) p.titre_professionnel = in.titre_professionnel;
  if (in.ville_signature_defaut) p.ville_signature_defaut = in.ville_signature_defaut;
  if (in.logo_filename) p.logo_filename = in.logo_filename;
  p.updated_at = utc_now();
  s.update(kTable, p.id, fields().update_params(p));
  s.commit();
  return row;
}

// The row is answered unchanged in four cases: no practitioner, a practitioner not found in this
// practice, one without an RPPS number, and one whose number the row already carries. Otherwise a
// copy is altered, and this object stays as it was loaded.
P ParametresOrthoptiste::printed_for(Session& s, std::optional<std::int64_t> practitioner_id) const {
  if (!practitioner_id) return *this;
  const auto r = s.query_one(parametres_orthoptiste_statements().practitioner_identity,
                             {{"id", *practitioner_id}, {"cabinet_id", cabinet_id}});
  if (!r) return *this;
  const auto blank_free = [](std::optional<std::string> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t = strip(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  const auto rpps = blank_free(r->opt<std::string>("numero_rpps"));
  // Both numbers are trimmed before they are compared, so a stray space does not make the same
  // person look like someone else. A row without a number differs from any number, and the
  // practitioner's own identity is then used.
  if (!rpps || rpps == blank_free(numero_rpps)) return *this;
  P out = *this;
  // A blank name in the user's record becomes null, not a fallback to the row's name, which would
  // pair one person's name with another's number.
  out.nom = blank_free(r->opt<std::string>("last_name"));
  out.prenom = blank_free(r->opt<std::string>("first_name"));
  out.numero_rpps = rpps;
  out.numero_adeli.reset();
  // The title of the practice's specialty, which every practitioner of it shares.
  const auto cabinet = Cabinet::find(s, cabinet_id);
  // A practice that is not found, or that has no specialty, gets the same default title as in
  // replace_variables.
  out.titre_professionnel = cabinet && cabinet->specialty ? cabinet->specialty->get_professional_title() : "Orthoptiste";
  return out;
}

// Uses whichever of the two names is present, first name first, so no stray space appears when one
// is missing. With neither, a neutral word keeps the printed line from being empty.
std::string ParametresOrthoptiste::get_full_name() const {
  if (parametres_orthoptiste_filled(prenom) && parametres_orthoptiste_filled(nom)) return *prenom + " " + *nom;
  if (parametres_orthoptiste_filled(prenom)) return *prenom;
  if (parametres_orthoptiste_filled(nom)) return *nom;
  return "Praticien(ne)";
}

std::optional<std::string> ParametresOrthoptiste::get_ville_extracted() const {
  if (!parametres_orthoptiste_filled(adresse)) return std::nullopt;
  const std::string& text = *adresse;
  const auto chars = decode(text);
  // The first place where a word boundary, five digits, white space and at least one more character
  // of a city name follow each other; the name runs as far as such characters go (line breaks too).
  for (std::size_t i = 0; i + 6 < chars.size(); ++i) {
    // Without this test the last five digits of a longer number would pass for a postal code: in
    // "175001 Paris" the run starting at the second character is refused because a digit precedes
    // it.
    if (i > 0 && is_word(chars[i - 1].cp)) continue;
    bool five = true;
    for (std::size_t k = 0; k < 5; ++k) five = five && is_digit(chars[i + k].cp);
    if (!five || !is_space(chars[i + 5].cp) || !is_city(chars[i + 6].cp)) continue;
    std::size_t end = i + 6;
    while (end < chars.size() && is_city(chars[end].cp)) ++end;
    // Character positions are turned back into byte offsets here; when the name runs to the end
    // there is no next character, so the text's size is used. In "12 rue X, 75001 Paris" the match
    // starts at 10, the slice is " Paris" and strip leaves "Paris". A comma would have ended the
    // name.
    const std::size_t from = chars[i + 5].at;
    const std::size_t to = end < chars.size() ? chars[end].at : text.size();
    std::string city = strip(std::string_view(text).substr(from, to - from));
    if (city.empty()) return std::nullopt;
    return city;
  }
  return std::nullopt;
}

// A stored name that already holds a slash is taken as a path and returned as it is; a bare
// "logo.png" becomes "logos/logo.png".
std::optional<std::string> ParametresOrthoptiste::get_logo_path() const {
  if (!has_logo()) return std::nullopt;
  if (logo_filename->find('/') != std::string::npos) return *logo_filename;
  return "logos/" + *logo_filename;
}

std::string ParametresOrthoptiste::replace_variables(Session& s, const std::string& html) const {
  if (html.empty()) return html;
  std::string title = value(titre_professionnel);
  // The practice is looked up only when the row has no title of its own, which spares a query for
  // rows already filled in.
  if (title.empty()) {
    auto cabinet = Cabinet::find(s, cabinet_id);
    title = cabinet && cabinet->specialty ? cabinet->specialty->get_professional_title() : "Orthoptiste";
  }
  std::string logo;
  if (has_logo())
    logo = "<img src=\"/uploads/" + tmpl::html_escape(*logo_filename) +
           "\" alt=\"Logo\" style=\"display: block; margin: 0 auto; height: 60px; max-width: 200px;\">";
  // Values are text: escaped, and inserted in one pass over the stored HTML, so that a value holding
  // a placeholder ("{logo}") is not expanded in turn.
  const std::pair<std::string_view, std::string> table[] = {
      {"{nom}", tmpl::html_escape(value(nom))},
      {"{prenom}", tmpl::html_escape(value(prenom))},
      {"{numero_rpps}", tmpl::html_escape(value(numero_rpps))},
      {"{numero_adeli}", tmpl::html_escape(value(numero_adeli))},
      {"{titre_professionnel}", tmpl::html_escape(title)},
      {"{ville}", tmpl::html_escape(value(ville_signature_defaut))},
      {"{telephone}", tmpl::html_escape(value(telephone))},
      {"{email}", tmpl::html_escape(value(email))},
      {"{site_internet}", tmpl::html_escape(value(site_internet))},
      {"{adresse}", tmpl::html_escape(value(adresse))},
      {"{nom_complet}", tmpl::html_escape(get_full_name())},
      {"{logo}", logo},
  };
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size();) {
    const auto open = html.find('{', i);
    if (open == std::string::npos) {
      out.append(html, i, std::string::npos);
      break;
    }
    out.append(html, i, open - i);
    // Scanning resumes just after the brace, so a brace that opens no known placeholder is copied
    // as text and the next one gets its own chance: "{{nom}" gives "{" followed by the name.
    i = open + 1;
    bool replaced = false;
    for (const auto& [placeholder, replacement] : table) {
      // Each key includes its closing brace, so "{nom}" cannot match the start of "{nom_complet}"
      // and the order of the table does not matter.
      if (std::string_view(html).substr(open, placeholder.size()) != placeholder) continue;
      out += replacement;
      i = open + placeholder.size();
      replaced = true;
      break;
    }
    if (!replaced) out += '{';
  }
  // Cleaned again once filled: rows stored before the cleaning, and a value that turns an address
  // attribute ("{site_internet}") into a script address, never reach a page.
  return utils::clean_letterhead_html(out);
}

std::optional<std::filesystem::path> ParametresOrthoptiste::get_template_path(const std::filesystem::path& upload_folder) const {
  if (!has_template()) return std::nullopt;
  return upload_folder / *template_docx_path;
}

// Changes this object as well as the stored row, so the caller can go on using it. The form of a
// colour is checked when it is read, in get_background_colors.
void ParametresOrthoptiste::update_background_colors(Session& s, const Background& v) {
  if (v.ball1_color1) background_ball1_color1 = v.ball1_color1;
  if (v.ball1_color2) background_ball1_color2 = v.ball1_color2;
  if (v.ball2_color1) background_ball2_color1 = v.ball2_color1;
  if (v.ball2_color2) background_ball2_color2 = v.ball2_color2;
  if (v.use_gradient) background_use_gradient = *v.use_gradient;
  if (v.spheres_enabled) background_spheres_enabled = *v.spheres_enabled;
  updated_at = utc_now();
  s.update(kTable, id, fields().update_params(*this));
  s.commit();
}

ordered_json ParametresOrthoptiste::get_background_colors() const {
  // Only a well-formed colour is answered: pages write these values into style attributes.
  auto colour = [](const std::optional<std::string>& v, const char* fallback) {
    // Null, empty and malformed values each fall back to the default for that one position,
    // without affecting the other colours.
    return parametres_orthoptiste_filled(v) && utils::is_valid_colour(*v) ? *v : std::string(fallback);
  };
  return {{"ball1_color1", colour(background_ball1_color1, kBall1Color1)},
          {"ball1_color2", colour(background_ball1_color2, kBall1Color2)},
          {"ball2_color1", colour(background_ball2_color1, kBall2Color1)},
          {"ball2_color2", colour(background_ball2_color2, kBall2Color2)},
          {"use_gradient", background_use_gradient},
          {"spheres_enabled", background_spheres_enabled}};
}

std::string ParametresOrthoptiste::get_ui_theme() const {
  return ui_theme == "design_system" || ui_theme == "design_system_dark" ? ui_theme : "design_system";
}

void ParametresOrthoptiste::update_ui_theme(Session& s, const std::string& theme) {
  if (theme != "design_system" && theme != "design_system_dark") return;
  ui_theme = theme;
  updated_at = utc_now();
  // Writes just these two columns, unlike update_background_colors, so other members changed in
  // memory are not saved along with the theme.
  s.update(kTable, id, {{"ui_theme", ui_theme}, {"updated_at", updated_at}});
  s.commit();
}

// Sphere 1 takes the first pair and any other number the second. The colours come through
// get_background_colors, so what enters the CSS has passed its check. With the defaults, sphere 1
// gives "linear-gradient(45deg, #1845ad, #23a2f6)", or plain "#1845ad" when gradients are off.
std::string ParametresOrthoptiste::get_ball_css_gradient(int sphere) const {
  const auto colours = get_background_colors();
  const std::string prefix = sphere == 1 ? "ball1_" : "ball2_";
  const std::string c1 = colours[prefix + "color1"].get<std::string>();
  const std::string c2 = colours[prefix + "color2"].get<std::string>();
  if (background_use_gradient) return "linear-gradient(45deg, " + c1 + ", " + c2 + ")";
  return c1;
}

// Missing texts become JSON null, not empty strings. The header and footer are given as stored,
// with their placeholders still in place, whereas the colours are those get_background_colors
// answers, defaults included.
ordered_json ParametresOrthoptiste::to_dict() const {
  auto text = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  return {{"nom", text(nom)},
          {"prenom", text(prenom)},
          {"numero_rpps", text(numero_rpps)},
          {"numero_adeli", text(numero_adeli)},
          {"titre_professionnel", text(titre_professionnel)},
          {"ville_signature_defaut", text(ville_signature_defaut)},
          {"telephone", text(telephone)},
          {"email", text(email)},
          {"site_internet", text(site_internet)},
          {"adresse", text(adresse)},
          {"logo_filename", text(logo_filename)},
          {"header_html", text(header_html)},
          {"footer_html", text(footer_html)},
          {"template_docx_path", text(template_docx_path)},
          {"has_template", has_template()},
          {"full_name", get_full_name()},
          {"has_logo", has_logo()},
          {"logo_path", text(get_logo_path())},
          {"background_colors", get_background_colors()}};
}

}  // namespace qn::models
