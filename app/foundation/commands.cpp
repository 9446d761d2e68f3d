/*
 * Runs the operators' maintenance jobs, each on one database session, writing French progress text
 * and answering a process exit status. The path migration treats assessments one by one, keeps
 * failures for its summary and commits all path updates together at the end. Expense generation
 * walks practices, then their due templates, and hands each to the expense service. The two
 * reminder runs share one helper that checks the practice before the mail service is called.
 */
#include "app/foundation/commands.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/depense.hpp"
#include "app/services/billing/depenses_service.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::commands {

namespace fs = std::filesystem;

namespace {

// Null and empty paths are both left out, since neither names a file to copy.
const std::string& bilans_with_report() {
  static const std::string sql = "SELECT " + models::Bilan::fields().select_list() +
                                 " FROM bilans WHERE rapport_ia_docx_path IS NOT NULL AND rapport_ia_docx_path <> ''"
                                 " ORDER BY id";
  return sql;
}
constexpr const char* kSetReportPath = "UPDATE bilans SET rapport_ia_docx_path = :path WHERE id = :id";

// A stored relative path that stays under the root: no absolute path, no "..".
bool stays_under_root(const std::string& relative) {
  // Parts are compared whole: "a/../b" is refused, while "a..b.docx" passes. has_root_name also
  // catches a Windows path such as "C:x", which names a drive without being absolute.
  const fs::path p(relative);
  if (relative.empty() || p.is_absolute() || p.has_root_name()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// Copies the file keeping its times and permissions; an existing destination is never replaced.
void copy_keeping_metadata(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  // Throws when the destination exists. copy_file does not create folders, hence the step before
  // it.
  fs::copy_file(from, to, fs::copy_options::none);
  fs::last_write_time(to, fs::last_write_time(from));
  fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
}

// Amounts are written with their two decimals and a point.
std::string amount_text(std::int64_t cents) { return utils::cents_text(cents); }

}  // namespace

int migrate_bilan_paths(sql::Database& db, const fs::path& root_folder, bool dry_run, std::ostream& out) {
  out << "=== Migration des chemins de bilans OnlyOffice ===\n\n";
  if (dry_run) out << "  MODE DRY-RUN: Aucune modification ne sera effectuée\n\n";
  // An empty folder setting means "uploads" under the working directory.
  const fs::path root = root_folder.empty() ? fs::path("uploads") : root_folder;

  auto s = db.session();
  std::vector<models::Bilan> bilans;
  for (const auto& row : s.query(bilans_with_report())) bilans.push_back(models::Bilan::from_row(row));
  if (bilans.empty()) {
    out << "Aucun bilan avec rapport DOCX trouvé\n";
    return 0;
  }
  out << " " << bilans.size() << " bilans avec rapport DOCX trouvés\n\n";

  // Each assessment ends in exactly one of migrated, skipped or errors, so the three figures of
  // the summary add up to the total.
  int migrated = 0, skipped = 0;
  std::vector<std::string> errors;
  for (const auto& bilan : bilans) {
    const std::string label = "Bilan " + std::to_string(bilan.id);
    try {
      const std::string old_path = bilan.rapport_ia_docx_path.value_or("");
      // Checked before the path is joined to the root, because joining an absolute path would
      // discard the root. The throw lands in the catch below, so only this assessment fails.
      if (!stays_under_root(old_path)) throw std::runtime_error("chemin hors du dossier des fichiers: " + old_path);
      if (!fs::exists(root / old_path)) {
        out << "  " << label << ": fichier introuvable " << old_path << "\n";
        ++skipped;
        continue;
      }
      const std::string new_path = services::editor::generate_bilan_docx_path(s, bilan);
      // A report already at its computed path is neither copied nor updated, so the command can be
      // run again.
      if (new_path == old_path) {
        out << label << ": déjà migré\n";
        ++skipped;
        continue;
      }
      if (fs::exists(root / new_path)) {
        out << "  " << label << ": fichier de destination existe déjà " << new_path << "\n";
        ++skipped;
        continue;
      }
      out << label << ":\n";
      out << "   Ancien: " << old_path << "\n";
      out << "   Nouveau: " << new_path << "\n";
      if (!dry_run) {
        // The copy comes first: if it throws, the row is not updated and keeps pointing at the old
        // file, which is left in place.
        copy_keeping_metadata(root / old_path, root / new_path);
        s.execute(kSetReportPath, {{"path", new_path}, {"id", bilan.id}});
        out << "    Copié avec succès\n";
      } else {
        out << "   [DRY-RUN] Serait copié\n";
      }
      // Also counted in a dry run, where it stands for files that would be copied; the closing
      // hint relies on it.
      ++migrated;
    } catch (const std::exception& e) {
      errors.push_back(label + ": " + e.what());
      out << " " << errors.back() << "\n";
    }
  }

  // The updates wait in the session until this commit. Its failure is the one case answered with
  // 1; errors on single assessments are listed but still end in 0.
  if (!dry_run && migrated > 0) {
    try {
      s.commit();
      out << "\n Base de données mise à jour\n";
    } catch (const std::exception& e) {
      s.rollback();
      out << "\n Erreur lors du commit en base: " << e.what() << "\n";
      return 1;
    }
  }

  out << "\n=== Résumé de la migration ===\n";
  out << "Total bilans: " << bilans.size() << "\n";
  out << "Migrés: " << migrated << "\n";
  out << "  Ignorés: " << skipped << "\n";
  out << "Erreurs: " << errors.size() << "\n";
  if (!errors.empty()) {
    out << "\n Liste des erreurs:\n";
    for (const auto& e : errors) out << "  - " << e << "\n";
  }
  if (dry_run && migrated > 0) {
    out << "\n Pour effectuer la migration réelle, exécutez:\n";
    out << "   quillarion migrate-bilan-paths\n";
  }
  return 0;
}

int generate_recurrent_depenses(sql::Database& db, sql::Timestamp today, std::ostream& out) {
  out << "=== Génération des dépenses récurrentes - " << utils::iso_date(today) << " ===\n\n";
  auto s = db.session();
  int generated = 0;
  for (const auto& cabinet : models::Cabinet::get_active_cabinets(s)) {
    const auto due = models::DepenseRecurrente::due(s, cabinet.id, today);
    if (due.empty()) continue;
    out << "Cabinet " << cabinet.nom << ": " << due.size() << " récurrences échues\n";
    for (const auto& recurrence : due) {
      // The try is inside the loop so that one failing template does not stop the others. A
      // failure is logged and printed, left out of the total, and does not change the exit status.
      try {
        // The template's creator, a user of that practice (user 1 may be another practice's, or nobody).
        auto depense = services::depenses::create_from_recurrence(s, recurrence, recurrence.created_by);
        // No expense was created for this template, so it is neither counted nor printed.
        if (!depense) continue;
        ++generated;
        out << "    " << recurrence.fournisseur << ": " << amount_text(depense->montant_ttc) << "€\n";
      } catch (const std::exception& e) {
        QN_LOG_ERROR("Génération de la dépense récurrente {}: {}", recurrence.id, e.what());
        out << "    " << recurrence.fournisseur << ": " << e.what() << "\n";
      }
    }
  }
  out << "\n=== Résumé ===\n";
  out << " " << generated << " dépenses générées\n";
  return 0;
}

namespace {

// One line a scheduler's log keeps whole: the run's name and its counts under their own names.
void print_counts(std::ostream& out, const char* run, const nlohmann::ordered_json& counts) {
  // ordered_json keeps the order in which the counts were added: {"a": 3, "b": 0} for the run "R"
  // prints "R: a=3 b=0".
  out << run << ":";
  for (const auto& [name, value] : counts.items()) out << " " << name << "=" << value.dump();
  out << "\n";
}

// An unknown practice is refused with 2 before the batch starts; without an id there is nothing to
// check and the batch gets the session directly. Exceptions are not caught here and reach the
// caller.
template <class Batch>
int reminder_command(sql::Database& db, std::optional<std::int64_t> cabinet_id, const char* run, std::ostream& out,
                     std::ostream& err, Batch&& batch) {
  auto s = db.session();
  if (cabinet_id && !models::Cabinet::find(s, *cabinet_id)) {
    err << "quillarion: cabinet " << *cabinet_id << " introuvable\n";
    return 2;
  }
  print_counts(out, run, batch(s));
  return 0;
}

}  // namespace

int send_rappels_rdv(const services::EmailService& email, sql::Database& db, std::optional<std::int64_t> cabinet_id,
                     std::ostream& out, std::ostream& err) {
  // Capturing by reference works because the batch is called before reminder_command returns.
  return reminder_command(db, cabinet_id, "Rappels de RDV", out, err, [&](sql::Session& s) {
    return email.send_rappels_rdv_automatiques(s, cabinet_id);
  });
}

int send_rappels_paiement(const services::EmailService& email, sql::Database& db,
                          std::optional<std::int64_t> cabinet_id, std::ostream& out, std::ostream& err) {
  return reminder_command(db, cabinet_id, "Rappels de paiement", out, err, [&](sql::Session& s) {
    return email.send_rappels_paiement_automatiques(s, cabinet_id);
  });
}

int retry_failed_emails(const services::EmailService& email, sql::Database& db, int max_tentatives, std::ostream& out) {
  auto s = db.session();
  print_counts(out, "Nouvel essai des emails en échec", email.retry_failed_emails(s, max_tentatives));
  return 0;
}

}  // namespace qn::commands
