/*
 * Turns a create or update request into a proposal the user can judge, and later writes an
 * approved one. Both paths run prepare, which checks the resource, fields, references and rules
 * spanning several fields, and fingerprints the records it relied on. apply_proposal runs it again
 * inside the write transaction and compares fingerprints, so a record changed in between stops the
 * write. The write goes through the models, is audited and committed, and only then are caches
 * dropped. A refusal during application leaves the transaction open: the caller must roll it back.
 */
#include "app/ai/proposals.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/contact.hpp"
#include "app/models/depense.hpp"
#include "app/models/document.hpp"
#include "app/models/email.hpp"
#include "app/models/encrypted_patient.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/planning.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/session_type.hpp"
#include "app/models/tache.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::ai {

namespace {

constexpr const char* kNotAllowed = "Champs de modification non autorisés.";
constexpr const char* kEmptyRequired = "Un champ obligatoire est vide.";
constexpr const char* kBadText = "Texte invalide ou trop long.";
// The stored texts reach pages and documents: markup stays out, so notation such as "AV < 1/10" is
// refused too, and the message says what to write instead.
constexpr const char* kMarkup =
    "Utilisez du texte simple sans balises HTML (les signes « < » et « > » ne sont pas acceptés : écrivez par "
    "exemple « inférieur à »).";
// One text for a reference that is missing, inactive or forbidden, so the answer does not tell
// which of the three it was.
constexpr const char* kBadReference = "Référence inaccessible ou archivée.";
// The limit, in characters, for text whose column declares no length of its own.
constexpr std::size_t kUnboundedText = 20000;

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), v) != choices.end();
}

// The fields a proposal may carry: the editable ones, and on creation the references and the date.
std::vector<std::string_view> accepted_fields(const ResourceSpec& spec, bool creation) {
  // The registry's editable list serves both operations. The additions below can be chosen when a
  // record is created but not changed by a later update, unless that list names them too.
  std::vector<std::string_view> out(spec.editable.begin(), spec.editable.end());
  if (creation) {
    if (spec.name == "bilans") out.insert(out.end(), {"patient_id", "assessment_type_id", "date_bilan"});
    if (spec.name == "taches") out.insert(out.end(), {"patient_id", "colonne_id"});
  }
  return out;
}

// These must be present and not null on creation; prepare lists them all in its message when one
// is missing. A resource without an entry has no required field.
std::vector<std::string_view> required_fields(std::string_view resource) {
  if (resource == "patients") return {"date_naissance", "nom", "prenom", "sexe"};
  if (resource == "bilans") return {"assessment_type_id", "date_bilan", "patient_id"};
  if (resource == "taches") return {"colonne_id", "titre"};
  return {};
}

// A decimal read from its text: digits with at most one point, an optional sign. Answers the value in
// hundredths when it has at most two decimals; `decimals` tells how many it has.
struct Decimal {
  // The number stays in digits, never passing through a floating-point value, so the caller can
  // count the decimals exactly as written.
  bool negative = false;
  std::string whole, fraction;
};
std::optional<Decimal> read_decimal(std::string_view t) {
  Decimal d;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    d.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Without a point, substr takes the whole text and the fraction stays empty. "5." and ".5" are
  // both read; a sign or a point alone is refused. In "1.2.3" the fraction is "2.3", whose point
  // fails the digit test below.
  const auto dot = t.find('.');
  d.whole = std::string(t.substr(0, dot));
  if (dot != std::string_view::npos) d.fraction = std::string(t.substr(dot + 1));
  if (d.whole.empty() && d.fraction.empty()) return std::nullopt;
  if (dot != std::string_view::npos && d.fraction.empty() && d.whole.empty()) return std::nullopt;
  for (const std::string* part : {&d.whole, &d.fraction})
    for (char c : *part)
      if (c < '0' || c > '9') return std::nullopt;
  return d;
}

// Answers the percentage as text with two decimals and puts the same text in stored. Both a JSON
// number and a JSON text are accepted: 33.5 becomes "33.50".
Json checked_percentage(const Json& value, std::string& stored) {
  std::string text;
  if (value.is_string()) text = value.get<std::string>();
  else if (value.is_number() && !value.is_boolean()) text = value.dump();
  const auto d = text.size() <= 40 ? read_decimal(text) : std::nullopt;
  if (!d) throw ValidationError("Pourcentage invalide.");
  const auto range = "Pourcentage attendu entre 0 et 100, avec deux décimales maximum.";
  if (d->fraction.size() > 2) throw ValidationError(range);
  std::string whole = d->whole;
  // Leading zeros go before the length test: "0050" counts as two digits. For "000" the search
  // finds nothing, and min turns that into the full length, which leaves an empty text read as 0
  // below.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.size() > 3) throw ValidationError(range);
  std::string frac = d->fraction;
  // Padding on the right makes the fraction count as hundredths: "5" becomes "50", so 33.5 gives
  // 33 * 100 + 50 = 3350. The three-digit limit above keeps stoll far from overflow.
  frac.resize(2, '0');
  const std::int64_t cents = (whole.empty() ? 0 : std::stoll(whole)) * 100 + std::stoll(frac);
  // The upper bound is included: 100 gives 10000 and passes, 100.01 gives 10001 and is refused. A
  // minus sign is tolerated on zero alone.
  if ((d->negative && cents != 0) || cents > 10000) throw ValidationError(range);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100), static_cast<long long>(cents % 100));
  stored = buf;
  return stored;
}

std::size_t char_length(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes, so "é", two bytes long, counts as one
  // character.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool blank(std::string_view s) {
  // True for an empty text as well. Only ASCII white space counts, from tab to carriage return and
  // the space.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

// Checks every proposed value against its column's type, then against the rules of its resource.
// Each result holds two forms: shown, the JSON for the proposal, and stored, the database value.
// The first fault throws, so the caller gets a complete list or nothing. Rules involving several
// fields are left to prepare, which knows the stored record.
std::vector<CheckedValue> validated_values(const ResourceSpec& spec, const Json& values, bool creation,
                                           sql::Timestamp today) {
  // An empty object is refused too: a proposal that changes nothing has no meaning.
  if (!values.is_object() || values.empty()) throw ValidationError(kNotAllowed);
  const auto accepted = accepted_fields(spec, creation);
  for (auto it = values.begin(); it != values.end(); ++it)
    if (std::find(accepted.begin(), accepted.end(), it.key()) == accepted.end()) throw ValidationError(kNotAllowed);
  const auto& cols = spec.columns();
  // All names are verified before any value is read; the loop below dereferences the column
  // without testing it.
  for (auto it = values.begin(); it != values.end(); ++it)
    if (!cols.has(it.key())) throw ValidationError("Champ indisponible.");
  std::vector<CheckedValue> out;
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& name = it.key();
    const Json& v = it.value();
    const sql::Column& c = *cols.column(name);
    CheckedValue cv{name, nullptr, sql::Value()};
    // A nullable column accepts null, which clears the field; both forms then stay null.
    if (v.is_null()) {
      if (!c.nullable) throw ValidationError(kEmptyRequired);
    } else if (c.type == sql::ColumnType::boolean) {
      if (!v.is_boolean()) throw ValidationError("Valeur booléenne attendue.");
      cv.shown = v.get<bool>();
      cv.stored = v.get<bool>();
    } else if (c.type == sql::ColumnType::numeric) {
      // Kept as decimal text rather than as a binary floating-point number, so the value written
      // is exactly the one shown.
      std::string text;
      cv.shown = checked_percentage(v, text);
      cv.stored = text;
    } else if (c.type == sql::ColumnType::date) {
      // Shown keeps the text as received while stored takes the parsed day, the one compared with
      // today further down.
      const auto day = v.is_string() ? parse_day(v.get_ref<const std::string&>()) : std::nullopt;
      if (!day) throw ValidationError("Date invalide (AAAA-MM-JJ).");
      cv.shown = v.get<std::string>();
      cv.stored = *day;
    } else if (c.type == sql::ColumnType::integer || c.type == sql::ColumnType::big_integer) {
      // Integer columns share this test whether they hold a reference or a number of days, so zero
      // and negative numbers do not get through.
      const auto id = positive_id(v);
      if (!id) throw ValidationError("Identifiant invalide.");
      cv.shown = *id;
      cv.stored = *id;
    } else {
      // Every type not handled above is treated as text. The declared length is compared in
      // characters, not bytes, so accents do not shorten what the user may write.
      const std::size_t limit = c.type == sql::ColumnType::string ? static_cast<std::size_t>(c.length) : kUnboundedText;
      if (!v.is_string() || char_length(v.get_ref<const std::string&>()) > limit) throw ValidationError(kBadText);
      const auto& text = v.get_ref<const std::string&>();
      if (text.find_first_of("<>") != std::string::npos) throw ValidationError(kMarkup);
      // Blank text would satisfy a NOT NULL column while saying nothing. A nullable column does
      // accept an empty text.
      if (!c.nullable && blank(text)) throw ValidationError(kEmptyRequired);
      cv.shown = text;
      cv.stored = text;
    }
    // Applies by prefix to any resource with such a field. A null delay is not an integer and
    // passes.
    if (name.rfind("delai_alerte_", 0) == 0 && cv.shown.is_number_integer()) {
      const auto days = cv.shown.get<std::int64_t>();
      if (days < 1 || days > 3650) throw ValidationError("Délai attendu entre 1 et 3 650 jours.");
    }
    if (spec.name == "patients") {
      // Null is refused here even if the column would allow it, since the test asks for a text
      // first.
      if (name == "sexe" && !(v.is_string() && is_one_of(v.get_ref<const std::string&>(), {"F", "M"})))
        throw ValidationError("Sexe invalide.");
      // The null test must come first: std::get throws when the value does not hold a timestamp. A
      // birth dated today is accepted.
      if (name == "date_naissance" && !v.is_null() && std::get<sql::Timestamp>(cv.stored.storage()) > today)
        throw ValidationError("La naissance ne peut être dans le futur.");
      if (name == "email" && v.is_string() && !v.get_ref<const std::string&>().empty()) {
        const auto& e = v.get_ref<const std::string&>();
        // A minimal form check: an @ must be present, and line breaks are refused because they
        // would end a mail header line.
        if (e.find('@') == std::string::npos || e.find_first_of("\r\n") != std::string::npos)
          throw ValidationError("Adresse email invalide.");
      }
    }
    if (spec.name == "recettes") {
      // The status must be one of these exact texts, accents included, and cannot be null. The
      // payment type below may be null or empty.
      if (name == "statut" &&
          !(v.is_string() && is_one_of(v.get_ref<const std::string&>(),
                                       {"Rejeté", "Réémis", "Télétransmis", "En attente", "Payé"})))
        throw ValidationError("Statut comptable invalide.");
      if (name == "type_reglement" && v.is_string() && !v.get_ref<const std::string&>().empty() &&
          !is_one_of(v.get_ref<const std::string&>(), {"Chèque", "Espèces", "Tiers payant", "CB", "Virement"}))
        throw ValidationError("Type de règlement invalide.");
    }
    out.push_back(std::move(cv));
  }
  return out;
}

namespace {

std::string full_name(const Json& patient_snapshot) {
  const auto text = [&](const char* k) {
    return patient_snapshot.contains(k) && patient_snapshot[k].is_string() ? patient_snapshot[k].get<std::string>()
                                                                           : std::string();
  };
  // A missing or non-text name counts as empty, but the space between the two remains.
  return text("prenom") + " " + text("nom");
}

// The snapshot of a readable patient, or nothing.
std::optional<Json> patient_snapshot(const Context& ctx, std::int64_t id) {
  const auto q = query_for(ctx, "patients", "read");
  // Goes through the same scoped query as any other read, so a patient outside the user's reach
  // comes back as nothing.
  const auto row = find_in(ctx, q, id);
  if (!row) return std::nullopt;
  return snapshot(ctx, *q.spec, *row);
}

const Json* value_of(const std::vector<CheckedValue>& values, std::string_view field) {
  // The pointer leads into the given vector and is valid only while that vector is unchanged. Null
  // means the field was not proposed, whereas a pointer to a JSON null means it was proposed
  // empty.
  for (const auto& v : values)
    if (v.field == field) return &v.shown;
  return nullptr;
}

std::int64_t percent_cents(const Json& v) {
  // An unset percentage counts as zero in the total. Others are normalised first, so that sums are
  // made in whole hundredths: "33.33" gives 3333.
  if (v.is_null()) return 0;
  std::string stored;
  checked_percentage(v, stored);
  return sql::Value(stored).as_cents();
}

// Everything a preparation found, for apply_proposal to write from.
struct Prepared {
  Json proposal;
  // Kept beside the JSON because it holds the typed values to write, which the proposal shows only
  // in their JSON form.
  std::vector<CheckedValue> values;
  std::optional<sql::Row> row;  // the target of an update
};

// Reads and checks without writing. It is called once to build a proposal and again to apply it,
// so its result must depend only on the arguments, the user's rights, the stored records and the
// day. Anything random added to the snapshots or references would make every approval fail.
Prepared prepare(const Context& ctx, const Json& args) {
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  // An absent key reads as an empty object, which the tests below refuse as an operation and as
  // values. The static object lets a reference be returned without dangling.
  const auto get = [&](const char* k) -> const Json& { return a.contains(k) ? a[k] : kEmpty; };
  const ResourceSpec& sp = spec_of(a.contains("resource") ? a["resource"] : Json());
  const Json& op = get("operation");
  if (!op.is_string() || !is_one_of(op.get_ref<const std::string&>(), {"create", "update"}))
    throw ValidationError("Seules la création et la modification sont disponibles.");
  const bool creation = op.get_ref<const std::string&>() == "create";
  if (creation && !sp.creatable) throw ValidationError("Création à effectuer dans le formulaire métier de ce module.");
  // The scope is asked for with the operation itself, not with "read": being able to see a record
  // is not enough to propose a change to it.
  const ScopedQuery q = query_for(ctx, sp.name, op.get_ref<const std::string&>());
  Prepared p;
  p.values = validated_values(sp, get("values"), creation, utils::local_today());
  Json values = Json::object();
  for (const auto& v : p.values) values[v.field] = v.shown;
  Json before = Json::object();
  Json references = Json::object();
  Json version = nullptr;
  Json id = nullptr;
  std::string label;
  if (creation) {
    const auto required = required_fields(sp.name);
    for (auto f : required) {
      // Null is treated like an absent field, and the message names every required field, not just
      // the one that failed.
      if (!value_of(p.values, f) || value_of(p.values, f)->is_null()) {
        std::string names;
        for (auto r : required) names += (names.empty() ? "" : ", ") + std::string(r);
        throw ValidationError("Champs obligatoires manquants : " + names);
      }
    }
    // Each reference must be readable by this user and, when its table has an is_active column,
    // active. A reference left out or null is skipped, such as a task without a patient.
    for (const auto& [field, target] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"patient_id", "patients"}, {"assessment_type_id", "types_bilan"}, {"colonne_id", "colonnes_taches"}}) {
      const Json* ref = value_of(p.values, field);
      if (!ref || ref->is_null()) continue;
      std::optional<sql::Row> row;
      ScopedQuery rq;
      try {
        rq = query_for(ctx, target, "read");
        row = find_in(ctx, rq, *ref);
      } catch (const PermissionError&) {
        // Rethrown with the text used for a missing row, so the user's lack of rights is not
        // distinguished from an unknown id.
        throw PermissionError(kBadReference);
      }
      if (!row || (row->has("is_active") && !row->is_null("is_active") && !(*row)["is_active"].as_bool()))
        throw PermissionError(kBadReference);
      const Json snap = snapshot(ctx, *rq.spec, *row);
      // Applying the proposal recomputes this fingerprint: if the patient or the column chosen was
      // modified in the meantime, the approval is refused.
      references[std::string(field)] = fingerprint(snap);
      if (field == "patient_id") label = full_name(snap);
    }
  } else {
    const auto target = positive_id(get("id"));
    if (!target) throw ValidationError("Identifiant requis.");
    id = *target;
    p.row = find_in(ctx, q, *target);
    if (!p.row) throw PermissionError("Enregistrement inaccessible.");
    // Only a draft can be changed from here. As prepare runs again on approval, a bilan validated
    // after the proposal was made is refused too.
    if (sp.name == "bilans" && p.row->opt<std::string>("statut") != std::optional<std::string>("brouillon"))
      throw ValidationError("Un bilan validé doit être repris dans son formulaire métier.");
    const Json snap = snapshot(ctx, sp, *p.row);
    if (sp.name == "patients") {
      label = full_name(snap);
    } else if (snap.contains("patient_id") && snap["patient_id"].is_number_integer()) {
      // The patient is fingerprinted although the change does not touch it, because the user
      // judges the proposal by that name. An unreadable patient gives neither label nor reference;
      // if access changes before approval, the number of references differs and the write is
      // refused.
      if (const auto patient = patient_snapshot(ctx, snap["patient_id"].get<std::int64_t>())) {
        references["patient_id"] = fingerprint(*patient);
        label = full_name(*patient);
      }
    }
    // Old values are kept for the proposed fields only, so the user can compare; one absent from
    // the snapshot is shown as null.
    for (const auto& v : p.values) before[v.field] = snap.contains(v.field) ? snap[v.field] : Json(nullptr);
    // Covers the whole snapshot, not just the fields to change: an edit to another snapshot field
    // of the same record also invalidates the proposal.
    version = fingerprint(snap);
    // Rules over several fields are tested on the record as it would become, since the proposal
    // may carry only one of them.
    Json after = snap;
    for (const auto& v : p.values) after[v.field] = v.shown;
    // The payment date may already be stored or come in the same proposal.
    if (sp.name == "recettes" && after.value("statut", Json()) == "Payé" &&
        (!after.contains("date_paiement") || after["date_paiement"].is_null()))
      throw ValidationError("Précisez la date réelle du paiement pour passer au statut Payé.");
    if (sp.name == "parametres_comptabilite") {
      // With 60 stored for one share and 50 proposed for the other, the sum is 6000 + 5000 = 11000
      // and is refused; exactly 10000 passes.
      if (percent_cents(after.value("pourcentage_ameli", Json())) + percent_cents(after.value("pourcentage_mutuelle", Json())) > 10000)
        throw ValidationError("Le total des pourcentages ne doit pas dépasser 100 %.");
      const Json orange = after.value("delai_alerte_orange", Json()), rouge = after.value("delai_alerte_rouge", Json());
      // Equal delays are refused as well. The rule applies only when both are set.
      if (orange.is_number_integer() && rouge.is_number_integer() && orange.get<std::int64_t>() >= rouge.get<std::int64_t>())
        throw ValidationError("Le délai rouge doit dépasser le délai orange.");
    }
  }
  // On creation, id and version are null and before is empty. apply_proposal reads back the first
  // four keys and compares version and references; before and patient_label are there to be shown.
  p.proposal = {{"resource", std::string(sp.name)},
                {"operation", op.get<std::string>()},
                {"id", id},
                {"values", std::move(values)},
                {"before", std::move(before)},
                {"version", version},
                {"references", std::move(references)},
                {"patient_label", label}};
  return p;
}

// A row of the model's columns (its select list) with some values replaced by name.
sql::Row overlay(const sql::Row& row, const std::vector<std::pair<std::string, sql::Value>>& values) {
  std::vector<sql::Value> vals;
  vals.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) vals.push_back(row.at(i));
  for (const auto& [name, value] : values) {
    const auto& names = row.columns();
    const auto at = std::find(names.begin(), names.end(), name);
    // A name the model does not select is a programming error, not a user's mistake, hence a
    // logic_error rather than a ValidationError.
    if (at == names.end()) throw std::logic_error("colonne absente : " + name);
    vals[static_cast<std::size_t>(at - names.begin())] = value;
  }
  return sql::Row(std::make_shared<const std::vector<std::string>>(row.columns()), std::move(vals));
}

// The record as its model reads it, with the changed values set.
template <class T>
T load_with(sql::Session& s, const std::string& table, std::int64_t id,
            const std::vector<std::pair<std::string, sql::Value>>& values) {
  // Every column of the model is read, not just the changed ones, because the record is written
  // back as a whole. The proposed values are laid over the row before conversion, so the model
  // reads them as if they came from the database.
  const std::string sql = "SELECT " + T::fields().select_list() + " FROM " + sql::quote_identifier(table) + " WHERE id = :id";
  const auto row = s.query_one(sql, {{"id", id}});
  if (!row) throw ValidationError(kDataChanged);
  return T::fields().from_row(overlay(*row, values));
}

// A new record of the model with the given values set over its defaults.
template <class T>
T fresh_with(const T& base, const std::vector<std::pair<std::string, sql::Value>>& values) {
  auto params = T::fields().insert_params(base);
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<sql::Value> vals;
  // The values start from the model's own insert parameters, so defaults hold for whatever was not
  // proposed. The id of 0 is a placeholder; write_creation takes the real one from the record that
  // create returns.
  names->push_back("id");
  vals.emplace_back(std::int64_t{0});
  for (auto& [n, v] : params) {
    names->push_back(n);
    vals.push_back(std::move(v));
  }
  return T::fields().from_row(overlay(sql::Row(std::move(names), std::move(vals)), values));
}

// Writes the record back with its derived columns refreshed and its change time now.
template <class T>
void save(sql::Session& s, const std::string& table, T& obj) {
  // Each refresh is compiled only for models that have it. They must all come before
  // update_params, which otherwise would write derived columns computed from the old values.
  if constexpr (requires { obj.refresh_search_text(); }) obj.refresh_search_text();
  if constexpr (requires { obj.refresh_motif_search(); }) obj.refresh_motif_search();
  if constexpr (requires { obj.refresh_search_keys(); }) obj.refresh_search_keys();
  if constexpr (requires { obj.refresh_telephone_digits(); }) obj.refresh_telephone_digits();
  if constexpr (requires { obj.updated_at = sql::utc_now(); }) obj.updated_at = sql::utc_now();
  if constexpr (requires { obj.date_modification = sql::utc_now(); }) obj.date_modification = sql::utc_now();
  s.update(table, obj.id, T::fields().update_params(obj));
}

template <class T>
void update_record(sql::Session& s, const std::string& table, std::int64_t id,
                   const std::vector<std::pair<std::string, sql::Value>>& values) {
  T obj = load_with<T>(s, table, id, values);
  save(s, table, obj);
}

using Assignments = std::vector<std::pair<std::string, sql::Value>>;

Assignments plain_assignments(const std::vector<CheckedValue>& values, bool skip_patient_texts) {
  Assignments out;
  for (const auto& v : values) {
    // For a patient, only the birth date goes through the row. The texts are left to
    // assign_patient_texts, since writing them here would leave their enciphered companions
    // behind.
    if (skip_patient_texts && v.field != "date_naissance") continue;
    out.emplace_back(v.field, v.stored);
  }
  return out;
}

// The patient's text fields through the field assignment that keeps each enciphered companion in step.
void assign_patient_texts(const Context& ctx, models::Patient& p, const std::vector<CheckedValue>& values) {
  for (const auto& v : values) {
    if (v.field == "date_naissance") continue;
    const std::optional<std::string> text =
        v.stored.is_null() ? std::nullopt : std::optional<std::string>(v.stored.as_string());
    try {
      // The service's refusal becomes a ValidationError, so it reaches the user with its own text
      // instead of the general failure message. Null clears the field.
      services::assign_patient_field(p, v.field, text, ctx.cipher, is_sensitive(v.field));
    } catch (const services::PatientServiceError& e) {
      throw ValidationError(e.what());
    }
  }
}

std::int64_t write_creation(const Context& ctx, const ResourceSpec& sp, const std::vector<CheckedValue>& values) {
  auto& s = ctx.s;
  // The practice and the author come from the signed-in user, not from the proposal. Anything but
  // patients and bilans is written as a task at the end, so a further creatable resource needs its
  // own branch before it.
  const auto assigned = plain_assignments(values, sp.name == "patients");
  if (sp.name == "patients") {
    models::Patient base;
    base.cabinet_id = ctx.user.cabinet_id;
    base.created_by = ctx.user.id;
    base.is_active = true;
    models::Patient p = fresh_with(base, assigned);
    // After fresh_with, because the field assignment works on a built record, and before create,
    // so the first insert already holds the enciphered texts.
    assign_patient_texts(ctx, p, values);
    return models::Patient::create(s, std::move(p)).id;
  }
  if (sp.name == "bilans") {
    models::Bilan base;
    base.cabinet_id = ctx.user.cabinet_id;
    base.orthophoniste_id = ctx.user.id;
    base.statut = "brouillon";
    models::Bilan b = fresh_with(base, assigned);
    // Set again after the proposed values were laid over the base: whatever they contain, a new
    // bilan is a draft belonging to this user and this practice.
    b.statut = "brouillon";
    b.orthophoniste_id = ctx.user.id;
    b.cabinet_id = ctx.user.cabinet_id;
    return models::Bilan::create(s, std::move(b)).id;
  }
  models::Tache base;
  base.cabinet_id = ctx.user.cabinet_id;
  base.created_by = ctx.user.id;
  models::Tache t = fresh_with(base, assigned);
  t.cabinet_id = ctx.user.cabinet_id;
  t.created_by = ctx.user.id;
  t = models::Tache::create(s, std::move(t));
  models::TacheHistorique h;
  // The history row needs the task's id, so it is written after the task, in the same transaction.
  h.tache_id = t.id;
  h.user_id = ctx.user.id;
  h.action = "create";
  h.details = "Tâche créée: " + t.titre;
  models::TacheHistorique::create(s, std::move(h));
  return t.id;
}

void write_update(const Context& ctx, const ResourceSpec& sp, std::int64_t id, const std::vector<CheckedValue>& values) {
  auto& s = ctx.s;
  const std::string& table = sp.table();
  const std::string name(sp.name);
  Assignments assigned = plain_assignments(values, name == "patients");
  // Each resource name is tied to the model that writes its table. An unlisted name ends in a
  // refusal, so making a new resource editable takes a branch here as well as its registry entry.
  if (name == "patients") {
    models::Patient p = load_with<models::Patient>(s, table, id, assigned);
    assign_patient_texts(ctx, p, values);
    save(s, table, p);
  } else if (name == "absences") update_record<models::Absence>(s, table, id, assigned);
  else if (name == "types_seance") update_record<models::SessionType>(s, table, id, assigned);
  else if (name == "contacts") update_record<models::ContactProfessionnel>(s, table, id, assigned);
  else if (name == "fichiers_patient") update_record<models::PatientFile>(s, table, id, assigned);
  else if (name == "bilans") update_record<models::Bilan>(s, table, id, assigned);
  else if (name == "seances") update_record<models::SeanceReeducation>(s, table, id, assigned);
  else if (name == "recettes") update_record<models::Seance>(s, table, id, assigned);
  else if (name == "depenses") update_record<models::Depense>(s, table, id, assigned);
  else if (name == "rendezvous") update_record<models::RendezVous>(s, table, id, assigned);
  else if (name == "documents") update_record<models::Document>(s, table, id, assigned);
  else if (name == "types_bilan") update_record<models::AssessmentType>(s, table, id, assigned);
  else if (name == "parametres") {
    // The person who made the change is recorded beside the values. The column is updated_by_id
    // here and updated_by in the accounting settings; overlay throws on a name the model lacks.
    assigned.emplace_back("updated_by_id", ctx.user.id);
    update_record<models::ParametresOrthoptiste>(s, table, id, assigned);
  } else if (name == "parametres_comptabilite") {
    assigned.emplace_back("updated_by", ctx.user.id);
    update_record<models::ParametresComptabilite>(s, table, id, assigned);
  } else if (name == "taches") {
    // Read before and after the update so that the history compares what was really stored. Only a
    // new title leaves a history row; other changes to the task do not.
    const auto before = models::Tache::find(s, id);
    update_record<models::Tache>(s, table, id, assigned);
    const auto after = models::Tache::find(s, id);
    if (before && after && before->titre != after->titre) {
      models::TacheHistorique h;
      h.tache_id = id;
      h.user_id = ctx.user.id;
      h.action = "update";
      h.details = "Titre: '" + before->titre + "' → '" + after->titre + "'";
      models::TacheHistorique::create(s, std::move(h));
    }
  } else {
    throw ValidationError(kNotAllowed);
  }
}

void drop_caches(const Context& ctx, std::string_view resource) {
  if (!ctx.cache) return;
  const std::string c = std::to_string(ctx.user.cabinet_id);
  try {
    // The patients' cache is dropped whatever the resource, the payment figures only when
    // accounting data changed.
    ctx.cache->invalidate_patients_cache(ctx.user.cabinet_id);
    if (resource == "recettes" || resource == "parametres_comptabilite") {
      // The exact key and the keys that extend it: "dashboard_stats:1*" would reach practice 12 too.
      for (const char* prefix : {"dashboard_stats:", "retards_paiement:", "retards_count:"}) {
        ctx.cache->delete_cache(prefix + c);
        ctx.cache->delete_cache(prefix + c + ":*");
      }
    }
  } catch (const std::exception& e) {
    // The change is already committed at this point, so a cache failure is logged and must not be
    // reported as a failed write.
    QN_LOG_WARNING("Zavuzi DA : rafraîchissement des caches indisponible ({})", e.what());
  }
}

}  // namespace

// Returns only the JSON; the typed values are dropped, and approval computes them again from the
// records of that moment.
Json prepare_proposal(const Context& ctx, const Json& args) { return prepare(ctx, args).proposal; }

std::int64_t apply_proposal(const Context& ctx, const Json& proposal) {
  static const Json kEmpty = Json::object();
  const Json& given = proposal.is_object() ? proposal : kEmpty;
  // Only what defines the request is taken over. The rest of the proposal is computed anew, so its
  // earlier results serve for comparison and are not written.
  Json args = Json::object();
  for (const char* k : {"resource", "operation", "id", "values"})
    if (given.contains(k)) args[k] = given[k];
  // The write lock first (SQLite: BEGIN IMMEDIATE when the caller has not opened it; PostgreSQL: the
  // target's row), so that nothing changes between the comparison below and the commit.
  if (!ctx.s.in_transaction()) ctx.s.begin(sql::TxMode::immediate);
  if (args.value("operation", Json()) == "update" && args.contains("resource") && args["resource"].is_string()) {
    // An invalid id or an unknown resource takes no row lock here and is left to prepare.
    const auto target = positive_id(args.value("id", Json()));
    for (const auto& r : registry())
      if (target && r.name == args["resource"].get_ref<const std::string&>() && r.name != "dossiers_orthoptie")
        ctx.s.lock_row(r.table(), *target);
  }
  const Prepared now = prepare(ctx, args);
  // On creation both versions are null and therefore equal, but the key must still be present.
  const auto same_version = given.contains("version") && given["version"] == now.proposal["version"];
  const auto& refs = now.proposal["references"];
  // Equal sizes together with a match for each current reference mean that the two sets are the
  // same, with nothing added or removed since the proposal.
  bool same_refs = given.contains("references") && given["references"].is_object() &&
                   given["references"].size() == refs.size();
  for (auto it = refs.begin(); same_refs && it != refs.end(); ++it)
    same_refs = given["references"].contains(it.key()) && given["references"][it.key()] == it.value();
  // Nothing has been written yet at this point, but the transaction and its lock stay open until
  // the caller rolls back.
  if (!same_version || !same_refs) throw ValidationError(kDataChanged);
  const ResourceSpec& sp = spec(now.proposal["resource"].get<std::string>());
  const bool creation = now.proposal["operation"] == "create";
  std::int64_t id = 0;
  if (creation) {
    id = write_creation(ctx, sp, now.values);
  } else {
    id = now.proposal["id"].get<std::int64_t>();
    write_update(ctx, sp, id, now.values);
  }
  std::vector<std::string> fields;
  // The audit entry names the fields changed, sorted, for example "nom" then "prenom", and leaves
  // out their values, which may be medical or personal.
  for (const auto& v : now.values) fields.push_back(v.field);
  std::sort(fields.begin(), fields.end());
  Json details = {{"fields", fields}};
  // Logged on the same session before the commit, so the entry belongs to the same transaction as
  // the change it describes.
  services::audit::log_action(ctx.s, ctx.user.id, creation ? "chatbot_create" : "chatbot_update",
                              {.resource_type = std::string(sp.name),
                               .resource_id = id,
                               .details = details.dump(),
                               .cabinet_id = ctx.user.cabinet_id});
  ctx.s.commit();
  // After the commit: dropped earlier, a cache could be filled again from the old data by another
  // request.
  drop_caches(ctx, sp.name);
  return id;
}

}  // namespace qn::ai
