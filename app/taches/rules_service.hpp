// The automatic rules: the checks that open a task for each neglected record (a billing session still
// unpaid, an assessment still not validated, `delai_jours` days on), run over the active rules of every
// practice, and the rule pages' writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/base/actor.hpp"
#include "app/models/tache.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
}

namespace qn::taches {

struct RuleCheck {
  int created = 0;  // tasks opened
  int skipped = 0;  // records that failed and were left for the next run
};

// Runs every active rule of the trigger, of every practice, for the day `today` (the server's local
// date). A record already carrying a task (active, done or archived, its reference "Séance #{id}" or
// "Bilan #{id}" in the description) opens none. A record whose task cannot be written is skipped with
// a log line, the others kept. One commit at the end.
RuleCheck check_paiement_non_effectue(sql::Session& s, sql::Timestamp today);
RuleCheck check_bilan_non_valide(sql::Session& s, sql::Timestamp today);

// Both checks in turn, under a 30-second lock so that overlapping calls do not open a task twice;
// nothing when another run holds the lock (answers false).
bool run_automatic_rules(sql::Session& s, services::RedisService& locks, sql::Timestamp today);
inline constexpr const char* kRulesLock = "taches:regles_automatiques";

// What the rule form gives; the column already checked against the practice's.
struct RuleInput {
  std::string nom;
  std::optional<std::string> description;
  std::string type_declencheur;
  int delai_jours = 30;
  std::string titre_tache;
  std::optional<std::string> description_tache;
  std::string priorite_tache = "Normal";
  std::int64_t colonne_id = 0;
  bool is_active = true;
};

// The practice's rules, active or not, by name, each with its column's name.
struct ListedRule {
  models::RegleAutomatique regle;
  std::string colonne;
};
std::vector<ListedRule> list_rules(sql::Session& s, std::int64_t cabinet_id);

// Each commits once; deletion and toggling then write their audit rows.
models::RegleAutomatique create_rule(sql::Session& s, const RuleInput& in, const services::Actor& actor);
void update_rule(sql::Session& s, std::int64_t regle_id, const RuleInput& in);
void delete_rule(sql::Session& s, const models::RegleAutomatique& regle, const services::Actor& actor);
// Answers the rule's new state.
bool toggle_rule(sql::Session& s, const models::RegleAutomatique& regle, const services::Actor& actor);

}  // namespace qn::taches
