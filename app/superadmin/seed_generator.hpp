// The fictitious-data generator: invented but plausible patients, assessments, appointments, billing
// sessions and rehabilitation sessions for a practice, so that trainers and testers see every page with
// content. Every generated patient carries the marker "[SEED:tag]" in its internal notes; the marker
// finds a data set again (figures, deletion by tag). Progress goes to the given stream as lines.
//
// Each kind of record is written in one unit of work. The source of chance and "today" are passed in, so
// that tests fix them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}

namespace qn::superadmin {

// Uniform draws over a seeded engine.
class SeedRandom {
 public:
  explicit SeedRandom(std::uint64_t seed) : engine_(seed) {}
  // A whole number from lo to hi, both included.
  int between(int lo, int hi);
  // A real number from lo to hi.
  double real(double lo, double hi);
  // True with odds p.
  bool chance(double p);
  template <class C>
  const auto& pick(const C& list) {
    return list[static_cast<std::size_t>(between(0, static_cast<int>(std::size(list)) - 1))];
  }

 private:
  std::mt19937_64 engine_;
};

struct SeedOptions {
  std::int64_t cabinet_id = 0;
  int count = 50;
  int bilans_for = 10;  // patients that get assessments (the first ones created)
  std::string tag = "seed-test";
  bool dry_run = false;
  bool with_rdv = true;
  bool with_compta = true;
  bool with_reeducation = true;
};

struct SeedClock {
  sql::Timestamp today;  // the local date (midnight)
  sql::Timestamp now;    // the local wall-clock time
};

// What a run wrote.
struct SeedCounts {
  int patients = 0, bilans = 0, rdv = 0, seances = 0, reeducation = 0, errors = 0;
};

inline constexpr const char* kRealPatients = "Ce cabinet contient des patients réels : génération refusée.";
inline constexpr const char* kBadTag =
    "Tag invalide : lettres, chiffres, « _ » et « - » uniquement, 50 caractères au plus.";

// "[SEED:" + tag + "]".
std::string seed_marker(std::string_view tag);
// Letters, digits, "_" and "-", 1 to 50 characters: the marker then never holds a LIKE wildcard nor a "]".
bool is_valid_tag(std::string_view tag);
// A LIKE pattern matching texts that contain `text` (with "!" as the escape character: "%", "_" and "!"
// of the text match themselves).
std::string like_contains(std::string_view text);

// The social-security number of patient `index` of practice `cabinet_id`: sex digit, year, month,
// (P × 10 + i) mod 99, then random parts; 15 digits.
std::string seed_numero_ss(char sexe, int birth_year, int birth_month, std::int64_t cabinet_id, int index,
                           SeedRandom& random);
// The e-mail of patient `index`: names folded to lower-case ASCII letters, suffix P followed by i on three
// digits, one of three forms, one of four fictitious domains.
std::string seed_email(std::string_view prenom, std::string_view nom, std::int64_t cabinet_id, int index,
                       SeedRandom& random);

// Fills the practice; answers true when the run got through (see the module's documentation for the steps
// and their messages). Refuses (false) an unknown practice, an invalid tag, and a practice holding
// patients without a seed marker.
bool seed_patients(sql::Session& s, const SeedOptions& options, SeedRandom& random, const SeedClock& clock,
                   std::ostream& out, SeedCounts* counts = nullptr);

// The deletion by tag: the practice's generated patients carrying the tag's marker, with their billing
// sessions, rehabilitation sessions, appointments and assessments, after `confirm` (given the patients
// and assessments counts) agreed; one commit. True when done or nothing was found.
bool supprimer_seed(sql::Session& s, std::int64_t cabinet_id, const std::string& tag, std::istream& in,
                    std::ostream& out);
// The practice's figures; false when the practice does not exist.
bool afficher_stats(sql::Session& s, std::int64_t cabinet_id, std::ostream& out);

inline constexpr const char* kDemoCabinet = "Cabinet Démo Formation";

// The demo page's values (CabinetDemoForm).
struct DemoValues {
  int patients_count = 15;
  bool with_rdv = true, with_compta = true, with_reeducation = true;
  std::string tag;  // typed, may be empty
};

struct DemoOutcome {
  std::string cabinet_nom;
  bool generated = false;  // seed_patients got through
};

// Takes the practice "Cabinet Démo Formation" (created and committed when missing) and fills it: every
// generated patient gets assessments; the tag is the typed one, else "formation_cabinet_" + its id.
DemoOutcome fill_demo_cabinet(sql::Session& s, const DemoValues& values, SeedRandom& random, const SeedClock& clock,
                              std::ostream& out);

// The command line `seed_fake_patients` (arguments after the command's name); answers the exit status.
int seed_command(sql::Session& s, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err, SeedRandom& random, const SeedClock& clock);

}  // namespace qn::superadmin
