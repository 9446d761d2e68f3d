// The `dem_test` page group: DEM results computed while the user types (no record touched), and the DEM
// columns of an assessment saved with their chart picture and loaded back. JSON endpoints for the DEM panel.
#include <charconv>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/dem_test/calculator.hpp"
#include "app/services/records/dem_chart_file.hpp"
#include "app/dem_test/results_writer.hpp"
#include "app/models/bilan.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/utf8.hpp"

namespace qn::dem_test {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Bilan;

// What the group's handlers reach through `page.deps`, built once in make_group. Of the three
// handlers, api_save is the one that reads it, to hand the folder and the cipher to the chart
// picture conversion.
struct Deps {
  std::filesystem::path upload_folder;
  std::shared_ptr<services::EncryptionService> file_cipher;
};
using DemPage = web::Page<Deps>;

constexpr const char* kValidation = "Erreur de validation: ";

// Marked noreturn because whole_number ends on a call to it with no return value after. The prefix
// goes in front of each reason, so callers pass the bare reason.
[[noreturn]] void invalid(const std::string& why) { throw http::UserError(kValidation + why, 400); }

// The offending value as quoted back: its first 40 characters, cut on a character boundary, so a huge
// value does not come back whole.
std::string shown(const nlohmann::json& v) {
  constexpr std::size_t kShown = 40;
  const std::string all = v.is_string() ? v.get<std::string>() : v.dump();
  std::size_t at = 0;
  for (std::size_t chars = 0; at < all.size() && chars < kShown; ++chars) {
    // A length of 0 is counted as one byte, so the walk moves forward even where no character can
    // be read. A text of 100 "é" is 200 bytes: the loop stops after 40 characters at byte 80, and
    // the cut falls between two letters.
    const std::size_t n = text::utf8_char_length(all, at);
    at += n == 0 ? 1 : n;
  }
  return at < all.size() ? all.substr(0, at) + "…" : all;
}

// The result is a view into the caller's text, so that text must outlive it. Spaces and tabs go
// from both ends; a text made of nothing else becomes empty, which the number readers refuse.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole number: a JSON number cut to its whole part, or a text of digits with an optional sign.
long long whole_number(const nlohmann::json& v, std::string_view key) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound comes before the cast because converting a double that does not fit in a long long
    // is undefined, as it is for NaN and infinity. Within it the fraction is dropped towards zero:
    // 12.9 gives 12 and -0.5 gives 0.
    if (!std::isfinite(d) || std::abs(d) > 1e15) invalid("nombre entier attendu pour « " + std::string(key) + " »");
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string_view s = trimmed(v.get_ref<const std::string&>());
    // std::from_chars takes a leading minus but not a plus, so the plus is removed by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The reading must end exactly at the end of the text. "12a" stops after two characters and is
    // refused, and so is the text "12.0", although the JSON number 12.0 is accepted. Digits too
    // long for a long long set `ec` and are refused too.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return out;
  }
  invalid("nombre entier attendu pour « " + std::string(key) + " » : « " + shown(v) + " »");
}

// A finite number: a JSON number, or a text written with a decimal point.
double decimal_number(const nlohmann::json& v, std::string_view key) {
  double out = 0;
  bool read = false;
  if (v.is_number()) {
    out = v.get<double>();
    read = true;
  } else if (v.is_string()) {
    std::string_view s = trimmed(v.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // The parse does not depend on the locale: "12.5" and "1e3" are read, while "12,5" stops at
    // the comma and is refused because `end` falls short.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    read = !s.empty() && ec == std::errc() && end == s.data() + s.size();
  }
  // The finite test is still needed after a complete read, since std::from_chars accepts texts
  // such as "inf" and "nan".
  if (!read || !std::isfinite(out))
    invalid("nombre attendu pour « " + std::string(key) + " » : « " + shown(v) + " »");
  return out;
}

// One set of checked inputs for the score calculation. Once read_measures returns it, the times
// and counts are zero or more and the age is from 6 to 13.
struct Measures {
  int age = 0;
  double vertical_a = 0, vertical_b = 0, horizontal = 0;
  int substitution = 0, omission = 0, addition = 0, transposition = 0;
};

// The limit keeps the cast to int exact and leaves room for later arithmetic: omissions minus
// additions stays within two million, far from overflow. It does not refuse negatives;
// read_measures does that for the counts.
int small_whole(const nlohmann::json& v, std::string_view key) {
  const long long n = whole_number(v, key);
  if (n < -1'000'000 || n > 1'000'000) invalid("valeur hors limites pour « " + std::string(key) + " »");
  return static_cast<int>(n);
}

// The measures as the calculation reads them; times and counts that cannot be measures are refused rather
// than scored (a negative time, more numbers missed than the 80 of the line).
Measures read_measures(const nlohmann::json& body) {
  static constexpr const char* kRequired[] = {"age",          "vertical_a", "vertical_b", "horizontal",
                                              "substitution", "omission",   "addition",   "transposition"};
  // Presence is tested for all the keys before a value is read, because operator[] on a const JSON
  // object is undefined for a missing key. A key holding null passes here and is refused by the
  // number readers.
  for (const char* key : kRequired)
    if (!body.contains(key)) throw http::UserError(std::string("Champ manquant: ") + key, 400);
  Measures m;
  m.age = small_whole(body["age"], "age");
  m.vertical_a = decimal_number(body["vertical_a"], "vertical_a");
  m.vertical_b = decimal_number(body["vertical_b"], "vertical_b");
  m.horizontal = decimal_number(body["horizontal"], "horizontal");
  m.substitution = small_whole(body["substitution"], "substitution");
  m.omission = small_whole(body["omission"], "omission");
  m.addition = small_whole(body["addition"], "addition");
  m.transposition = small_whole(body["transposition"], "transposition");
  if (m.vertical_a < 0 || m.vertical_b < 0 || m.horizontal < 0) invalid("un temps ne peut pas être négatif");
  if (m.substitution < 0 || m.omission < 0 || m.addition < 0 || m.transposition < 0)
    invalid("un nombre d'erreurs ne peut pas être négatif");
  // Omissions are taken net of additions: 85 omissions with 5 additions give 80 and pass, while 81
  // with none are refused.
  if (m.omission - m.addition > 80) invalid("plus d'omissions que les 80 nombres de la lecture horizontale");
  if (m.age < 6 || m.age > 13) throw http::UserError("L'âge doit être entre 6 et 13 ans", 400);
  return m;
}

// Returns a reference, not a copy, so the handler must use it while the request is alive. A
// missing body, an array or a bare value ends in a 400 here, which lets callers look up keys
// directly.
const nlohmann::json& body_of(DemPage& page) {
  const nlohmann::json* body = page.req.json_if_any();
  if (!body || !body->is_object()) invalid("un objet JSON est attendu");
  return *body;
}

// Reads and checks the measures, scores them, then derives the classification and the charts from
// that one result. Nothing is written, so the page can call it as often as the input changes.
Response api_calculate(DemPage& page) {
  const auto& body = body_of(page);
  const Measures m = read_measures(body);
  // A missing or non-text `chart_type` falls back to "both" instead of failing the request; any
  // text is passed on as it is.
  const std::string kind = body.contains("chart_type") && body["chart_type"].is_string()
                               ? body["chart_type"].get<std::string>()
                               : std::string("both");
  const Json results = calculate_dem_scores(m.age, m.vertical_a, m.vertical_b, m.horizontal, m.substitution,
                                            m.omission, m.addition, m.transposition);
  // The classification is taken from the computed scores, not from the raw times, so it agrees
  // with the `results` sent in the same answer.
  const std::string classification = classify_dem_results(results["vertical"], results["horizontal"], results["ratio"]);
  Json charts = generate_dem_charts(m.age, results, kind);
  return Response::json(
      Json{{"success", true}, {"results", results}, {"classification", classification}, {"charts", std::move(charts)}});
}

// A column's value as sent: null when the key is absent or null.
sql::Value sent_whole(const nlohmann::json& body, const char* key) {
  // The key is tested first because `body` is const and a missing key may not be indexed. The null
  // returned is still written, so leaving a measure out of a save clears its column.
  if (!body.contains(key) || body[key].is_null()) return sql::Value();
  return sql::Value(small_whole(body[key], key));
}
// The value must be a finite number, but its sign is not checked here, unlike in read_measures.
sql::Value sent_decimal(const nlohmann::json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return sql::Value();
  return sql::Value(decimal_number(body[key], key));
}
// Numbers and booleans are refused rather than turned into text. An empty text is kept as such in
// the column, and api_load answers it as null.
sql::Value sent_text(const nlohmann::json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return sql::Value();
  if (!body[key].is_string()) invalid("texte attendu pour « " + std::string(key) + " »");
  return sql::Value(body[key].get<std::string>());
}

// Gathers all the columns first and writes them in a single update at the end, so a value refused
// on the way leaves the row as it was. The measures may be incomplete, since read_measures is not
// used here. An absent measure is set to null, whereas absent `results` or `charts` leave their
// stored columns alone.
Response api_save(DemPage& page) {
  const auto& body = body_of(page);
  const Bilan& bilan = page.record<Bilan>();
  sql::Params columns{{"dem_age", sent_whole(body, "age")},
                      {"dem_vertical_a", sent_decimal(body, "vertical_a")},
                      {"dem_vertical_b", sent_decimal(body, "vertical_b")},
                      {"dem_horizontal", sent_decimal(body, "horizontal")},
                      {"dem_substitution", sent_whole(body, "substitution")},
                      {"dem_omission", sent_whole(body, "omission")},
                      {"dem_addition", sent_whole(body, "addition")},
                      {"dem_transposition", sent_whole(body, "transposition")},
                      {"dem_chart_type", sent_text(body, "chart_type")},
                      {"dem_classification", sent_text(body, "classification")},
                      {"date_modification", sql::utc_now()}};
  // Stored as the client sent it: the scores are not computed again from the measures saved beside
  // them.
  if (body.contains("results")) columns.emplace_back("dem_results_json", body["results"].dump());
  if (body.contains("charts")) {
    // Charts sent as a JSON text are read like a body: the picture is drawn from what that text holds.
    if (body["charts"].is_string()) {
      nlohmann::ordered_json inner;
      const auto outcome = http::parse_json_text(body["charts"].get_ref<const std::string&>(), inner);
      // Runs before the general test so that the outcomes it refuses get its own answer; any other
      // failed parse falls to the message below. `inner` serves for this check alone.
      http::refuse_unsafe_json(outcome);
      if (outcome != http::JsonText::ok) invalid("graphiques illisibles");
    }
    // The value is dumped in the form it came in. Charts sent as a text are stored as a quoted
    // JSON string, so api_load gives back a string, and charts sent as an object come back as an
    // object.
    columns.emplace_back("dem_charts_json", body["charts"].dump());
    const auto& user = page.user();
    const auto image = convert_dem_charts_to_image(Json(body["charts"]), bilan.id, page.deps.upload_folder,
                                                   page.deps.file_cipher.get(), {user.id, user.cabinet_id});
    // A failed conversion does not stop the save: the chart data is still written, and
    // `resultat_dem_test` is left out of the update so that it keeps its earlier value.
    if (image) {
      columns.emplace_back("resultat_dem_test", *image);
      QN_LOG_INFO("Image DEM enregistrée pour le bilan {}: {}", bilan.id, *image);
    } else {
      QN_LOG_WARNING("Échec de la conversion des graphiques DEM en image");
    }
  }
  results_writer::save_results(page.db(), bilan.id, columns);
  return Response::json(Json{{"success", true}, {"message", "Données DEM sauvegardées"}});
}

// A stored value that does not read back (malformed, nested too deep) is answered as absent.
Json stored_json(const std::optional<std::string>& text) {
  // Starts as null, and the outcome of the parse is ignored on purpose of the rule above. `text`
  // is dereferenced unchecked, so callers must first test that it holds a value, as api_load does.
  Json out;
  http::parse_json_text(*text, out);
  return out;
}

Response api_load(DemPage& page) {
  const Bilan& b = page.record<Bilan>();
  // Tests whether a value is present, not whether it is zero: a stored count of 0 is answered as
  // 0, and an unset column as null.
  const auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json data{{"age", or_null(b.dem_age)},
            {"vertical_a", or_null(b.dem_vertical_a)},
            {"vertical_b", or_null(b.dem_vertical_b)},
            {"horizontal", or_null(b.dem_horizontal)},
            {"substitution", or_null(b.dem_substitution)},
            {"omission", or_null(b.dem_omission)},
            {"addition", or_null(b.dem_addition)},
            {"transposition", or_null(b.dem_transposition)},
            {"chart_type", b.dem_chart_type && !b.dem_chart_type->empty() ? Json(*b.dem_chart_type) : Json(nullptr)},
            {"classification",
             b.dem_classification && !b.dem_classification->empty() ? Json(*b.dem_classification) : Json(nullptr)}};
  // Unlike the measures, `results` and `charts` are left out of the answer when their column is
  // null or empty. When the stored text does not parse, the key is there with what stored_json
  // returns.
  if (b.dem_results_json && !b.dem_results_json->empty()) data["results"] = stored_json(b.dem_results_json);
  if (b.dem_charts_json && !b.dem_charts_json->empty()) data["charts"] = stored_json(b.dem_charts_json);
  return Response::json(Json{{"success", true}, {"data", std::move(data)}});
}

const web::Sharing<Bilan> kDemSharing{"bilans", &services::data_sharing::get_practitioner_id_for_resource<Bilan>};

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis, const config::Config& config,
                           std::shared_ptr<services::EncryptionService> file_cipher) {
  const web::Guard guard(db, redis);
  const auto json = web::Policy::json();
  // The assessment in the user's practice first, then the right, then the owner's sharing grants.
  const auto bilan = [&](const char* action) {
    // "bilan_id" must match the name in the `<int:bilan_id>` part of the routes. The steps are
    // joined in the order they are to run, and `action` is the right asked for: "update" to save,
    // "read" to load.
    return guard.record<Bilan>("bilan_id", {}) + guard.permission("bilans", action, "Permissions insuffisantes") +
           guard.shared(kDemSharing, {.refused = "Accès refusé"});
  };

  web::Group<Deps> group("dem_test", db, pages, Deps{config.upload_folder, std::move(file_cipher)}, json);
  // The calculation has no access step of its own because it takes no record id. The two others
  // name a `bilan_id` and go through the chain above, which also provides the record that
  // page.record returns in their handlers.
  group.routes({
      {"/api/calculate", "api_calculate", http::POST, api_calculate, {},
       {.failure = "Erreur interne du serveur", .log = "Erreur calcul DEM: "}},
      {"/api/save/<int:bilan_id>", "api_save", http::POST, api_save, bilan("update"),
       {.failure = "Erreur lors de la sauvegarde", .log = "Erreur sauvegarde DEM: "}},
      {"/api/load/<int:bilan_id>", "api_load", http::GET, api_load, bilan("read"),
       {.failure = "Erreur lors du chargement", .log = "Erreur chargement DEM: "}},
  });
  return group.build();
}

}  // namespace qn::dem_test

namespace qn::modules {

// The prefix goes in front of the group's paths, so saving assessment 7 is a POST to
// /dem_test/api/save/7.
Module dem_test() {
  return {.name = "dem_test", .group = page_group<&dem_test::make_group>(), .prefix = "/dem_test"};
}

}  // namespace qn::modules
