/*
 * Keeps two levels of AI settings in the database, one row for the installation and one per
 * practice, and derives from them which providers can be used, how many uses are left this month
 * and which prompt to send. A practice's row is created on first read and seeded from the
 * installation's row; after that it stands on its own, though availability is still checked
 * against the installation's enabled providers. The monthly count lives in the database and is
 * changed there by single UPDATE statements, with the object's fields refreshed as a copy. Prompt
 * text comes from the assessment type, then the practice, then built-in texts by specialty.
 */
#include "app/models/parametres_ia.hpp"
#include "app/models/ia_providers.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/cabinet.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/request.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/text.hpp"

namespace qn::models {

namespace {

using namespace qn::sql;
using ordered_json = nlohmann::ordered_json;
using G = ParametresGlobauxIA;

// An empty string counts as missing, just like null, so a blank form field cannot pass for a key,
// a URL or a model.
bool ia_filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// Whether a provider counts as enabled: its switch, and what it cannot work without.
bool ia_counts_as_enabled(const G& g, const IaProviderFields& p) {
  // The switch comes first: a provider that is off is never enabled, whatever else is stored for
  // it.
  if (!(g.*p.enabled)) return false;
  // This provider needs no stored key, so its switch is enough.
  if (p.key == "ollama") return true;
  // Here the base URL and the model are required and the key is not looked at, so an endpoint that
  // takes no key still counts.
  if (p.key == "compatible") return ia_filled(g.compatible_base_url) && ia_filled(g.compatible_model);
  // Dereferences api_key without a null test, so a provider added to kIaProviders without a key
  // column needs its own branch above this line.
  return ia_filled(g.*p.api_key);
}

// Shared by both models so that the two tables declare the column alike. Deleting the user sets it
// to null and leaves the settings row in place.
Column ia_updated_by() { return col::integer("updated_by_id").indexed().refs("users", OnDelete::set_null); }

// The first instant of the month of `t` and of the next one (UTC).
std::pair<Timestamp, Timestamp> ia_month_bounds(Timestamp t) {
  using namespace std::chrono;
  // Dropping to whole days and then to year and month discards the time. For 15 December 2024 the
  // pair is 1 December 2024 and 1 January 2025, as adding a month carries into the year. Callers
  // treat the pair as half-open: the start belongs to the month, the next start does not.
  const year_month_day day{floor<days>(t)};
  const year_month first = day.year() / day.month();
  const year_month next = first + months{1};
  return {Timestamp{sys_days{first / 1}}, Timestamp{sys_days{next / 1}}};
}

// Finds the practice of the user behind the current HTTP request. Outside a request, without a
// login manager or with nobody signed in there is no practice to return, so code that runs in the
// background must pass the practice id to get_parametres itself.
std::optional<std::int64_t> ia_signed_in_practice() {
  http::Request* req = http::current_request();
  if (!req || !session::login_manager(*req)) return std::nullopt;
  auto user = session::current_user_as<AuthenticatedUser>(*req);
  if (!user) return std::nullopt;
  return user->user.cabinet_id;
}

}  // namespace

// --- The installation's row ---

const Model<G>& ParametresGlobauxIA::fields() {
  // Built once, on the first call, and shared afterwards. Each entry ties a struct member to its
  // column, and the same list serves the SELECT lists, the inserts, the updates, the dictionary
  // and the table definition. Every api_key column carries not_in_dict; a new key column needs the
  // same mark or to_dict would include it.
  static const Model<G> m{
      kTable,
      {{&G::id, col::id()},
       {&G::ia_globally_enabled, col::boolean("ia_globally_enabled").not_null().default_to(false)},
       {&G::openai_enabled, col::boolean("openai_enabled").not_null().default_to(false)},
       field(&G::openai_api_key, col::string("openai_api_key", 500)).not_in_dict(),
       {&G::openai_model, col::string("openai_model", 100).default_to("gpt-4")},
       {&G::openai_supports_vision, col::boolean("openai_supports_vision").not_null().default_to(true)},
       {&G::anthropic_enabled, col::boolean("anthropic_enabled").not_null().default_to(false)},
       field(&G::anthropic_api_key, col::string("anthropic_api_key", 500)).not_in_dict(),
       {&G::anthropic_model, col::string("anthropic_model", 100).default_to("claude-3-sonnet-20240229")},
       {&G::anthropic_supports_vision, col::boolean("anthropic_supports_vision").not_null().default_to(true)},
       {&G::google_enabled, col::boolean("google_enabled").not_null().default_to(false)},
       field(&G::google_api_key, col::string("google_api_key", 500)).not_in_dict(),
       {&G::google_model, col::string("google_model", 100).default_to("gemini-pro")},
       {&G::google_supports_vision, col::boolean("google_supports_vision").not_null().default_to(true)},
       {&G::groq_enabled, col::boolean("groq_enabled").not_null().default_to(false)},
       field(&G::groq_api_key, col::string("groq_api_key", 500)).not_in_dict(),
       {&G::groq_model, col::string("groq_model", 100).default_to("llama3-70b-8192")},
       {&G::groq_supports_vision, col::boolean("groq_supports_vision").not_null().default_to(false)},
       {&G::ollama_enabled, col::boolean("ollama_enabled").not_null().default_to(false)},
       {&G::ollama_base_url, col::string("ollama_base_url", 200).default_to("http://localhost:11434")},
       {&G::ollama_model, col::string("ollama_model", 100).default_to("llama2")},
       {&G::ollama_supports_vision, col::boolean("ollama_supports_vision").not_null().default_to(false)},
       {&G::openrouter_enabled, col::boolean("openrouter_enabled").not_null().default_to(false)},
       field(&G::openrouter_api_key, col::string("openrouter_api_key", 500)).not_in_dict(),
       {&G::openrouter_model, col::string("openrouter_model", 100).default_to("anthropic/claude-3.5-sonnet")},
       {&G::openrouter_supports_vision, col::boolean("openrouter_supports_vision").not_null().default_to(true)},
       {&G::cerebras_enabled, col::boolean("cerebras_enabled").not_null().default_to(false)},
       field(&G::cerebras_api_key, col::string("cerebras_api_key", 500)).not_in_dict(),
       {&G::cerebras_model, col::string("cerebras_model", 100).default_to("llama3.1-8b")},
       {&G::cerebras_supports_vision, col::boolean("cerebras_supports_vision").not_null().default_to(false)},
       {&G::mistral_enabled, col::boolean("mistral_enabled").not_null().default_to(false)},
       field(&G::mistral_api_key, col::string("mistral_api_key", 500)).not_in_dict(),
       {&G::mistral_model, col::string("mistral_model", 100).default_to("mistral-large-latest")},
       {&G::mistral_supports_vision, col::boolean("mistral_supports_vision").not_null().default_to(false)},
       {&G::ollama_cloud_enabled, col::boolean("ollama_cloud_enabled").not_null().default_to(false)},
       field(&G::ollama_cloud_api_key, col::string("ollama_cloud_api_key", 500)).not_in_dict(),
       {&G::ollama_cloud_model, col::string("ollama_cloud_model", 100).default_to("gpt-oss:120b")},
       {&G::ollama_cloud_supports_vision, col::boolean("ollama_cloud_supports_vision").not_null().default_to(false)},
       {&G::compatible_enabled, col::boolean("compatible_enabled").not_null().default_to(false)},
       field(&G::compatible_api_key, col::string("compatible_api_key", 500)).not_in_dict(),
       {&G::compatible_base_url, col::string("compatible_base_url", 500)},
       {&G::compatible_model, col::string("compatible_model", 100)},
       {&G::compatible_supports_vision, col::boolean("compatible_supports_vision").not_null().default_to(false)},
       {&G::default_usage_limit, col::integer("default_usage_limit")},
       {&G::default_provider, col::string("default_provider", 50)},
       field(&G::created_at, col::date_time("created_at")).insert_only(),
       {&G::updated_at, col::date_time("updated_at")},
       {&G::updated_by_id, ia_updated_by()},
       // A page learns whether a key is stored, never the key.
       computed<G>("api_keys_set", [](const G& g) -> ordered_json {
         ordered_json out = ordered_json::object();
         // Providers with no key column are left out, so an absent entry means that no key
         // applies, while false means that one could be stored and is not.
         for (const auto& p : kIaProviders)
           if (p.api_key) out[std::string(p.key)] = ia_filled(g.*p.api_key);
         return out;
       })}};
  return m;
}

// Looks a provider up by its exact key. The pointer leads into kIaProviders itself, so nothing has
// to be freed, and it is null for an unknown key, which each caller must test.
const IaProviderFields* ia_provider(std::string_view key) {
  for (const auto& p : kIaProviders)
    if (p.key == key) return &p;
  return nullptr;
}

// Returns the installation's row and creates it with id 1 and the struct's default values when the
// table is empty. That first call writes and commits on the given session, even when the caller
// only meant to read.
G ParametresGlobauxIA::get_parametres(Session& s) {
  static const std::string select_first = "SELECT " + fields().select_list() + " FROM parametres_globaux_ia ORDER BY id LIMIT 1";
  // Ordering by id makes the choice stable: should several rows exist, the one with the lowest id
  // is always used.
  if (auto r = s.query_one(select_first)) return fields().from_row(*r);
  G fresh;
  fresh.created_at = fresh.updated_at = utc_now();
  Params p = fields().insert_params(fresh);
  p.emplace_back("id", 1);
  // Two first reads at once both try id 1: one writes, the other reads its row.
  s.insert_or_ignore(kTable, p, {"id"});
  s.commit();
  // Read back rather than returning `fresh`, because the insert may have been ignored in favour of
  // another request's row. If there is still no row, value() throws.
  return fields().from_row(s.query_one(select_first).value());
}

// Builds the settings needed to call each enabled provider, indexed by provider key. Unlike
// to_dict, the result holds deciphered API keys, so it must stay on the server and out of pages
// and logs. With the global switch off it is an empty object, not null.
ordered_json ParametresGlobauxIA::get_enabled_providers(const crypto::SettingsCipher& cipher) const {
  ordered_json out = ordered_json::object();
  if (!ia_globally_enabled) return out;
  for (const auto& p : kIaProviders) {
    if (!ia_counts_as_enabled(*this, p)) continue;
    ordered_json entry = {{"enabled", true},
                          {"model", (this->*p.model).value_or("")},
                          {"name", p.name},
                          {"supports_vision", this->*p.supports_vision}};
    // A missing key or one that cannot be deciphered becomes an empty string. The provider stays
    // in the result either way, so a caller has to check api_key before using it.
    if (p.api_key) entry["api_key"] = ia_filled(this->*p.api_key) ? cipher.decipher(*(this->*p.api_key)).value_or("") : "";
    if (p.base_url) entry["base_url"] = (this->*p.base_url).value_or("");
    out[std::string(p.key)] = std::move(entry);
  }
  return out;
}

std::vector<std::string> ParametresGlobauxIA::enabled_provider_keys() const {
  std::vector<std::string> out;
  if (!ia_globally_enabled) return out;
  // The order of kIaProviders is kept, and it matters: a new practice gets the first key of this
  // list when the default provider cannot be used.
  for (const auto& p : kIaProviders)
    if (ia_counts_as_enabled(*this, p)) out.emplace_back(p.key);
  return out;
}

// An unknown key is shown as it is, so a provider name left in an old row still displays
// something.
std::string ParametresGlobauxIA::display_name(std::string_view provider) {
  const auto* p = ia_provider(provider);
  return p ? p->name : std::string(provider);
}

// Enciphers the key and puts it in this object only; save must follow for it to reach the
// database. It returns false, with nothing changed, for an unknown provider or one that has no key
// column.
bool ParametresGlobauxIA::set_api_key(const crypto::SettingsCipher& cipher, std::string_view provider,
                                      const std::string& plain) {
  const auto* p = ia_provider(provider);
  if (!p || !p->api_key) return false;
  std::string stored = cipher.encipher(plain);
  // An empty cipher result is stored as null, so that "no key" has one form in the column.
  this->*p->api_key = stored.empty() ? std::nullopt : std::optional<std::string>(std::move(stored));
  return true;
}

// Tells only that something is stored. It does not decipher the value, so true does not promise
// that the key can be read.
bool ParametresGlobauxIA::has_api_key(std::string_view provider) const {
  const auto* p = ia_provider(provider);
  return p && p->api_key && ia_filled(this->*p->api_key);
}

void ParametresGlobauxIA::save(Session& s, const crypto::SettingsCipher& cipher) {
  // Runs every stored key through the cipher again before the write, so saving any setting also
  // renews the stored form of all keys. Empty and null keys are skipped and stay as they are.
  for (const auto& p : kIaProviders)
    if (p.api_key && ia_filled(this->*p.api_key)) this->*p.api_key = cipher.reencipher(*(this->*p.api_key));
  updated_at = utc_now();
  s.update(kTable, id, fields().update_params(*this));
  s.commit();
}

ordered_json ParametresGlobauxIA::to_dict() const { return fields().to_dict(*this); }

// --- The practice's row ---

const Model<ParametresIA>& ParametresIA::fields() {
  using P = ParametresIA;
  // The unique constraint on cabinet_id holds each practice to one row, and get_parametres relies
  // on it when two first reads insert at once. Deleting a practice deletes its settings with it,
  // whereas deleting the user who last changed them does not.
  static const Model<P> m{
      kTable,
      {{&P::id, col::id()},
       {&P::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&P::ia_enabled, col::boolean("ia_enabled").not_null().default_to(false)},
       {&P::ia_provider, col::string("ia_provider", 50)},
       {&P::custom_preprompt, col::text("custom_preprompt")},
       {&P::anonymize_data, col::boolean("anonymize_data").not_null().default_to(true)},
       {&P::usage_limit_per_month, col::integer("usage_limit_per_month")},
       {&P::current_month_usage, col::integer("current_month_usage").not_null().default_to(0)},
       {&P::last_reset_date, col::date_time("last_reset_date")},
       field(&P::created_at, col::date_time("created_at")).insert_only(),
       {&P::updated_at, col::date_time("updated_at")},
       {&P::updated_by_id, ia_updated_by()}},
      {{"uq_parametres_ia_cabinet", {"cabinet_id"}}}};
  return m;
}

// A plain lookup: it creates nothing and returns nullopt when the practice has no row yet.
std::optional<ParametresIA> ParametresIA::find(Session& s, std::int64_t cabinet_id) {
  static const std::string by_cabinet = "SELECT " + fields().select_list() + " FROM parametres_ia WHERE cabinet_id = :cabinet_id";
  auto r = s.query_one(by_cabinet, {{"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// An explicit practice id wins over the signed-in user's, and with neither the result is nullopt.
// An existing row is returned untouched, so later changes to the installation's defaults do not
// reach practices that already have one.
std::optional<ParametresIA> ParametresIA::get_parametres(Session& s, std::optional<std::int64_t> cabinet_id) {
  if (!cabinet_id) cabinet_id = ia_signed_in_practice();
  if (!cabinet_id) return std::nullopt;
  if (auto row = find(s, *cabinet_id)) return row;
  const auto global = ParametresGlobauxIA::get_parametres(s);
  ParametresIA fresh;
  fresh.cabinet_id = *cabinet_id;
  fresh.ia_enabled = global.ia_globally_enabled;
  // Chooses the first provider for a new practice. With groq and mistral enabled in that order, a
  // default of mistral gives mistral, while a default of openai is not in the list and gives groq.
  // With AI off for the installation, or no provider enabled, none is chosen here.
  if (global.ia_globally_enabled) {
    const auto keys = global.enabled_provider_keys();
    if (global.default_provider && std::find(keys.begin(), keys.end(), *global.default_provider) != keys.end())
      fresh.ia_provider = global.default_provider;
    else if (!keys.empty())
      fresh.ia_provider = keys.front();
  }
  fresh.usage_limit_per_month = global.default_usage_limit;
  fresh.created_at = fresh.updated_at = utc_now();
  // If another request has inserted the same practice meanwhile, the conflict on cabinet_id drops
  // this insert without an error, and the find below returns the row that won.
  s.insert_or_ignore(kTable, fields().insert_params(fresh), {"cabinet_id"});
  s.commit();
  return find(s, *cabinet_id);
}

// The stored count is valid only for the month of last_reset_date, and nothing resets it when a
// month ends; it is simply read as zero. A count of 40 with a reset date of 31 January reads as 0
// on 1 February, until the next use writes 1.
int ParametresIA::usage_this_month(Timestamp now) const {
  if (!last_reset_date) return 0;
  const auto [start, next] = ia_month_bounds(now);
  return *last_reset_date >= start && *last_reset_date < next ? current_month_usage : 0;
}

// Both null and 0 mean no limit. With a limit of 3, counts 0 to 2 still allow a use and a count of
// 3 blocks it.
bool ParametresIA::has_reached_usage_limit(Timestamp now) const {
  if (!usage_limit_per_month || *usage_limit_per_month == 0) return false;
  return usage_this_month(now) >= *usage_limit_per_month;
}

// The first failing test decides the message shown: the practice's switch, then its provider, then
// the installation, then the quota. This only reports and takes no use, so another request may use
// up the quota right after it; reserve_usage is the call that checks and counts together.
std::pair<bool, std::string> ParametresIA::is_ia_available(const ParametresGlobauxIA& global, Timestamp now) const {
  if (!ia_enabled) return {false, "IA désactivée pour ce cabinet"};
  if (!ia_filled(ia_provider)) return {false, "Aucun provider IA configuré"};
  // The list is empty when AI is off for the whole installation, so that case ends in the "non
  // disponible" message too. The test above makes the dereference of ia_provider valid.
  const auto keys = global.enabled_provider_keys();
  if (std::find(keys.begin(), keys.end(), *ia_provider) == keys.end())
    return {false, "Provider " + *ia_provider + " non disponible"};
  if (has_reached_usage_limit(now)) return {false, kIaUsageLimitExceededMessage};
  return {true, "IA disponible"};
}

// Counts one use without looking at the limit. With 7 uses and a reset date of 3 March, a call on
// 20 March gives 8 and keeps the date; a call on 2 April gives 1 and moves the date to 2 April. A
// null reset date fails both comparisons and so also starts at 1.
void ParametresIA::increment_usage(Session& s) {
  const Timestamp now = utc_now();
  const auto [start, next] = ia_month_bounds(now);
  // Read and written in one statement, so that two uses at once both count; a reset date outside the
  // current month starts the count again.
  s.execute(
      "UPDATE parametres_ia SET "
      "current_month_usage = CASE WHEN last_reset_date >= :start AND last_reset_date < :next "
      "THEN current_month_usage + 1 ELSE 1 END, "
      "last_reset_date = CASE WHEN last_reset_date >= :start AND last_reset_date < :next "
      "THEN last_reset_date ELSE :now END, "
      "updated_at = :now WHERE id = :id",
      {{"start", start}, {"next", next}, {"now", now}, {"id", id}});
  // The new count is known only to the database, since other requests may have added to it, so the
  // object takes its values from the row instead of adding one to its own copy.
  if (auto row = s.query_one("SELECT current_month_usage, last_reset_date FROM parametres_ia WHERE id = :id", {{"id", id}})) {
    current_month_usage = static_cast<int>((*row)["current_month_usage"].as_int());
    last_reset_date = (*row)["last_reset_date"].as_timestamp();
  }
  updated_at = now;
  s.commit();
}

// Takes one use if the quota allows it and returns whether it did. Call it before the work to be
// counted, and release_usage if that work does not go through; calling increment_usage as well
// would count the same use twice.
bool ParametresIA::reserve_usage(Session& s) {
  const Timestamp now = utc_now();
  const auto [start, next] = ia_month_bounds(now);
  // The limit is part of the WHERE clause, so the check and the count cannot be separated by
  // another request. At 9 of 10, the first call writes 10 and the next finds 10 < 10 false and
  // changes no row. A null or zero limit lets the update through, and so does a reset date that is
  // null or outside this month, since last month's full count no longer applies.
  const std::int64_t taken = s.execute(
      "UPDATE parametres_ia SET "
      "current_month_usage = CASE WHEN last_reset_date >= :start AND last_reset_date < :next "
      "THEN current_month_usage + 1 ELSE 1 END, "
      "last_reset_date = CASE WHEN last_reset_date >= :start AND last_reset_date < :next "
      "THEN last_reset_date ELSE :now END, "
      "updated_at = :now WHERE id = :id AND (usage_limit_per_month IS NULL OR usage_limit_per_month = 0 "
      "OR last_reset_date IS NULL OR last_reset_date < :start OR last_reset_date >= :next "
      "OR current_month_usage < usage_limit_per_month)",
      {{"start", start}, {"next", next}, {"now", now}, {"id", id}});
  s.commit();
  // No row changed means that the quota is used up or that the row is gone. The object keeps its
  // old values in that case.
  if (taken != 1) return false;
  // This reads after the commit, so the count may already include uses that other requests took in
  // between. The answer stays true: this call's use was granted by the update above.
  if (auto row = s.query_one("SELECT current_month_usage, last_reset_date FROM parametres_ia WHERE id = :id", {{"id", id}})) {
    current_month_usage = static_cast<int>((*row)["current_month_usage"].as_int());
    last_reset_date = (*row)["last_reset_date"].as_timestamp();
  }
  updated_at = now;
  return true;
}

// Gives back a use taken by reserve_usage. It does not check that one was reserved, so call it
// once at most for each successful reservation.
void ParametresIA::release_usage(Session& s) {
  const Timestamp now = utc_now();
  const auto [start, next] = ia_month_bounds(now);
  // The count cannot go below zero, and a row whose reset date lies outside the current month is
  // left alone. If a use reserved in March is released in April before any April use, nothing
  // changes, since the March count already reads as zero.
  s.execute(
      "UPDATE parametres_ia SET current_month_usage = current_month_usage - 1, updated_at = :now "
      "WHERE id = :id AND current_month_usage > 0 AND last_reset_date >= :start AND last_reset_date < :next",
      {{"start", start}, {"next", next}, {"now", now}, {"id", id}});
  s.commit();
  if (current_month_usage > 0) --current_month_usage;
}

// The most specific text wins: the prompt of the assessment type, then the practice's own, then a
// built-in one. An empty text counts as absent and passes on to the next.
std::string ParametresIA::get_preprompt(Session& s, const std::string& type_technical_name) const {
  if (auto type = AssessmentType::get_by_technical_name(s, cabinet_id, type_technical_name))
    if (type->ai_prompt && !type->ai_prompt->empty()) return *type->ai_prompt;
  if (ia_filled(custom_preprompt)) return *custom_preprompt;
  // These stay null when the practice or its specialty cannot be found, and default_preprompt then
  // falls back to its orthoptics wording.
  std::optional<std::string> technical, name, title;
  if (auto cabinet = Cabinet::find(s, cabinet_id); cabinet && cabinet->specialty) {
    technical = cabinet->specialty->technical_name;
    name = cabinet->specialty->name;
    title = cabinet->specialty->professional_title;
  }
  return default_preprompt(type_technical_name, technical, name, title);
}

// Combines the row with values worked out on the spot. Reading the installation's row can create
// it, so this const method may still write to the database.
ordered_json ParametresIA::to_dict(Session& s) const {
  const Timestamp now = utc_now();
  const auto global = ParametresGlobauxIA::get_parametres(s);
  // The same `now` serves the availability test and the count below, so the two cannot fall in
  // different months when the call runs across midnight.
  const auto [available, message] = is_ia_available(global, now);
  // current_month_usage is the count valid for this month, not the raw column, which may still
  // hold last month's figure. Unset optional fields are given as JSON null, so every key is
  // present each time.
  return {{"cabinet_id", cabinet_id},
          {"ia_enabled", ia_enabled},
          {"ia_provider", ia_provider ? ordered_json(*ia_provider) : ordered_json(nullptr)},
          {"custom_preprompt", custom_preprompt ? ordered_json(*custom_preprompt) : ordered_json(nullptr)},
          {"anonymize_data", anonymize_data},
          {"usage_limit_per_month", usage_limit_per_month ? ordered_json(*usage_limit_per_month) : ordered_json(nullptr)},
          {"current_month_usage", usage_this_month(now)},
          {"is_available", available},
          {"availability_message", message},
          {"preprompt", get_preprompt(s)}};
}

// --- Default preprompts ---

namespace {

// One section of the report outline. The pointers refer to string literals, which live as long as
// the program, so copying a section is cheap and nothing is owned.
struct PrepromptSection {
  const char* heading;
  const char* bullets;  // lines, each a bullet
  const char* table;    // an empty Markdown table, or null
};

// The built-in outline for one specialty. The `specialty` text is compared for exact equality,
// accents and case included.
struct SpecialtyPreprompt {
  const char* specialty;  // technical name
  const char* identity;   // "Je suis un(e) ..." sentence
  std::vector<PrepromptSection> sections;
  bool long_form;  // asks for 800 to 1500 words
};

// Joins the fixed instructions, the outline and the closing format request into one prompt.
// `tables` only changes the closing sentence; whether a table is printed depends on each section,
// so the caller has to keep the two in agreement.
std::string render_preprompt(const std::string& identity, const std::vector<PrepromptSection>& sections, bool tables,
                             bool long_form) {
  std::string out = identity + "\n\n";
  out += "Je vais rédiger un rapport COMPLET sur ce patient à partir des données cliniques recueillies lors de l'examen.\n\n";
  out += " DIRECTIVE IMPÉRATIVE : Je dois UTILISER TOUS LES CHAMPS REMPLIS dans les données cliniques. Aucune "
         "information ne doit être négligée.\n\n";
  out += "STYLE DE RÉDACTION :\n- Rédaction à la troisième personne\n- Vocabulaire professionnel précis\n"
         "- Rapport détaillé et explicatif\n- Résultats interprétés selon l'âge du patient et les normes\n\n";
  out += "STRUCTURE DE MON RAPPORT :\n\n";
  for (const auto& section : sections) {
    out += std::string("## ") + section.heading + "\n";
    std::string_view bullets = section.bullets;
    // For "A\nB" the first pass writes "- A" and cuts two characters, and the second finds no
    // newline, writes "- B" and stops. An empty text gives no bullet, and a trailing newline does
    // not add a blank one.
    while (!bullets.empty()) {
      const auto end = bullets.find('\n');
      out += "- " + std::string(bullets.substr(0, end)) + "\n";
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would cut nothing and the
      // last bullet would repeat without end.
      if (end == std::string_view::npos) break;
      bullets.remove_prefix(end + 1);
    }
    // The leading newline leaves a blank line after the bullets, so that Markdown does not read
    // the table as part of the list.
    if (section.table) out += std::string("\n") + section.table + "\n";
    out += "\n";
  }
  out += "FORMAT DE RÉPONSE : Rédige le rapport en Markdown, avec des titres de section \"##\"";
  out += tables ? " et des tableaux pour les résultats chiffrés." : ".";
  if (long_form) out += " Le rapport compte environ 800 à 1500 mots.";
  return out;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. A specialty that is not listed here gets the general text at the end of
// default_preprompt.
const std::vector<SpecialtyPreprompt>& specialty_preprompts() {
  static const std::vector<SpecialtyPreprompt> table{
      {"orthoptiste",
       "Je suis un(e) orthoptiste diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans orthoptiques.",
       {{"ANAMNÈSE", "Motif de consultation\nAntécédents et traitements", nullptr},
        {"EXAMEN DE LA VISION", "Acuités visuelles avec et sans correction",
         "| Mesure | OD | OG | Bino |\n|---|---|---|---|\n| Acuité de loin sans correction | | | |\n"
         "| Acuité de loin avec correction | | | |\n| Acuité de près sans correction | | | |\n"
         "| Acuité de près avec correction | | | |"},
        {"EXAMEN MOTEUR", "Déviations et motilité", "| Test | VL | VP |\n|---|---|---|\n| Cover test | | |\n| Maddox | | |"},
        {"EXAMEN SENSORIEL", "Vision binoculaire et stéréoscopique", nullptr},
        {"EXAMEN FONCTIONNEL", "Vergences, accommodation et oculomotricité", nullptr},
        {"ANALYSE ET SYNTHÈSE", "Interprétation des résultats", nullptr},
        {"CONCLUSION ET RECOMMANDATIONS", "Diagnostic orthoptique\nNombre de séances prévues : 10, 15 ou 20", nullptr}},
       true},
      {"orthophoniste",
       "Je suis un(e) orthophoniste diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans orthophoniques.",
       {{"ANAMNÈSE", "Motif de consultation et histoire du langage", nullptr},
        {"ÉVALUATION DU LANGAGE ORAL", "Phonologie, lexique, morphosyntaxe",
         "| Épreuve | Score | Interprétation |\n|---|---|---|"},
        {"ÉVALUATION DU LANGAGE ÉCRIT", "Lecture et orthographe",
         "| Épreuve | Score brut | Percentile | Écart-type |\n|---|---|---|---|"},
        {"FONCTIONS COGNITIVES ASSOCIÉES", "Mémoire, attention", nullptr},
        {"VOIX, PAROLE ET DÉGLUTITION (si évaluées)", "Observations", nullptr},
        {"ANALYSE ET SYNTHÈSE", "Interprétation des résultats", nullptr},
        {"CONCLUSION ET PROJET THÉRAPEUTIQUE", "Diagnostic et objectifs", nullptr}},
       false},
      {"psychomotricien",
       "Je suis un(e) psychomotricien(ne) diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans psychomoteurs.",
       {{"ANAMNÈSE", "Motif et développement", nullptr},
        {"OBSERVATION CLINIQUE", "Comportement pendant le bilan", nullptr},
        {"TONUS ET POSTURE", "Observations", nullptr},
        {"MOTRICITÉ GLOBALE", "Coordination et équilibre", nullptr},
        {"MOTRICITÉ FINE ET GRAPHISME", "Praxies et écriture", nullptr},
        {"SCHÉMA CORPOREL ET ESPACE", "Connaissance du corps et orientation", nullptr},
        {"STRUCTURATION TEMPORELLE", "Rythmes et repères", nullptr},
        {"FONCTIONS EXÉCUTIVES ET ATTENTION", "Planification et attention", nullptr},
        {"ANALYSE ET SYNTHÈSE", "Interprétation", nullptr},
        {"CONCLUSION ET PROJET THÉRAPEUTIQUE", "Objectifs et prise en charge", nullptr}},
       false},
      {"ergotherapeute",
       "Je suis un(e) ergothérapeute diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans d'ergothérapie.",
       {{"ANAMNÈSE", "Motif et contexte", nullptr},
        {"ÉVALUATION DES CAPACITÉS MOTRICES", "Motricité et préhension", nullptr},
        {"ÉVALUATION DES CAPACITÉS COGNITIVES", "Attention et fonctions exécutives", nullptr},
        {"ÉVALUATION DES ACTIVITÉS DE VIE QUOTIDIENNE", "Autonomie", nullptr},
        {"ÉVALUATION DE L'ENVIRONNEMENT", "Domicile, école, travail", nullptr},
        {"ANALYSE DE L'OCCUPATION", "Participation", nullptr},
        {"SYNTHÈSE ET PRÉCONISATIONS", "Aides et aménagements", nullptr}},
       false},
      {"kinesitherapeute",
       "Je suis un(e) masseur-kinésithérapeute diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans "
       "kinésithérapiques.",
       {{"ANAMNÈSE", "Motif et antécédents", nullptr},
        {"EXAMEN CLINIQUE", "### Inspection\n### Bilan articulaire\n### Bilan musculaire\n### Douleur",
         "| Articulation | Mouvement | Amplitude |\n|---|---|---|"},
        {"BILAN FONCTIONNEL", "Activités et limitations", nullptr},
        {"BILAN RESPIRATOIRE (si pertinent)", "Observations", nullptr},
        {"ANALYSE ET DIAGNOSTIC KINÉSITHÉRAPIQUE", "Synthèse", nullptr},
        {"PROJET THÉRAPEUTIQUE", "Objectifs et moyens", nullptr}},
       false},
      {"podologue",
       "Je suis un(e) pédicure-podologue diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans podologiques.",
       {{"ANAMNÈSE", "Motif et antécédents", nullptr},
        {"EXAMEN STATIQUE", "Appuis", nullptr},
        {"EXAMEN DYNAMIQUE", "Marche", nullptr},
        {"EXAMEN ARTICULAIRE ET MUSCULAIRE", "Mobilités", nullptr},
        {"EXAMEN POSTURAL", "Posture", nullptr},
        {"SYNTHÈSE PODOLOGIQUE", "Interprétation", nullptr},
        {"CONCLUSION ET PRÉCONISATIONS", "Orthèses et conseils", nullptr}},
       false},
      {"dieteticien",
       "Je suis un(e) diététicien(ne) diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans diététiques.",
       {{"ANAMNÈSE", "Motif et antécédents", nullptr},
        {"DONNÉES ANTHROPOMÉTRIQUES", "Mesures", "| Mesure | Valeur | Référence |\n|---|---|---|"},
        {"ENQUÊTE ALIMENTAIRE", "Habitudes", nullptr},
        {"COMPORTEMENT ALIMENTAIRE", "Observations", nullptr},
        {"ACTIVITÉ PHYSIQUE", "Niveau d'activité", nullptr},
        {"ANALYSE NUTRITIONNELLE", "Apports et besoins", nullptr},
        {"PROJET DIÉTÉTIQUE", "Objectifs", nullptr}},
       false},
      {"audioprothesiste",
       "Je suis un(e) audioprothésiste diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans audioprothétiques.",
       {{"ANAMNÈSE", "Motif et gêne auditive", nullptr},
        {"DONNÉES AUDIOMÉTRIQUES", "Seuils",
         "| Oreille | 250 Hz | 500 Hz | 1000 Hz | 2000 Hz | 4000 Hz | 8000 Hz |\n|---|---|---|---|---|---|---|\n"
         "| OD | | | | | | |\n| OG | | | | | | |"},
        {"EXAMEN OTOSCOPIQUE", "Observations", nullptr},
        {"ÉVALUATION DES BESOINS", "Situations d'écoute", nullptr},
        {"ESSAI PROTHÉTIQUE", "Gains", "| Oreille | Gain |\n|---|---|\n| OD | |\n| OG | |"},
        {"CONCLUSION ET PRÉCONISATIONS", "Appareillage", nullptr}},
       false},
      {"orthoprothesiste",
       "Je suis un(e) orthoprothésiste diplômé(e) d'état, expérimenté(e), spécialisé(e) dans les bilans d'appareillage.",
       {{"ANAMNÈSE", "Motif et antécédents", nullptr},
        {"EXAMEN CLINIQUE DU MOIGNON (si amputation)", "Observations", nullptr},
        {"BILAN FONCTIONNEL", "Capacités", nullptr},
        {"ÉVALUATION DES BESOINS", "Activités visées", nullptr},
        {"PRÉCONISATION D'APPAREILLAGE", "Appareillage proposé", nullptr},
        {"PROJET DE RÉÉDUCATION", "Objectifs", nullptr}},
       false},
      {"orthodontiste",
       "Je suis un(e) orthodontiste expérimenté(e), spécialisé(e) dans les bilans orthodontiques.",
       {{"ANAMNÈSE", "Motif et antécédents", nullptr},
        {"EXAMEN EXOBUCCAL", "Observations", nullptr},
        {"EXAMEN ENDOBUCCAL", "Observations", nullptr},
        {"ANALYSE OCCLUSALE", "Occlusion", "| Paramètre | Valeur | Norme |\n|---|---|---|"},
        {"ANALYSE CÉPHALOMÉTRIQUE (si téléradiographie)", "Mesures", "| Mesure | Valeur | Norme |\n|---|---|---|"},
        {"DIAGNOSTIC", "Synthèse", nullptr},
        {"PLAN DE TRAITEMENT", "Étapes", nullptr}},
       false},
  };
  return table;
}

// Expects lowercase UTF-8, as the first test knows only lowercase letters; "y" counts as a vowel,
// and an empty text does not.
bool starts_with_vowel(const std::string& lower) {
  static constexpr std::string_view accented[] = {"à", "â", "ä", "é", "è", "ê", "ë", "ï", "î", "ô", "ù", "û", "ü"};
  if (lower.empty()) return false;
  if (std::string_view("aeiouy").find(lower[0]) != std::string_view::npos) return true;
  // An accented letter takes more than one byte in UTF-8, so looking at lower[0] cannot recognise
  // it; the whole sequence is compared instead.
  for (auto a : accented)
    if (lower.starts_with(a)) return true;
  return false;
}

}  // namespace

// Picks the outline in three steps: the assessment types "neurovisuel" and "basse_vision" come
// first whatever the specialty, then the specialty's own entry, then a general outline worded from
// its name and title.
std::string default_preprompt(const std::string& type_technical_name, const std::optional<std::string>& specialty_technical,
                              const std::optional<std::string>& specialty_name,
                              const std::optional<std::string>& professional_title) {
  // Each missing value has its own orthoptics default, so a call with no specialty at all gives
  // the "orthoptiste" outline, unless the assessment type has its own. An empty title is replaced
  // as well.
  const std::string name = specialty_name ? *specialty_name : "Orthoptie";
  const std::string technical = specialty_technical ? *specialty_technical : "orthoptiste";
  const std::string title = professional_title && !professional_title->empty() ? *professional_title : "Orthoptiste";
  // Lowercasing must know UTF-8, because names such as "Ergothérapie" hold accented letters.
  const std::string lower = tmpl::utf8_lower(name);
  std::string adjective = lower;
  // Turns the name of the specialty into an adjective for "bilan": "orthoptie" loses "ie" and
  // gains "ique", giving "bilan orthoptique". A name that matches neither ending is used
  // unchanged.
  if (lower.ends_with("ie")) adjective = lower.substr(0, lower.size() - 2) + "ique";
  else if (lower.ends_with("té")) adjective = lower.substr(0, lower.size() - std::string("té").size()) + "eur";
  const std::string kind = "bilan " + adjective;
  const std::string title_lower = tmpl::utf8_lower(title);

  // Tested before the specialty table, so this outline is used for every specialty, with only the
  // title and the adjective changing.
  if (type_technical_name == "neurovisuel")
    return render_preprompt("Je suis un(e) " + title_lower + " diplômé(e) d'état, expérimenté(e), spécialisé(e) dans le " +
                                kind + " neurovisuel.",
                            {{"ANAMNÈSE", "Motif, histoire et difficultés d'apprentissage", nullptr},
                             {"EXAMEN CLINIQUE", "Acuités, motilité et vision binoculaire", nullptr},
                             {"EXAMEN NEUROVISUEL", "Stratégies visuelles, poursuites et saccades",
                              "| Test | Résultat | Norme | Interprétation |\n|---|---|---|---|"},
                             {"CONCLUSION ET RECOMMANDATIONS", "Synthèse et prise en charge", nullptr}},
                            true, false);
  if (type_technical_name == "basse_vision")
    return render_preprompt("Je suis un(e) " + title_lower + " diplômé(e) d'état, expérimenté(e), spécialisé(e) dans le " +
                                kind + " basse vision.",
                            {{"ANAMNÈSE ET CONTEXTE PATHOLOGIQUE", "Pathologie et retentissement", nullptr},
                             {"ÉVALUATION CLINIQUE", "Acuités, champ visuel, contrastes", nullptr},
                             {"ÉVALUATION FONCTIONNELLE", "Lecture, déplacements, activités", nullptr},
                             {"AIDES TECHNIQUES ET ADAPTATIONS", "Aides testées et recommandées", nullptr},
                             {"PROJET DE RÉÉDUCATION", "Objectifs et nombre de séances", nullptr}},
                            false, false);
  for (const auto& t : specialty_preprompts()) {
    // Worked out from the sections, so the closing sentence asks for tables exactly when the
    // outline contains one; adding a table to an entry needs no other change.
    bool tables = false;
    for (const auto& section : t.sections) tables = tables || section.table;
    if (technical == t.specialty) return render_preprompt(t.identity, t.sections, tables, t.long_form);
  }
  // Reached only when no entry matches. A name such as "Ostéopathie" gives "en pratique
  // d'ostéopathie" and "bilan ostéopathique", while "Psychologie" takes "de" because it starts
  // with a consonant.
  const std::string of = (starts_with_vowel(lower) ? "d'" : "de ") + lower;
  return render_preprompt("Je suis un(e) " + title_lower + " diplômé(e) d'état, expérimenté(e) en pratique " + of +
                              ", spécialisé(e) dans le " + kind + ".",
                          {{"ANAMNÈSE", "Motif de consultation et antécédents", nullptr},
                           {"EXAMEN CLINIQUE", "Observations et mesures", nullptr},
                           {"ANALYSE ET SYNTHÈSE", "Interprétation des résultats", nullptr},
                           {"CONCLUSION ET RECOMMANDATIONS", "Prise en charge proposée", nullptr}},
                          false, true);
}

// The table definitions come from the same models that read and write the rows, so a column added
// to either fields() list appears here too.
std::vector<Table> parametres_ia_tables() {
  return {ParametresGlobauxIA::fields().table(), ParametresIA::fields().table()};
}

}  // namespace qn::models
