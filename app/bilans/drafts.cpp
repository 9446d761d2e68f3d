// The form script's saves. A draft is an ordinary assessment in "brouillon" with its billing session;
// an autosave writes the form's values as they come (no form rule applies) and always leaves the
// assessment in "brouillon". Neither drops a cached figure: the dashboard counts catch up on the next
// submission of the form.
#include "app/bilans/drafts.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bilans/bilan_form.hpp"
#include "app/bilans/draft_writer.hpp"
#include "app/bilans/group.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::bilans {

namespace autosave {

using Json = nlohmann::ordered_json;

namespace {
// Compared as plain text: it is not valid JSON, so it arrives as a string and not as an object or
// a list.
constexpr std::string_view kEmptyChoice = R"({"",""})";
}

// The scalar types are tested before the final empty(), which nlohmann answers as false for a
// number, a boolean or a string. A text is judged as written: " " and "0" are not blank, while the
// number 0 is. The routes also use this to refuse a body such as {} or [].
bool blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    return t.empty() || t == kEmptyChoice;
  }
  return v.empty();  // a list or an object
}

// From ["", "a", "b"] a multiple choice gives ["a", "b"] and a single value gives "a". A multiple
// choice comes out as an array whatever came in (null becomes []), which column_value relies on
// when it loops over the elements.
Json normalise(const Json& v, bool multiple) {
  if (multiple) {
    Json out = Json::array();
    if (v.is_array()) {
      for (const auto& e : v)
        if (!blank(e)) out.push_back(e);
    } else if (!blank(v)) {
      out.push_back(v);
    }
    return out;
  }
  if (!v.is_array()) return v;
  if (v.empty()) return nullptr;
  for (const auto& e : v)
    if (!blank(e)) return e;
  const Json& first = v.front();
  // Without this the literal text would be written to a text column, where column_value skips only
  // null, the empty text, false and zero.
  if (first.is_string() && first.get_ref<const std::string&>() == kEmptyChoice) return nullptr;
  return first;
}

namespace {

// The size is tested first, so a substr cut short by the end of the text fails here instead of
// passing with fewer digits; the callers lean on this when they slice. None of them allows more
// than six digits, so out cannot overflow. It may already be changed when the answer is false.
bool digits(std::string_view t, std::size_t min, std::size_t max, int& out) {
  if (t.size() < min || t.size() > max) return false;
  out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// ok() knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 does not. out is
// written only for a real day, so a refused date leaves the caller's value alone.
bool valid_day(int y, int m, int d, Day& out) {
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (m < 1 || m > 12 || d < 1 || !ymd.ok()) return false;
  out = {y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
  return true;
}

// HH[:MM[:SS[.f...]]], as the ISO time of a date-time.
bool read_time(std::string_view t) {
  // Each part is cut off once read, so t then begins with the next separator: "14:30:15.250"
  // leaves ":30:15.250", then ":15.250", then ".250". The text may end after a whole part but not
  // after a separator, so "14:" is refused.
  int h = 0, m = 0, s = 0;
  if (!digits(t.substr(0, 2), 2, 2, h) || h > 23) return false;
  t.remove_prefix(2);
  if (t.empty()) return true;
  if (t[0] != ':' || !digits(t.substr(1, 2), 2, 2, m) || m > 59) return false;
  t.remove_prefix(3);
  if (t.empty()) return true;
  if (t[0] != ':' || !digits(t.substr(1, 2), 2, 2, s) || s > 59) return false;
  t.remove_prefix(3);
  if (t.empty()) return true;
  if (t[0] != '.' && t[0] != ',') return false;
  int fraction = 0;
  return digits(t.substr(1), 1, 6, fraction);
}

// Z (read as +00:00), or +HH:MM[:SS] / -HH:MM[:SS].
bool read_offset(std::string_view t) {
  if (t == "Z") return true;
  // Six characters is the shortest signed form, which keeps the indexes below within the text.
  // "+0200" is therefore refused, and "-05:00:30" passes through the nine-character case.
  if (t.size() < 6 || (t[0] != '+' && t[0] != '-')) return false;
  int h = 0, m = 0, s = 0;
  if (!digits(t.substr(1, 2), 2, 2, h) || h > 23 || t[3] != ':' || !digits(t.substr(4, 2), 2, 2, m) || m > 59)
    return false;
  if (t.size() == 6) return true;
  return t.size() == 9 && t[6] == ':' && digits(t.substr(7, 2), 2, 2, s) && s <= 59;
}

}  // namespace

bool read_day(std::string_view text, Day& out) {
  int y = 0, m = 0, d = 0;
  // A T anywhere picks the date-time form, with no falling back to the plain date. Its least
  // length is thirteen, for the date, the T and two hour digits, which makes the fixed indexes
  // valid.
  if (text.find('T') != std::string_view::npos) {
    // YYYY-MM-DDTtime[offset]: the date as written, the offset only has to be well formed.
    if (text.size() < 13 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return false;
    if (!digits(text.substr(0, 4), 4, 4, y) || !digits(text.substr(5, 2), 2, 2, m) ||
        !digits(text.substr(8, 2), 2, 2, d))
      return false;
    std::string_view rest = text.substr(11);
    // The date's own hyphens are already cut off, so the first Z, + or - starts the offset:
    // "14:30-05:00" splits at 5 into "14:30" and "-05:00". Without one, zone is npos and the time
    // is the whole rest.
    std::size_t zone = rest.find_first_of("Z+-");
    const std::string_view time = rest.substr(0, zone);
    if (!read_time(time)) return false;
    if (zone != std::string_view::npos && !read_offset(rest.substr(zone))) return false;
    return valid_day(y, m, d, out);
  }
  // YYYY-MM-DD, with one or two digits for the month and the day.
  const auto first = text.find('-');
  // A missing first hyphen is carried over as npos, since npos + 1 would wrap to 0 and search from
  // the start. "2024-3-5" gives first 4 and second 6; a third hyphen would land in the day part
  // and fail as a non-digit.
  const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  if (!digits(text.substr(0, first), 4, 4, y) || !digits(text.substr(first + 1, second - first - 1), 1, 2, m) ||
      !digits(text.substr(second + 1), 1, 2, d))
    return false;
  return valid_day(y, m, d, out);
}

}  // namespace autosave

// File-local, named so that the unity batches of the group keep it apart from its neighbours' helpers.
namespace draft_saves {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Bilan;

constexpr const char* kMissingData = "Données manquantes";

std::optional<std::int64_t> draft_owner(const Bilan& b) { return b.orthophoniste_id; }
const web::Sharing<Bilan> kDraftSharing{"bilans", &draft_owner};

// What an autosave never writes: the status, owner, patient and type, the result files and the DEM data.
const std::set<std::string, std::less<>>& ignored_names() {
  // The autosave tests the whole name sent, before any custom_ prefix is taken off: dem_age is
  // dropped, while custom_dem_age can still reach a template field named dem_age.
  static const std::set<std::string, std::less<>> names{
      "csrf_token",       "valider",        "statut",           "patient_id",         "type_bilan",
      "resultat_dem_test", "resultat_pvse",  "resultat_tvps",    "resultat_mvpt4",     "resultat_dtvp",
      "dem_age",          "dem_vertical_a", "dem_vertical_b",   "dem_horizontal",     "dem_substitution",
      "dem_omission",     "dem_addition",   "dem_transposition", "dem_results_json",  "dem_charts_json",
      "dem_chart_type",   "dem_classification"};
  return names;
}

// These lists sort the columns by name in form_columns. A column in none of them that is not a
// multiple choice becomes Kind::other, which skips false and zero: a box missing from
// kBooleanColumns would keep its old value when unticked.
constexpr std::string_view kBooleanColumns[] = {
    "sous_cycloplegique",          "bv_orientation_opticien", "difficultes_lecture",   "difficultes_ecriture",
    "trouble_attentionnel",        "haut_potentiel_intellectuel", "bilan_psychomotricite", "bilan_ergotherapie",
    "bilan_orthophonie",           "bilan_psychologie"};
constexpr std::string_view kNumericColumns[] = {
    "duree_minutes",      "poids_naissance",    "taille_naissance", "apgar",           "perimetre_cranien",
    "temps_ecran_heures", "resultat_davis",     "test_cloches_score", "vitesse_lecture", "distance_lecture",
    "bv_nb_seances"};
constexpr std::string_view kDateColumns[] = {"date_bilan", "ordonnance_date"};

enum class Kind { multi_choice, boolean, numeric, date, other };

// The type is read only for Kind::numeric, to choose between a whole number and a decimal; the
// length is tested on any value that turns out to be a text.
struct ColumnInfo {
  Kind kind = Kind::other;
  sql::ColumnType type = sql::ColumnType::text;
  int length = 0;  // characters a text column holds; 0 without a bound
};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view name) {
  for (auto n : list)
    if (n == name) return true;
  return false;
}

// The record's columns that the form enters, with how an autosave writes each.
const std::map<std::string, ColumnInfo, std::less<>>& form_columns() {
  // Built on the first call and shared afterwards. It holds the names that are both a form field
  // and a table column and are not ignored, so a body member outside this map cannot reach a
  // column through the autosave.
  static const std::map<std::string, ColumnInfo, std::less<>> columns = [] {
    std::set<std::string, std::less<>> form_fields;
    for (auto& name : BilanForm().field_names()) form_fields.insert(std::move(name));
    std::map<std::string, ColumnInfo, std::less<>> out;
    for (const auto& c : Bilan::fields().table().columns) {
      if (!form_fields.count(c.name) || ignored_names().count(c.name)) continue;
      ColumnInfo info;
      info.type = c.type;
      info.length = c.type == sql::ColumnType::string ? c.length : 0;
      if (models::is_multi_choice_column(c.name)) info.kind = Kind::multi_choice;
      else if (among(kBooleanColumns, c.name)) info.kind = Kind::boolean;
      else if (among(kNumericColumns, c.name)) info.kind = Kind::numeric;
      else if (among(kDateColumns, c.name)) info.kind = Kind::date;
      out.emplace(c.name, info);
    }
    return out;
  }();
  return columns;
}

// The label of an entry field, as the form shows it.
std::string form_label(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> labels = [] {
    std::map<std::string, std::string, std::less<>> out;
    const BilanForm form;
    for (const auto& f : form.form().fields()) out.emplace(f.name, f.label);
    return out;
  }();
  const auto it = labels.find(name);
  return it == labels.end() ? name : it->second;
}

// Names a template field may not take its value under: the record's columns and its other members.
const std::set<std::string, std::less<>>& record_members() {
  // Consulted only for names sent without the custom_ prefix: there, a template field named like a
  // column gives way to that column, and its own value has to come in with the prefix.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out{"type_bilan", "type_label", "patient", "orthophoniste", "cabinet",
                                           "assessment_type", "field_values"};
    for (const auto& c : Bilan::fields().table().columns) out.insert(c.name);
    return out;
  }();
  return names;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return models::value_text_form(v);
}

// Counts code points by skipping the UTF-8 continuation bytes, 10xxxxxx in binary. "é" is C3 A9,
// and A9 & C0 is 80, so it counts for one; size() would count two and refuse accented texts that
// fit the column.
std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Changes ASCII letters only and leaves the bytes of accented ones alone, which is enough for the
// words column_value compares with.
std::string lower(std::string t) {
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  return t;
}

// A number column's value: a text with "." as a decimal, any other as a whole number; nothing when it
// does not read (a decimal comma, letters), so the column keeps what it holds.
std::optional<sql::Value> numeric_value(const Json& v, sql::ColumnType type) {
  // Exactly one of the two is set after the branches, as the other paths return or throw, so
  // *whole can be read below when decimal is empty. The two ways out differ for the user: nullopt
  // is skipped in silence, a throw is listed in unsaved.
  std::optional<double> decimal;
  std::optional<std::int64_t> whole;
  if (v.is_boolean()) {
    whole = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    whole = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    decimal = v.get<double>();
  } else if (v.is_string()) {
    std::string_view t = trimmed(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    // std::from_chars takes a minus sign but no plus.
    if (t.front() == '+') t.remove_prefix(1);
    if (t.find('.') != std::string_view::npos) {
      double d = 0;
      // from_chars stops at the first character it cannot use, so end must be the end of the text:
      // "12.5 kg" is refused rather than read as 12.5.
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
      decimal = d;
    } else {
      std::int64_t i = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
      whole = i;
    }
  } else {
    throw std::invalid_argument("valeur numérique attendue");
  }
  if (type == sql::ColumnType::integer || type == sql::ColumnType::big_integer) {
    if (decimal) {
      // The bound is tested before rounding, which goes half away from zero: 12.5 becomes 13 and
      // -12.5 becomes -13. It is the 32-bit one for big_integer columns too.
      if (std::fabs(*decimal) > 2147483647.0) throw std::out_of_range("nombre trop grand");
      return sql::Value(static_cast<std::int64_t>(std::llround(*decimal)));
    }
    if (*whole > 2147483647 || *whole < -2147483647) throw std::out_of_range("nombre trop grand");
    return sql::Value(*whole);
  }
  return sql::Value(decimal ? *decimal : static_cast<double>(*whole));
}

// The write of one column, or nothing when the value leaves the column as it is. Throws for a value
// the column cannot take (logged by the caller, the other columns go on).
std::optional<sql::Value> column_value(const ColumnInfo& col, const Json& v) {
  switch (col.kind) {
    case Kind::multi_choice: {
      // An empty list is written too, so unticking the last choice reaches the column.
      std::vector<std::string> codes;
      for (const auto& e : v) codes.push_back(text_of(e));
      return sql::Value(models::join_codes(codes));
    }
    case Kind::boolean: {
      // Only these four words are true, in upper or lower case; "off" and the empty text are
      // false. Other values go by blank, so null writes false instead of leaving the column as it
      // is.
      if (v.is_string()) {
        const std::string t = lower(v.get<std::string>());
        return sql::Value(t == "true" || t == "1" || t == "on" || t == "yes");
      }
      return sql::Value(!autosave::blank(v));
    }
    case Kind::numeric:
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::nullopt;
      return numeric_value(v, col.type);
    case Kind::date: {
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::nullopt;
      // A value that is no text throws and is reported to the page; a text that does not read as a
      // day is only skipped.
      if (!v.is_string()) throw std::invalid_argument("date attendue sous forme de texte");
      autosave::Day d;
      if (!autosave::read_day(v.get_ref<const std::string&>(), d)) return std::nullopt;
      return sql::Value(sql::Timestamp(std::chrono::sys_days(std::chrono::year_month_day{
          std::chrono::year{d.year}, std::chrono::month{d.month}, std::chrono::day{d.day}})));
    }
    case Kind::other:
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::nullopt;
      // The number 0 and false count as nothing entered here, but the text "0" is written. Numeric
      // and boolean columns do write 0 and false.
      if ((v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0)) return std::nullopt;
      return sql::Value(text_of(v));
  }
  return std::nullopt;
}

// A body member's number: a whole number, or its text; a list gives its first element. Nothing when
// missing (or an empty list); std::invalid_argument when it is no whole number.
std::optional<std::int64_t> body_id(const Json& body, const char* key) {
  if (!body.contains(key)) return std::nullopt;
  Json v = body[key];
  if (v.is_array()) {
    if (v.empty()) return std::nullopt;
    v = Json(v.front());
  }
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  // Cut towards zero, where numeric_value rounds: 12.7 gives 12.
  if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    // " +12 " gives 12. An empty text does not count as missing: like "12a", it goes on to the
    // error below.
    std::string_view t = trimmed(v.get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return id;
  }
  // Answered as a failure of the route with its own text, as the form script has always read it.
  throw http::UserError(std::string(key) + " invalide: " + v.dump(), 500);
}

// The body in the order it was sent (the last of a repeated name wins); the framework refuses a body
// that is not JSON before this reads it.
Json ordered_body(BilanPage& page) {
  page.req.json();
  Json body;
  http::parse_json_text(page.req.body, body);
  return body;
}

// The checks all come before create_draft, because that call commits. find_type answers a type of
// whatever practice, so require_cabinet_access has to stay between it and the creation.
Response api_create_draft_bilan(BilanPage& page) {
  const Json body = ordered_body(page);
  if (autosave::blank(body) || !body.is_object()) throw http::UserError(kMissingData, 400);
  const auto patient_id = body_id(body, "patient_id");
  if (!patient_id) throw http::UserError("patient_id requis", 400);
  const auto type_id = body_id(body, "type_bilan");
  if (!type_id) throw http::UserError("type_bilan requis", 400);

  auto& s = page.db();
  web::require_patient(page, page.deps.redis.get(), *patient_id);
  const auto type = draft_writer::find_type(s, *type_id);
  if (!type) throw http::HttpError(404);
  access::require_cabinet_access(page.req, s, *type, page.cabinet_id());

  const Bilan bilan = draft_writer::create_draft(s, page.deps.redis.get(), page.actor(), *patient_id, type->id);
  QN_LOG_INFO("Brouillon créé automatiquement: bilan {} pour patient {}", bilan.id, *patient_id);
  return Response::json(Json{{"success", true},
                             {"bilan_id", bilan.id},
                             {"message", "Brouillon créé"},
                             {"redirect_url", page.url("bilans.modifier_bilan", {{"bilan_id", std::to_string(bilan.id)}})}});
}

using draft_writer::FieldRef;

bool multiple_kind(const FieldRef* f) { return f && (f->kind == "multiselect" || f->kind == "checkboxgroup"); }

// Keeps the order of first arrival and the last value of a name.
void put(std::vector<std::pair<std::string, Json>>& list, std::map<std::string, std::size_t, std::less<>>& at,
         const std::string& name, Json value) {
  // emplace keeps an entry that is already there, so a second value lands in the first one's
  // place. That happens when a template field x is sent both as x and as custom_x, since both are
  // stored under x.
  auto [it, added] = at.emplace(name, list.size());
  if (added) list.emplace_back(name, std::move(value));
  else list[it->second].second = std::move(value);
}

// Access is settled by the guards set in draft_routes, not here. Each body member goes to the
// template's values, to a column or nowhere; the columns are then converted one by one, so that a
// bad one does not stop the rest, and a single call writes what remains.
Response api_autosave_bilan(BilanPage& page) {
  const Bilan& bilan = page.record<Bilan>();
  const Json body = ordered_body(page);
  if (autosave::blank(body) || !body.is_object()) throw http::UserError(kMissingData, 400);
  auto& s = page.db();
  const auto fields = draft_writer::autosave_fields(s, bilan);
  const auto field_of = [&](std::string_view name) -> const FieldRef* {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  };
  const auto& columns = form_columns();

  std::vector<std::pair<std::string, Json>> column_values, custom_values;
  std::map<std::string, std::size_t, std::less<>> column_at, custom_at;
  for (const auto& [name, raw] : body.items()) {
    if (ignored_names().count(name)) continue;
    const bool prefixed = name.rfind("custom_", 0) == 0;
    const std::string_view bare = prefixed ? std::string_view(name).substr(7) : std::string_view(name);
    const auto column = columns.find(name);
    const bool multiple = (column != columns.end() && column->second.kind == Kind::multi_choice) ||
                          multiple_kind(field_of(bare));
    Json value = autosave::normalise(raw, multiple);
    // The order of these tests decides where a value goes. A prefixed name goes to the template
    // only, even when a column has the same name. A bare one goes to its template field unless the
    // record has a member of that name, then to the column; an unknown one is dropped without a
    // message.
    if (prefixed) put(custom_values, custom_at, std::string(bare), std::move(value));
    else if (field_of(name) && !record_members().count(name)) put(custom_values, custom_at, name, std::move(value));
    else if (column != columns.end()) put(column_values, column_at, name, std::move(value));
  }

  sql::Params writes;
  // The fields left out, so that the page can say which of what was typed is not kept.
  Json unsaved = Json::array();
  const auto left_out = [&](const std::string& name, std::string error) {
    unsaved.push_back(Json{{"field", name}, {"label", form_label(name)}, {"error", std::move(error)}});
  };
  for (const auto& [name, value] : column_values) {
    const ColumnInfo& col = columns.find(name)->second;
    try {
      auto v = column_value(col, value);
      if (!v) continue;
      // An over-long text would make the database refuse the whole autosave: it alone is left out.
      const auto* text = std::get_if<std::string>(&v->storage());
      if (col.length > 0 && text && characters(*text) > static_cast<std::size_t>(col.length)) {
        QN_LOG_WARNING("Autosave: valeur trop longue pour le champ {} du bilan {} ({} caractères, {} au plus), "
                       "ignorée",
                       name, bilan.id, characters(*text), col.length);
        left_out(name, forms::too_long_message(static_cast<std::size_t>(col.length)));
        continue;
      }
      writes.emplace_back(name, std::move(*v));
    } catch (const std::exception& field_err) {
      QN_LOG_WARNING("Autosave: erreur sur le champ {}: {}", name, field_err.what());
      left_out(name, "Valeur invalide.");
    }
  }
  std::vector<std::pair<std::int64_t, Json>> field_writes;
  // A custom_ name the template does not have is dropped here. Blank values are passed on, unlike
  // those of most columns, so a field emptied on the page reaches the writer.
  for (auto& [name, value] : custom_values)
    if (const auto* f = field_of(name)) field_writes.emplace_back(f->id, std::move(value));

  const auto now = draft_writer::autosave(s, page.actor(), bilan, std::move(writes), field_writes);
  Json answer{{"success", true}, {"message", "Brouillon sauvegardé"}, {"timestamp", sql::format_iso(now) + "+00:00"}};
  if (!unsaved.empty()) {
    // The labels have to be collected before unsaved is moved into the answer.
    std::string names;
    for (const auto& u : unsaved) names += (names.empty() ? "" : ", ") + u["label"].get<std::string>();
    answer["message"] = "Brouillon sauvegardé, sauf : " + names;
    answer["unsaved"] = std::move(unsaved);
  }
  return Response::json(answer);
}

}  // namespace draft_saves

// The autosave handler takes its assessment from page.record, so its route needs the record guard,
// whose "bilan_id" matches the placeholder in the path. A creation has no record yet: only the
// permission is checked here, and the handler checks the patient and the type.
void draft_routes(BilanGroup& group, const web::Guard& guard) {
  using namespace draft_saves;
  const auto json = web::Policy::json(web::success_error_envelope);
  group.routes({
      {"/api/bilan/create-draft", "api_create_draft_bilan", http::POST, api_create_draft_bilan,
       guard.permission("bilans", "create", "Permissions insuffisantes"),
       {.failure = "Erreur lors de la création du brouillon", .log = "Erreur création brouillon: "}, json},
      {"/api/bilan/<int:bilan_id>/autosave", "api_autosave_bilan", http::POST, api_autosave_bilan,
       guard.permission("bilans", "update", "Permissions insuffisantes") +
           guard.record<Bilan>("bilan_id", {"", "", "Accès refusé"}, kDraftSharing),
       {.failure = "Erreur lors de la sauvegarde automatique", .log = "Erreur autosave bilan: "}, json},
  });
}

}  // namespace qn::bilans
