/*
 * Writes a practice's expenses, their categories and the recurring expenses that generate them,
 * and stores an expense's supporting document. Each database write runs inside in_unit, which
 * rolls back and rethrows on an exception; the category writes go through naming, which also turns
 * a refused duplicate into a user error. generate_due walks the recurrences that have fallen due
 * and has create_from_recurrence move the schedule and insert the expense in one transaction. The
 * document is handled apart: handle_piece_jointe takes no database session and returns a storage
 * path or nothing.
 */
#include "app/services/billing/depenses_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/request.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/errors.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::services::depenses {

using models::Depense;
using models::DepenseRecurrente;

namespace {

// Moves the schedule only if it still stands at the date the caller read. Of two generators
// working on the same occurrence, the second matches no row and so knows it has lost.
constexpr const char* kClaim =
    "UPDATE depenses_recurrentes SET last_generation = :due, next_occurrence = :next, updated_at = :now"
    " WHERE id = :id AND next_occurrence = :due";
constexpr const char* kNextOccurrence = "SELECT next_occurrence FROM depenses_recurrentes WHERE id = :id";
constexpr const char* kUnlinkOccurrences =
    "UPDATE depenses SET depense_recurrente_id = NULL WHERE depense_recurrente_id = :id";
constexpr const char* kDeleteRecurrence = "DELETE FROM depenses_recurrentes WHERE id = :id";
constexpr const char* kDeleteDepense = "DELETE FROM depenses WHERE id = :id AND cabinet_id = :cabinet_id";
constexpr const char* kNameTaken = "Ce nom est déjà utilisé.";

// The three amounts come from one computation, so they agree with each other and with the rate
// stored beside them.
void set_amounts(Depense& d, const DepenseInput& in) {
  const auto m = models::montants_saisis(in.montant, in.mode, in.tva_taux);
  d.montant_ht = m.ht;
  d.tva_taux = in.tva_taux;
  d.montant_tva = m.tva;
  d.montant_ttc = m.ttc;
}

void set_amounts(DepenseRecurrente& r, const DepenseInput& in) {
  const auto m = models::montants_saisis(in.montant, in.mode, in.tva_taux);
  r.montant_ht = m.ht;
  r.tva_taux = in.tva_taux;
  r.montant_tva = m.tva;
  r.montant_ttc = m.ttc;
}

// Shared by creation and update. It sets neither the last generation nor the description, payment
// mode, invoice reference or document, so an update keeps those as loaded.
void set_recurrence(DepenseRecurrente& r, const RecurrenceInput& in) {
  r.categorie_id = in.montants.categorie_id;
  r.sous_categorie_id = in.montants.sous_categorie_id;
  r.fournisseur = in.montants.fournisseur;
  set_amounts(r, in.montants);
  r.periodicite = in.periodicite;
  // Kept as a whole day, because the claim later compares this column with a day.
  r.next_occurrence = utils::day_of(in.next_occurrence);
  r.is_active = in.is_active;
}

// Any statement that fails leaves nothing half-written behind it.
template <class F>
auto in_unit(sql::Session& s, F&& work) {
  // The work commits by itself as its last step; this wrapper only handles failure. It catches
  // every exception, including the "not found" answers thrown inside the work, and the bare throw
  // passes it on with its type intact.
  try {
    return work();
  } catch (...) {
    s.rollback();
    throw;
  }
}

}  // namespace

Depense create_depense(sql::Session& s, const DepenseInput& in, const Actor& actor) {
  return in_unit(s, [&] {
    Depense d;
    // Practice and author come from the actor, never from the input.
    d.cabinet_id = actor.cabinet_id;
    d.categorie_id = in.categorie_id;
    d.sous_categorie_id = in.sous_categorie_id;
    d.fournisseur = in.fournisseur;
    set_amounts(d, in);
    d.date_depense = utils::day_of(in.date_depense);
    d.created_by = actor.user_id;
    d.created_at = d.updated_at = sql::utc_now();
    // Must follow the assignment of the fields and precede insert_params, which takes the values
    // as they stand at that moment.
    d.refresh_search_text();
    d.id = s.insert("depenses", Depense::fields().insert_params(d));
    s.commit();
    return d;
  });
}

// The expense is received by value, so a failed update leaves the caller's object untouched, and
// fields the form does not carry keep their loaded values.
Depense update_depense(sql::Session& s, Depense d, const DepenseInput& in, const Actor& actor) {
  return in_unit(s, [&] {
    d.categorie_id = in.categorie_id;
    d.sous_categorie_id = in.sous_categorie_id;
    d.fournisseur = in.fournisseur;
    set_amounts(d, in);
    d.date_depense = utils::day_of(in.date_depense);
    d.updated_by = actor.user_id;
    d.updated_at = sql::utc_now();
    d.refresh_search_text();
    s.update("depenses", d.id, Depense::fields().update_params(d));
    s.commit();
    return d;
  });
}

void delete_depense(sql::Session& s, const Depense& d) {
  in_unit(s, [&] {
    // The practice is part of the condition, so an id alone is not enough to delete a row.
    // Matching no row is not treated as an error.
    s.execute(kDeleteDepense, {{"id", d.id}, {"cabinet_id", d.cabinet_id}});
    s.commit();
    return 0;
  });
}

namespace {

// A unique constraint refusing the name (another request's row, written meanwhile) is the user's error.
template <class F>
auto naming(sql::Session& s, F&& work) {
  try {
    // The rollback happens in in_unit, before the error is translated, so the session is usable
    // again when the user error leaves.
    return in_unit(s, work);
  } catch (const sql::DatabaseError& e) {
    // Other database errors keep their own type; only a duplicate is something the user can
    // correct.
    if (e.kind != sql::ErrorKind::unique_violation) throw;
    QN_LOG_WARNING("Nom de catégorie de dépenses refusé: {}", e.what());
    throw http::UserError(kNameTaken);
  }
}

}  // namespace

models::DepenseCategorie save_categorie(sql::Session& s, const CategorieInput& in, const Actor& actor) {
  return naming(s, [&] {
    models::DepenseCategorie c;
    if (in.id) {
      // The search is limited to the actor's practice, so the id of another practice's category is
      // answered as not found.
      auto found = models::DepenseCategorie::find(s, *in.id, actor.cabinet_id);
      if (!found) throw http::NotFound("Catégorie introuvable.");
      c = std::move(*found);
    } else {
      c.cabinet_id = actor.cabinet_id;
      c.created_by = actor.user_id;
      c.created_at = sql::utc_now();
    }
    // Catches the usual duplicate before writing; the unique constraint handled in naming covers a
    // row inserted between this check and the write. Excluding the category's own id lets it be
    // saved again under its present name.
    for (const auto& other : models::DepenseCategorie::for_cabinet(s, actor.cabinet_id, false))
      if (other.nom == in.nom && other.id != c.id) throw http::UserError(kNameTaken);
    c.nom = in.nom;
    c.type = in.type;
    c.is_active = in.is_active;
    c.updated_at = sql::utc_now();
    if (in.id)
      s.update("categories_depenses", c.id, models::DepenseCategorie::fields().update_params(c));
    else
      c.id = s.insert("categories_depenses", models::DepenseCategorie::fields().insert_params(c));
    s.commit();
    return c;
  });
}

models::DepenseSousCategorie save_sous_categorie(sql::Session& s, const SousCategorieInput& in, const Actor& actor) {
  return naming(s, [&] {
    // Checked for edits as well as creations: the sub-category is given no practice of its own
    // here, so its parent decides where it belongs.
    if (!models::DepenseCategorie::find(s, in.categorie_id, actor.cabinet_id))
      throw http::NotFound("Catégorie introuvable.");
    models::DepenseSousCategorie c;
    if (in.id) {
      auto found = models::DepenseSousCategorie::find_in_cabinet(s, *in.id, actor.cabinet_id);
      if (!found) throw http::NotFound("Sous-catégorie introuvable.");
      c = std::move(*found);
    } else {
      c.created_at = sql::utc_now();
    }
    // Names are unique within a category, not within the practice: "Divers" may exist under
    // categories 3 and 4. The category compared is the one asked for, so moving a sub-category is
    // checked against its new neighbours.
    for (const auto& other : models::DepenseSousCategorie::for_cabinet(s, actor.cabinet_id))
      if (other.categorie_id == in.categorie_id && other.nom == in.nom && other.id != c.id)
        throw http::UserError(kNameTaken);
    c.categorie_id = in.categorie_id;
    c.nom = in.nom;
    c.is_active = in.is_active;
    c.updated_at = sql::utc_now();
    if (in.id)
      s.update("sous_categories_depenses", c.id, models::DepenseSousCategorie::fields().update_params(c));
    else
      c.id = s.insert("sous_categories_depenses", models::DepenseSousCategorie::fields().insert_params(c));
    s.commit();
    return c;
  });
}

DepenseRecurrente create_recurrence(sql::Session& s, const RecurrenceInput& in, const Actor& actor) {
  return in_unit(s, [&] {
    DepenseRecurrente r;
    r.cabinet_id = actor.cabinet_id;
    // Fills the schedule and amounts first; the practice and the author are set here because
    // set_recurrence does not know the actor.
    set_recurrence(r, in);
    r.created_by = actor.user_id;
    r.created_at = r.updated_at = sql::utc_now();
    r.id = s.insert("depenses_recurrentes", DepenseRecurrente::fields().insert_params(r));
    s.commit();
    return r;
  });
}

DepenseRecurrente update_recurrence(sql::Session& s, DepenseRecurrente r, const RecurrenceInput& in,
                                    const Actor& actor) {
  return in_unit(s, [&] {
    // Also replaces the next occurrence, so an edit can move the schedule backward or forward;
    // expenses already generated are not touched.
    set_recurrence(r, in);
    r.updated_by = actor.user_id;
    r.updated_at = sql::utc_now();
    s.update("depenses_recurrentes", r.id, DepenseRecurrente::fields().update_params(r));
    s.commit();
    return r;
  });
}

void delete_recurrence(sql::Session& s, const DepenseRecurrente& r) {
  in_unit(s, [&] {
    // The generated expenses stay, without the link their foreign key would refuse the deletion for.
    s.execute(kUnlinkOccurrences, {{"id", r.id}});
    // Both statements share one commit: if the deletion is refused, the links are restored with
    // it.
    s.execute(kDeleteRecurrence, {{"id", r.id}});
    s.commit();
    return 0;
  });
}

std::optional<Depense> create_from_recurrence(sql::Session& s, const DepenseRecurrente& r, std::int64_t user_id) {
  // Both dates are worked out before the transaction: the claim needs the occurrence being
  // generated and the one that replaces it.
  const sql::Timestamp due = utils::day_of(r.next_occurrence);
  const sql::Timestamp next = r.get_next_occurrence(due);
  return in_unit(s, [&]() -> std::optional<Depense> {
    const auto claimed = s.execute(kClaim, {{"due", utils::iso_date(due)},
                                            {"next", utils::iso_date(next)},
                                            {"now", sql::utc_now()},
                                            {"id", r.id}});
    // No row changed means that another generator took this occurrence, or that the recurrence was
    // edited or deleted meanwhile. No expense is made, and the rollback closes the transaction
    // opened by the claim.
    if (claimed != 1) {
      s.rollback();
      return std::nullopt;
    }
    Depense d;
    d.cabinet_id = r.cabinet_id;
    d.categorie_id = r.categorie_id;
    d.sous_categorie_id = r.sous_categorie_id;
    d.depense_recurrente_id = r.id;
    d.fournisseur = r.fournisseur;
    d.description = r.description;
    d.montant_ht = r.montant_ht;
    d.tva_taux = r.tva_taux;
    d.mode_paiement = r.mode_paiement;
    d.reference_facture = r.reference_facture;
    d.piece_jointe = r.piece_jointe;
    // Dated on the day it fell due, not the day it is generated, so a late run still places it in
    // the right period.
    d.date_depense = due;
    d.created_by = user_id;
    d.updated_by = user_id;
    d.created_at = d.updated_at = sql::utc_now();
    // The recurrence's montant_tva and montant_ttc are not copied; this runs once montant_ht and
    // tva_taux are in place.
    d.apply_montants();
    d.refresh_search_text();
    d.id = s.insert("depenses", Depense::fields().insert_params(d));
    // The claim and the expense are committed together. Should the insertion fail, the claim is
    // undone too and the occurrence remains due.
    s.commit();
    return d;
  });
}

std::vector<Depense> generate_due(sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> user_id,
                                  sql::Timestamp ref_date, bool catch_up) {
  std::vector<Depense> out;
  const sql::Timestamp day = utils::day_of(ref_date);
  // Without catch-up a recurrence gives at most one expense per call, however late it is; with it,
  // up to kMaxCatchUp, which also bounds the loop.
  const int passes = catch_up ? kMaxCatchUp : 1;
  for (auto r : DepenseRecurrente::due(s, cabinet_id, day)) {
    for (int pass = 0; pass < passes; ++pass) {
      // Read again: the previous pass, or another generator, may have moved it.
      const auto current = s.scalar(kNextOccurrence, {{"id", r.id}});
      // The recurrence was deleted since the list was read, or has no next date.
      if (!current || current->is_null()) break;
      r.next_occurrence = utils::day_of(current->as<sql::Timestamp>());
      // An occurrence that falls on the reference day itself is generated; only later ones wait.
      if (r.next_occurrence > day) break;
      // Without a given user the expense is attributed to the author of the recurrence. Each
      // occurrence commits on its own, so those already made remain if a later one throws.
      auto d = create_from_recurrence(s, r, user_id.value_or(r.created_by));
      // Someone else took the occurrence: leave this recurrence to them and go on with the next.
      if (!d) break;
      out.push_back(std::move(*d));
    }
  }
  return out;
}

std::optional<std::string> handle_piece_jointe(StorageService& storage, EncryptionService* cipher,
                                               const http::UploadedFile* upload, std::int64_t user_id,
                                               std::int64_t cabinet_id, sql::Timestamp now) {
  if (!upload || upload->filename.empty()) return std::nullopt;
  // The last dot counts, so "facture.pdf.exe" has the extension "exe" and is refused.
  const auto dot = upload->filename.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = upload->filename.substr(dot + 1);
  // Lowers A to Z only, without regard to the locale, so "PDF" passes as "pdf".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (ext != "jpg" && ext != "jpeg" && ext != "png" && ext != "pdf") return std::nullopt;
  const std::string safe = StoragePathService::safe_filename(upload->filename);
  // Checked because cleaning a name can leave nothing of it.
  if (safe.empty()) return std::nullopt;

  // The time and a random part keep two same-day documents of one name apart.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  // The day is split off the seconds to get the date and the time of day: 9:05:07 gives "090507"
  // after the underscore.
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u_%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  // The practice's id is the first folder. Four random bytes give eight hexadecimal digits, which
  // separate uploads of the same second.
  const std::string path = std::to_string(cabinet_id) + "/" + kUploadFolder + "/" + stamp + "_" +
                           crypto::hex_lower(crypto::random_bytes(4)) + "_" + safe;

  StorageService::Bytes bytes(upload->data.begin(), upload->data.end());
  try {
    // Without a cipher or a session key the bytes are stored as received; an exception, by
    // contrast, ends the upload.
    const auto key = cipher ? cipher->get_session_key(user_id, cabinet_id) : std::nullopt;
    if (key) {
      bytes = file_cipher::join(EncryptionService::encrypt_file_content(bytes, *key));
    }
  } catch (const std::exception& e) {
    // Nothing is written in the clear when enciphering was possible but failed.
    QN_LOG_ERROR("Erreur chiffrement PJ dépense {}: {}", path, e.what());
    return std::nullopt;
  }
  // On failure no path is returned, so the caller has none to record for a document that was not
  // stored.
  if (!storage.save_file(bytes, path)) {
    QN_LOG_ERROR("Échec sauvegarde PJ dépense via StorageService: {}", path);
    return std::nullopt;
  }
  QN_LOG_INFO("PJ dépense sauvegardée via StorageService: {}", path);
  return path;
}

}  // namespace qn::services::depenses
