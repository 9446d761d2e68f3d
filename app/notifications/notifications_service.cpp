/*
 * Builds the JSON answers of the notification area: late payments in full or as counts, the next
 * appointment, and unread support tickets. The late-payment answers pass three stages: the user's
 * own switch, then the practice's cache entry, then a build from the database. The user's role
 * decides both the rows read and the use of the cache, because practitioners get only their own
 * sessions while the cached text covers the whole practice. The full list and the counts reach
 * their thresholds by different means, one in C++ and one in SQL, and must keep agreeing.
 */
#include "app/notifications/notifications_service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/canonical_json.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/utf8.hpp"

namespace qn::notifications {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::days;

// Unpaid billing sessions by reference day, oldest first: delays come out largest first, and sessions of the
// same day in the order they were made.
constexpr const char* kLatePaymentsSql =
    "SELECT se.id AS id, se.date_seance AS date_seance, se.date_envoi_fse AS date_envoi_fse,"
    " se.montant_total AS montant_total, se.statut AS statut, p.nom AS patient_nom, p.prenom AS patient_prenom,"
    " a.nom AS acte, u.first_name AS first_name, u.last_name AS last_name"
    " FROM seances se JOIN patients p ON p.id = se.patient_id"
    " LEFT JOIN acte_types a ON a.id = se.acte_type_id LEFT JOIN users u ON u.id = se.orthoptiste_id"
    " WHERE se.cabinet_id = :cabinet_id AND se.statut <> :paye";
// Kept apart from the statement because kOwnSessions may have to be added to the WHERE clause
// first.
constexpr const char* kLatePaymentsOrder = " ORDER BY COALESCE(se.date_envoi_fse, se.date_seance), se.id";

// A reference day on or before a threshold's last day is strictly before the day after it, whatever the
// database keeps of a date's time.
constexpr const char* kLateCountsSql =
    "SELECT COALESCE(SUM(CASE WHEN COALESCE(se.date_envoi_fse, se.date_seance) < :rouge_until THEN 1 ELSE 0 END), 0)"
    " AS rouge,"
    " COALESCE(SUM(CASE WHEN COALESCE(se.date_envoi_fse, se.date_seance) >= :rouge_until"
    " AND COALESCE(se.date_envoi_fse, se.date_seance) < :orange_until THEN 1 ELSE 0 END), 0) AS orange"
    " FROM seances se WHERE se.cabinet_id = :cabinet_id AND se.statut <> :paye";

// Extends the WHERE clause of either late-payment statement. Its :user_id is bound by late_params
// under the same role test.
constexpr const char* kOwnSessions = " AND se.orthoptiste_id = :user_id";

// Practitioners see their own sessions and appointments; everybody else the whole practice.
bool sees_whole_practice(const models::User& user) { return !user.is_orthoptiste(); }

std::string answer_time(sql::Timestamp now) { return utils::french_date(now) + " " + utils::hour_minute(now); }

// Outer joins give null names when the joined row is absent; these become empty text.
std::string text_or_empty(const sql::Value& v) { return v.is_null() ? std::string() : v.as_string(); }

// The answer for a user who has turned payment notifications off. The full form has the empty
// lists as well as the zero counts, so a reader of either answer finds the same list and count
// members as usual.
Json switched_off(bool with_lists) {
  Json out{{"statut", "desactive"}, {"notifications_desactivees", true}, {"total_retards", 0}};
  if (with_lists) {
    out["retards_15j"] = Json::array();
    out["retards_30j"] = Json::array();
    out["paiements_en_attente"] = Json::array();
  }
  out["nb_retards_15j"] = 0;
  out["nb_retards_30j"] = 0;
  if (with_lists) out["nb_paiements_en_attente"] = 0;
  return out;
}

// Red outranks orange whatever the numbers: (1, 5) gives "rouge", (0, 5) "orange" and (0, 0)
// "vert".
const char* level(std::size_t rouge, std::size_t orange) { return rouge ? "rouge" : orange ? "orange" : "vert"; }

// The parameters shared by both statements. user_id is added on the same condition as
// kOwnSessions, so placeholders and bound values stay matched; change the two together.
sql::Params late_params(const models::User& user) {
  sql::Params params{{"cabinet_id", user.cabinet_id}, {"paye", models::Seance::kStatutPaye}};
  if (!sees_whole_practice(user)) params.emplace_back("user_id", user.id);
  return params;
}

// The answer holds one item per unpaid session (thousands in a busy practice): items are written straight
// to text, in the member order and number forms the JSON writer would give them.
// Cents as the shortest decimal number: 3900 -> 39.0, 2050 -> 20.5, 2525 -> 25.25.
void append_amount(std::string& out, std::int64_t cents) {
  // The sign is written by itself because the whole part may be zero: -50 cents gives -0.5, where
  // the division alone would lose the minus.
  if (cents < 0) out += '-';
  // Negating in unsigned arithmetic also covers the lowest 64-bit value, which has no positive
  // signed counterpart.
  const std::uint64_t a = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  out += std::to_string(a / 100);
  out += '.';
  const auto frac = static_cast<unsigned>(a % 100);
  // The first decimal is always written and the second only when it isn't zero, so 3905 gives
  // 39.05.
  out += static_cast<char>('0' + frac / 10);
  if (frac % 10) out += static_cast<char>('0' + frac % 10);
}

// One severity group, gathered as text; the size is kept beside it so that the counts need no
// second pass.
struct LateGroup {
  std::string items;  // the items' text, comma separated
  std::size_t size = 0;
};

// Starts with a comma, so the object must already hold a member. The name is written without
// escaping and must be a plain literal.
void append_list(std::string& out, const char* name, const LateGroup& g) {
  out += ",\"";
  out += name;
  out += "\":[";
  out += g.items;
  out += ']';
}

// Makes the full answer in one pass over the unpaid sessions. The items keep the statement's order
// within each group, and the totals are written after the loop, once the group sizes are known.
std::string build_retards(sql::Session& s, const models::User& user, sql::Timestamp now) {
  const auto settings = models::ParametresComptabilite::get_parametres(s, user.cabinet_id);
  const sql::Timestamp today = utils::day_of(now);
  std::string sql = kLatePaymentsSql;
  if (!sees_whole_practice(user)) sql += kOwnSessions;
  sql += kLatePaymentsOrder;
  LateGroup rouge, orange, attente;
  std::string item;
  // The fields are read by position, so a column inserted or moved in the SELECT shifts the
  // indexes used below.
  for (const auto& r : s.query(sql, late_params(user))) {
    // Columns in the statement's order.
    const sql::Timestamp seance = utils::day_of(r.at(1).as_timestamp());
    std::optional<sql::Timestamp> fse;
    if (!r.at(2).is_null()) fse = utils::day_of(r.at(2).as_timestamp());
    // The delay runs from the day the FSE was sent, or from the session when none was sent. With a
    // session on 1 March, an FSE on 5 March and today 20 March, it is 15 days, not 19.
    const auto jours = static_cast<int>((today - fse.value_or(seance)) / days{1});
    const std::string nom = text_or_empty(r.at(5)), prenom = text_or_empty(r.at(6));
    item.clear();
    item += "{\"id\":";
    item += std::to_string(r.at(0).as<std::int64_t>());
    item += ",\"patient_nom\":";
    utils::append_json_text_repaired(item, nom);
    item += ",\"patient_prenom\":";
    utils::append_json_text_repaired(item, prenom);
    item += ",\"patient_full_name\":";
    utils::append_json_text_repaired(item, prenom + " " + nom);
    item += ",\"acte\":";
    if (r.at(7).is_null())
      item += "null";
    else
      utils::append_json_text_repaired(item, r.at(7).as_string());
    item += ",\"date_seance\":";
    utils::append_json_text_repaired(item, utils::french_date(seance));
    item += ",\"date_envoi_fse\":";
    if (fse)
      utils::append_json_text_repaired(item, utils::french_date(*fse));
    else
      item += "null";
    item += ",\"montant\":";
    append_amount(item, r.at(3).as_cents());
    item += ",\"statut\":";
    utils::append_json_text_repaired(item, r.at(4).as_string());
    item += ",\"jours_retard\":";
    item += std::to_string(jours);
    item += ",\"orthoptiste\":";
    utils::append_json_text_repaired(item, text_or_empty(r.at(8)) + " " + text_or_empty(r.at(9)));
    item += '}';
    // Red is tested first, since a delay that reaches it normally reaches orange too. With
    // thresholds of 15 and 30, 30 days is red, 29 is orange and 14 is still waiting.
    LateGroup& g = jours >= settings.delai_alerte_rouge    ? rouge
                   : jours >= settings.delai_alerte_orange ? orange
                                                           : attente;
    // The old size is tested, so the separator comes before every item but the first.
    if (g.size++) g.items += ',';
    g.items += item;
  }
  std::string out = "{\"statut\":\"";
  out += level(rouge.size, orange.size);
  // Waiting sessions aren't counted as late: 2 red, 3 orange and 4 waiting give a total of 5.
  out += "\",\"total_retards\":" + std::to_string(rouge.size + orange.size);
  // The 15j and 30j in the member names are fixed, while the groups follow the practice's
  // settings; the delays actually applied are sent further down.
  append_list(out, "retards_15j", orange);
  append_list(out, "retards_30j", rouge);
  append_list(out, "paiements_en_attente", attente);
  out += ",\"nb_retards_15j\":" + std::to_string(orange.size);
  out += ",\"nb_retards_30j\":" + std::to_string(rouge.size);
  out += ",\"nb_paiements_en_attente\":" + std::to_string(attente.size);
  out += ",\"delai_alerte_orange\":" + std::to_string(settings.delai_alerte_orange);
  out += ",\"delai_alerte_rouge\":" + std::to_string(settings.delai_alerte_rouge);
  out += ",\"derniere_maj\":";
  utils::append_json_text_repaired(out, answer_time(now));
  out += '}';
  return out;
}

// Gives the counts without fetching the sessions: the database sorts them into red and orange by
// comparing each reference day with two limits.
std::string build_count(sql::Session& s, const models::User& user, sql::Timestamp now) {
  const auto settings = models::ParametresComptabilite::get_parametres(s, user.cabinet_id);
  const sql::Timestamp today = utils::day_of(now);
  std::string sql = kLateCountsSql;
  if (!sees_whole_practice(user)) sql += kOwnSessions;
  auto params = late_params(user);
  // The limit is the day after the last red day. On 31 March with a threshold of 30 it is 2 March,
  // so sessions up to 1 March count as red, just as 30 days or more do in build_retards.
  params.emplace_back("rouge_until", utils::iso_date(today - days{settings.delai_alerte_rouge} + days{1}));
  // With a threshold of 15 on the same day the limit is 17 March, which makes 2 to 16 March
  // orange. The statement's lower bound keeps red sessions from being counted twice.
  params.emplace_back("orange_until", utils::iso_date(today - days{settings.delai_alerte_orange} + days{1}));
  const auto row = s.query_one(sql, params);
  const std::int64_t rouge = row ? row->get<std::int64_t>("rouge") : 0;
  const std::int64_t orange = row ? row->get<std::int64_t>("orange") : 0;
  return Json{{"statut", level(static_cast<std::size_t>(rouge), static_cast<std::size_t>(orange))},
              {"total_retards", rouge + orange},
              {"nb_retards_15j", orange},
              {"nb_retards_30j", rouge}}
      .dump();
}

// The answer of the practice's cache entry when the user may share it, else computed for the user alone.
template <class Build>
std::string practice_cached(services::RedisService* cache, const models::User& user, const std::string& key, int ttl,
                            Build build) {
  // A practitioner neither reads nor writes the entry: reading would show colleagues' sessions,
  // and writing would leave a partial answer for the whole practice. A null cache also leads
  // straight to the build.
  const bool shared = cache && sees_whole_practice(user);
  // A hit is returned as stored, so the derniere_maj of a cached full answer is the time it was
  // built, not the time of this request.
  if (shared)
    if (auto hit = cache->get_cache_text(key)) return std::move(*hit);
  std::string answer = build();
  if (shared) cache->set_cache_text(key, answer, ttl);
  return answer;
}

// The tickets a user's side has to read: the agents' for the super-administrator, else the practice's.
struct TicketScope {
  // Callers must name the table support_tickets t and pass the parameters along with the
  // condition.
  std::string condition;  // over the alias t
  sql::Params params;
};

TicketScope ticket_scope(const models::User& user) {
  // A condition that is true for every row lets callers append further " AND" clauses without a
  // special case.
  if (user.is_super_admin()) return {"1 = 1", {}};
  return {"t.cabinet_id = :cabinet_id", {{"cabinet_id", user.cabinet_id}}};
}

// Starts with AND, so it must follow a condition, and the caller has to bind :on to true. Each
// side has its own unread flag, and closed tickets are left out for both.
std::string unread_condition(const models::User& user) {
  return std::string(user.is_super_admin() ? " AND t.unread_by_agent = :on" : " AND t.unread_by_user = :on") +
         " AND t.status <> 'closed'";
}

}  // namespace

// The key holds the practice and no user, so only an answer covering the whole practice may be
// stored under it.
std::string retards_paiement_key(std::int64_t cabinet_id) { return "retards_paiement:" + std::to_string(cabinet_id); }
std::string retards_count_key(std::int64_t cabinet_id) { return "retards_count:" + std::to_string(cabinet_id); }

std::string retards_paiement(sql::Session& s, services::RedisService* cache, const models::User& user,
                             sql::Timestamp now) {
  // Tested before the cache because the switch belongs to one user and the entry to the practice;
  // the switched-off answer is never stored for others.
  if (!user.notifications_paiement_actives) return switched_off(true).dump();
  return practice_cached(cache, user, retards_paiement_key(user.cabinet_id), kRetardsPaiementTtl,
                         [&] { return build_retards(s, user, now); });
}

std::string retards_count(sql::Session& s, services::RedisService* cache, const models::User& user,
                          sql::Timestamp now) {
  // The switch comes first here too, for the same reason, and the short form without lists is
  // returned.
  if (!user.notifications_paiement_actives) return switched_off(false).dump();
  return practice_cached(cache, user, retards_count_key(user.cabinet_id), kRetardsCountTtl,
                         [&] { return build_count(s, user, now); });
}

void invalidate_retards_cache(services::RedisService* cache, std::int64_t cabinet_id) {
  if (cache) cache->delete_cache(retards_paiement_key(cabinet_id));
}

// Finds the nearest future appointment that is confirmed or pending, among the user's own for a
// practitioner and the practice's for others.
nlohmann::ordered_json prochain_patient(sql::Session& s, const models::User& user, sql::Timestamp now) {
  // The comparison is strict, so an appointment starting exactly now is already past. The inner
  // join requires a patient, while the outer join keeps appointments that have no practitioner.
  std::string sql =
      "SELECT r.id AS id, r.date_debut AS date_debut, r.motif AS motif, p.prenom AS prenom, p.nom AS nom,"
      " u.first_name AS first_name, u.last_name AS last_name"
      " FROM rendezvous r JOIN patients p ON p.id = r.patient_id LEFT JOIN users u ON u.id = r.orthoptiste_id"
      " WHERE r.cabinet_id = :cabinet_id AND r.date_debut > :now AND r.statut IN (:confirme, :attente)";
  sql::Params params{{"cabinet_id", user.cabinet_id},
                     {"now", now},
                     {"confirme", models::kStatutConfirme},
                     {"attente", models::kStatutEnAttente}};
  if (!sees_whole_practice(user)) {
    // Must be added before the ORDER BY below, while the text still ends in its WHERE clause.
    sql += " AND r.orthoptiste_id = :user_id";
    params.emplace_back("user_id", user.id);
  }
  // The id settles equal start times, so repeated calls pick the same appointment.
  sql += " ORDER BY r.date_debut, r.id LIMIT 1";
  const auto row = s.query_one(sql, params);
  // Without an appointment the answer has only these two members; readers must test
  // has_prochain_rdv before using the others.
  if (!row) return {{"has_prochain_rdv", false}, {"message", "Aucun rendez-vous programmé"}};
  const sql::Timestamp debut = (*row)["date_debut"].as_timestamp();
  // Calendar days are compared, not hours: at 23:50, an appointment at 00:10 is already "Demain".
  const sql::Timestamp day = utils::day_of(debut), today = utils::day_of(now);
  const std::string date = day == today              ? "Aujourd'hui"
                           : day == today + days{1} ? "Demain"
                                                    : utils::french_date(debut);
  const std::string heure = utils::hour_minute(debut);
  return {{"has_prochain_rdv", true},
          {"patient_nom", text_or_empty((*row)["prenom"]) + " " + text_or_empty((*row)["nom"])},
          {"date_formatted", date},
          {"heure", heure},
          {"date_complete", date + " à " + heure},
          {"motif", text_or_empty((*row)["motif"])},
          {"orthoptiste", text_or_empty((*row)["first_name"]) + " " + text_or_empty((*row)["last_name"])},
          {"rdv_id", row->get<std::int64_t>("id")}};
}

nlohmann::ordered_json support_unread_count(sql::Session& s, const models::User& user) {
  auto scope = ticket_scope(user);
  scope.params.emplace_back("on", true);
  // Counts every unread ticket in the user's scope, without the limit that support_unread_list
  // puts on its rows.
  const auto n = s.scalar("SELECT COUNT(*) FROM support_tickets t WHERE " + scope.condition + unread_condition(user),
                          scope.params);
  const std::int64_t count = n ? n->as_int() : 0;
  return {{"count", count}, {"has_unread", count > 0}};
}

nlohmann::ordered_json support_unread_list(sql::Session& s, const models::User& user) {
  auto scope = ticket_scope(user);
  // A copy, because the statistics statement further down uses the same scope but has no :on to
  // bind.
  auto unread_params = scope.params;
  unread_params.emplace_back("on", true);
  Json tickets = Json::array();
  for (const auto& r :
       s.query("SELECT t.id AS id, t.subject AS subject, t.status AS status, t.priority AS priority,"
               " t.updated_at AS updated_at, c.nom AS cabinet_nom"
               " FROM support_tickets t LEFT JOIN cabinets c ON c.id = t.cabinet_id WHERE " +
                   scope.condition + unread_condition(user) + " ORDER BY t.updated_at DESC, t.id DESC LIMIT 10",
               unread_params)) {
    const sql::Timestamp updated = r["updated_at"].as_timestamp();
    const std::string date = utils::french_date(updated);
    // The flag says that something is unread, not how much, so unread_count is 1 for each listed
    // ticket. The date is cut to its first five characters.
    tickets.push_back(Json{{"id", r.get<std::int64_t>("id")},
                           {"subject", short_subject(r.get<std::string>("subject"))},
                           {"status", r.get<std::string>("status")},
                           {"priority", r.get<std::string>("priority")},
                           {"updated_at", date.substr(0, 5) + " " + utils::hour_minute(updated)},
                           {"cabinet_name", r["cabinet_nom"].is_null() ? std::string("N/A") : r.get<std::string>("cabinet_nom")},
                           {"unread_count", 1}});
  }
  // The statistics cover all tickets in the scope, read or unread, so they can exceed the list.
  const auto stats = s.query_one(
      "SELECT COALESCE(SUM(CASE WHEN t.status = 'open' THEN 1 ELSE 0 END), 0) AS nb_open,"
      " COALESCE(SUM(CASE WHEN t.status = 'in_progress' THEN 1 ELSE 0 END), 0) AS nb_in_progress"
      " FROM support_tickets t WHERE " +
          scope.condition,
      scope.params);
  // Taken before the list is moved into the answer. It counts the listed tickets and so stops at
  // 10: with 12 unread, support_unread_count says 12 and this says 10.
  const std::size_t count = tickets.size();
  return {{"count", count},
          {"tickets", std::move(tickets)},
          {"stats",
           {{"open", stats ? stats->get<std::int64_t>("nb_open") : 0},
            {"in_progress", stats ? stats->get<std::int64_t>("nb_in_progress") : 0}}}};
}

// Shortens by characters rather than bytes, so that an accented letter isn't cut in half.
std::string short_subject(const std::string& subject) {
  constexpr std::size_t kShown = 50;
  // Exactly 50 characters pass unchanged; 51 become the first 50 and three dots.
  if (text::utf8_length(subject) <= kShown) return subject;
  std::size_t i = 0;
  for (std::size_t n = 0; n < kShown && i < subject.size(); ++n) {
    const std::size_t len = text::utf8_char_length(subject, i);
    // A reported length of zero still advances one byte, so the loop moves on over text it can't
    // decode. Fifty two-byte letters bring i to 100.
    i += len ? len : 1;
  }
  return subject.substr(0, i) + "...";
}

}  // namespace qn::notifications
