/*
 * Supplies the practice-dependent values that pages share (active state, modules, background,
 * links) as one JSON object, and keeps it cached. for_request looks in the request, then in this
 * process's map, then in Redis, and reads the database last. Copies in the map, and those in Redis
 * when the request has seen a version, count only under that version and until a set time.
 * drop_on_change installs an observer that spots writes to the source tables and drops the caches;
 * after_request drops them again once the request is over. The remaining public functions mostly
 * interpret the object and tolerate absent members.
 */
#include "app/page_shell.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/redis_service.hpp"
#include "app/web/page.hpp"
#include "framework/http/request.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"

namespace qn::page_shell {

namespace {

using Json = nlohmann::json;

// drop_all deletes by this prefix followed by `*`, so a key built without it would survive a
// change.
constexpr const char* kCachePrefix = "page_shell:";
// Short: a change made where no statement of this process sees it (another server) shows within a minute.
constexpr int kCacheSeconds = 60;

// The values one request works with. Sharing ownership keeps them alive for the request even when
// the process's map is cleared meanwhile.
struct RequestValues {
  std::int64_t cabinet_id = 0;
  std::shared_ptr<const Json> values;
};

// Members the cached values carry besides their own: the version they were read under, and the Unix
// time after which they are read again.
constexpr const char* kVersionMember = "shell_version";
constexpr const char* kUntilMember = "shell_until";

// Wall-clock time, because the end time is stored in Redis and compared by other processes; a
// steady clock would mean nothing outside this one.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The values kept in this process, per Redis service (an application each) and practice, with the
// version they were read under. Bounded: past kKeptMax practices, the whole map starts again.
struct Kept {
  // `until` is an absolute time taken over from the cached values, so passing from Redis into this
  // map does not lengthen their life.
  std::string version;
  std::int64_t until = 0;
  std::shared_ptr<const Json> values;
};
constexpr std::size_t kKeptMax = 4096;
std::shared_mutex kept_mutex;
// The service's address is used as an identity only and is not followed through this map.
std::map<std::pair<const services::RedisService*, std::int64_t>, Kept> kept;

std::shared_ptr<const Json> kept_values(const services::RedisService* redis, std::int64_t cabinet_id,
                                        const std::string& version) {
  std::shared_lock lock(kept_mutex);
  const auto it = kept.find({redis, cabinet_id});
  // Versions are compared for equality, not order: any difference is a miss. The end is exclusive:
  // with `until` at 1060, the entry is served at 1059 and no longer at 1060.
  if (it == kept.end() || it->second.version != version || it->second.until <= unix_now()) return nullptr;
  return it->second.values;
}

void keep_values(const services::RedisService* redis, std::int64_t cabinet_id, const std::string& version,
                 std::int64_t until, std::shared_ptr<const Json> values) {
  std::unique_lock lock(kept_mutex);
  // Tested before the insertion, so the map never holds more than kKeptMax entries. What is lost
  // is only read again.
  if (kept.size() >= kKeptMax) kept.clear();
  kept.insert_or_assign({redis, cabinet_id}, Kept{version, until, std::move(values)});
}

void forget_kept(const services::RedisService* redis) {
  std::unique_lock lock(kept_mutex);
  std::erase_if(kept, [redis](const auto& item) { return item.first.first == redis; });
}

// An unset column is stored as JSON null, which background() turns back into an empty optional.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The services whose caches a change drops (an application each; tests make many in one process).
std::mutex services_mutex;
// Weak pointers, so that being listed here does not keep a service alive.
std::vector<std::weak_ptr<services::RedisService>> watched;
// Belongs to the request running on this thread, so after_request has to be called on the thread
// that ran the statements.
thread_local bool changed_in_request = false;

void drop_all() {
  std::vector<std::shared_ptr<services::RedisService>> live;
  {
    // The lock covers only the copying of the list. The Redis calls come after it is released, and
    // the strong pointers keep each service alive until the loop is done.
    std::lock_guard lock(services_mutex);
    for (const auto& w : watched)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (const auto& s : live) {
    // Done before any Redis call, so this process stops serving its kept values even when Redis
    // cannot be reached.
    forget_kept(s.get());
    // The version first: a reader that saw the former one no longer takes what it finds under it.
    try {
      s->redis_client().incr(kVersionKey);
    } catch (const std::exception& e) {
      // Other processes keep their values until the version moves or their minute ends: say so.
      QN_LOG_ERROR("Erreur Redis page_shell_version: {}", e.what());
    }
    s->delete_cache(std::string(kCachePrefix) + "*");
  }
}

// Moves `i` past the word it returns, so successive calls walk through the statement. A
// parenthesis ends a word as a space does: `INSERT INTO cabinets(id)` gives INSERT, INTO,
// cabinets. At the end of the text the word is empty.
std::string_view next_word(std::string_view sql, std::size_t& i) {
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  const std::size_t from = i;
  while (i < sql.size() && !std::isspace(static_cast<unsigned char>(sql[i])) && sql[i] != '(') ++i;
  return sql.substr(from, i - from);
}

// Compares without regard to ASCII case. The casts matter: std::tolower is undefined for a
// negative char other than EOF.
bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_word(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_word(text.substr(0, prefix.size()), prefix);
}

// A link's address goes into an href on every page: only web and mail addresses, and addresses of this
// site, are kept; anything else (a javascript: address) becomes "#".
std::string safe_href(const std::string& url) {
  // Browsers ignore leading spaces and control characters in an address, so the scheme is looked
  // for after them. The text returned is still the original one.
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  const std::string_view u = std::string_view(url).substr(start);
  for (std::string_view scheme : {"http://", "https://", "mailto:"})
    if (starts_with_word(u, scheme)) return url;
  // Relative: no scheme before the first '/', '?' or '#'.
  const std::size_t colon = u.find(':');
  // In `page?x=a:b` the `?` at index 4 precedes the colon at 8, so the colon belongs to the query
  // and the address is kept. In `javascript:alert(1)` nothing precedes the colon at 10, and the
  // result is `#`.
  if (colon == std::string_view::npos || u.find_first_of("/?#") < colon) return url;
  return "#";
}

// Addresses are filtered here, before caching, so the cached object holds the filtered ones. The
// tests are stored as [name, address] pairs because this Json type sorts object keys, and an
// object would lose the order of the query.
Json links_for(sql::Session& s, std::optional<std::int64_t> specialty_id) {
  Json tests = Json::array();
  for (auto& [name, url] : models::ParametresGlobauxTests::get_liens_tests_actifs(s, specialty_id))
    tests.push_back(Json::array({name, safe_href(url)}));
  Json links = Json::array();
  for (const auto& l : models::LienPersonnalise::get_liens_actifs_ordonnes(s, specialty_id))
    links.push_back({{"id", l.id}, {"label", l.label}, {"url", safe_href(l.url)}, {"icone", l.icone}, {"ordre", l.ordre}});
  return {{"liens_tests", std::move(tests)}, {"liens_personnalises", std::move(links)}};
}

// Must name the tables that read() draws on. If read() starts using another one without it being
// added here, changes to that table show only when the cached values expire.
constexpr std::string_view kShellTables[] = {"cabinets",
                                             models::ParametresOrthoptiste::kTable,
                                             "external_tests",
                                             "specialty_external_tests",
                                             models::LienPersonnalise::kTable,
                                             "specialty_custom_links"};

}  // namespace

std::string cache_key(std::int64_t cabinet_id) { return kCachePrefix + std::to_string(cabinet_id); }

// Starts from the answer for no practice and fills in what is found. An unknown identifier
// therefore leaves `cabinet` false and `active` absent, and a practice without a settings row
// keeps a null `background`.
Json read(sql::Session& s, std::int64_t cabinet_id) {
  Json out = {{"cabinet", false}, {"modules", nullptr}, {"background", nullptr}};
  std::optional<std::int64_t> specialty_id;
  // Zero means no practice: only the links that apply without a specialty are read.
  if (cabinet_id == 0) {
    out.update(links_for(s, std::nullopt));
    return out;
  }
  if (auto cabinet = models::Cabinet::find(s, cabinet_id)) {
    out["cabinet"] = true;
    out["active"] = cabinet->is_active;
    out["modules"] = Json(cabinet->modules_enabled);
    specialty_id = cabinet->specialty_id;
  }
  out.update(links_for(s, specialty_id));
  if (auto row = models::ParametresOrthoptiste::find(s, cabinet_id)) {
    out["background"] = {{"ball1_color1", optional_text(row->background_ball1_color1)},
                         {"ball1_color2", optional_text(row->background_ball1_color2)},
                         {"ball2_color1", optional_text(row->background_ball2_color1)},
                         {"ball2_color2", optional_text(row->background_ball2_color2)},
                         {"use_gradient", row->background_use_gradient},
                         {"spheres_enabled", row->background_spheres_enabled},
                         {"ui_theme", row->get_ui_theme()}};
  }
  return out;
}

Json read_for(http::Request& req, sql::Database& db, std::int64_t cabinet_id) {
  // Reads through the session the request already holds, if there is one; otherwise a session is
  // opened for this read alone.
  if (sql::Session* held = web::held_session(req)) return read(*held, cabinet_id);
  auto own = db.session();
  return read(own, cabinet_id);
}

// The reference stays good while the request's context holds these values. A later call with
// another practice replaces them, so don't keep the first reference across it.
const Json& for_request(http::Request& req, sql::Database& db, services::RedisService* redis,
                        std::int64_t cabinet_id) {
  auto& held = req.context.get_or_emplace<RequestValues>();
  // A second call in the same request gets the same object, even if the request has changed the
  // tables in between.
  if (held.values && held.cabinet_id == cabinet_id) return *held.values;
  // Without a seen version the process's map is neither read nor filled, and a Redis entry is
  // accepted on its own expiry alone.
  const SeenVersion* seen = redis ? req.context.get<SeenVersion>() : nullptr;
  std::shared_ptr<const Json> values;
  if (seen) values = kept_values(redis, cabinet_id, seen->value);
  if (!values) {
    // Taken before the lookup and the database read, so the time these take counts against the
    // minute.
    const std::int64_t now = unix_now();
    std::optional<Json> found;
    if (redis) found = redis->get_cache(cache_key(cabinet_id));
    if (found && found->is_object() && seen) {
      // Under a seen version, only values stored under it, and not past their minute.
      const auto version = found->find(kVersionMember);
      const auto until = found->find(kUntilMember);
      if (version == found->end() || !version->is_string() || version->get<std::string>() != seen->value ||
          until == found->end() || !until->is_number_integer() || until->get<std::int64_t>() <= now)
        found.reset();
    }
    if (!found || !found->is_object()) {
      // The values are labelled with the version seen before this read. If a write moves the
      // version meanwhile, they are stored under the former one, and requests that saw the new
      // version pass them over.
      found = read_for(req, db, cabinet_id);
      if (seen) {
        (*found)[kVersionMember] = seen->value;
        (*found)[kUntilMember] = now + kCacheSeconds;
      }
      if (redis) redis->set_cache(cache_key(cabinet_id), *found, kCacheSeconds);
    }
    values = std::make_shared<const Json>(std::move(*found));
    if (seen) {
      const auto until = values->find(kUntilMember);
      // Values found in Redis keep their first end time: stored at 1000 until 1060 and picked up
      // here at 1050, they are kept until 1060, not 1110.
      keep_values(redis, cabinet_id, seen->value, until != values->end() ? until->get<std::int64_t>() : now + kCacheSeconds,
                  values);
    }
  }
  held.cabinet_id = cabinet_id;
  held.values = std::move(values);
  return *held.values;
}

// Answers false only on an explicit `active: false` of a known practice. No practice, or a missing
// or non-boolean member, counts as active.
bool practice_active(const Json& values) {
  if (!values.value("cabinet", false)) return true;
  const auto it = values.find("active");
  return it == values.end() || !it->is_boolean() || it->get<bool>();
}

bool module_enabled(const Json& values, const std::string& module) {
  if (!values.value("cabinet", false)) return false;
  // A temporary Cabinet holding nothing but the module settings, so the decision stays in
  // is_module_enabled and is not repeated here.
  models::Cabinet cabinet;
  const auto it = values.find("modules");
  if (it != values.end()) cabinet.modules_enabled = nlohmann::ordered_json(*it);
  return cabinet.is_module_enabled(module);
}

// An empty result means no settings row. Within a row, a member that is null, missing or of the
// wrong type becomes an empty optional, so an unset colour remains distinct from an empty text.
std::optional<BackgroundRow> background(const Json& values) {
  const auto it = values.find("background");
  if (it == values.end() || !it->is_object()) return std::nullopt;
  const Json& b = *it;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto v = b.find(key);
    return v != b.end() && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    const auto v = b.find(key);
    return v != b.end() && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
  };
  BackgroundRow row;
  row.ball1_color1 = text("ball1_color1");
  row.ball1_color2 = text("ball1_color2");
  row.ball2_color1 = text("ball2_color1");
  row.ball2_color2 = text("ball2_color2");
  row.use_gradient = flag("use_gradient");
  row.spheres_enabled = flag("spheres_enabled");
  // Assigned only when present, so BackgroundRow's own initial value stands otherwise.
  if (auto theme = text("ui_theme")) row.ui_theme = *theme;
  return row;
}

// Rebuilds an object in the order of the stored pairs and skips malformed ones. If a name comes
// twice, it keeps its first place and takes the last address.
nlohmann::ordered_json liens_tests(const Json& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto it = values.find("liens_tests");
  if (it == values.end() || !it->is_array()) return out;
  for (const auto& pair : *it)
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string()) out[pair[0].get<std::string>()] = pair[1];
  return out;
}

nlohmann::ordered_json liens_personnalises(const Json& values) {
  const auto it = values.find("liens_personnalises");
  if (it == values.end() || !it->is_array()) return nlohmann::ordered_json::array();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Keys in a fixed order, whatever order the cache's JSON came back in.
  for (const auto& l : *it) {
    nlohmann::ordered_json link;
    // A missing member becomes null, so each link carries the same five keys.
    for (const char* key : {"id", "label", "url", "icone", "ordre"}) link[key] = l.value(key, Json());
    out.push_back(std::move(link));
  }
  return out;
}

// Reads only the first words of a statement, since it runs on those the observer reports. `DELETE
// FROM "cabinets" WHERE ...` gives DELETE, passes over FROM, strips the quotes and matches; a
// SELECT is dismissed after its first word.
bool writes_shell_tables(std::string_view sql) {
  std::size_t i = 0;
  const std::string_view verb = next_word(sql, i);
  std::string_view table;
  if (same_word(verb, "UPDATE")) {
    table = next_word(sql, i);
  } else if (same_word(verb, "INSERT") || same_word(verb, "DELETE")) {
    next_word(sql, i);  // INTO, FROM
    table = next_word(sql, i);
  } else {
    return false;
  }
  if (table.size() >= 2 && table.front() == '"' && table.back() == '"') table = table.substr(1, table.size() - 2);
  return std::any_of(std::begin(kShellTables), std::end(kShellTables),
                     [&](std::string_view t) { return same_word(table, t); });
}

void drop_on_change(const std::shared_ptr<services::RedisService>& redis) {
  if (!redis) return;
  // The static local registers a single observer per process, however many services are added. It
  // captures nothing and reaches the services through `watched`.
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    if (!writes_shell_tables(sql)) return;
    // Inside a request the write may not be committed yet: drop again once the request is over.
    if (http::current_request()) changed_in_request = true;
    // Before the commit, another request can still read the former rows and cache them under the
    // new version. The second drop, in after_request, removes those.
    drop_all();
  });
  (void)observer;
  // A new service may sit where a former one was: nothing that one kept applies to it.
  forget_kept(redis.get());
  std::lock_guard lock(services_mutex);
  // Clears out services that no longer exist, so the list does not grow with each one created.
  std::erase_if(watched, [](const auto& w) { return w.expired(); });
  watched.push_back(redis);
}

// To be called once the request's transaction has ended, whether committed or not: after a
// rollback the drop costs no more than a fresh read.
void after_request() {
  if (!changed_in_request) return;
  // Reset before the drop, so the flag cannot carry over to the next request on this thread if
  // drop_all throws.
  changed_in_request = false;
  drop_all();
}

}  // namespace qn::page_shell
