// The accounting exports: billing sessions and expenses of a period as a spreadsheet or CSV file, written
// into the practice's own area of the export folder under a name no other export takes, and sent under
// its dated name.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/comptabilite/group.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/models/user_session.hpp"
#include "app/services/audit_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/export/csv.hpp"
#include "framework/export/xlsx.hpp"
#include "framework/forms/web.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::comptabilite {

namespace {

using http::Response;
using forms::FieldKind;
using forms::Form;
using forms::Rule;
using forms::RuleResult;

constexpr const char* kExportsEndpoint = "comptabilite.exports";
constexpr const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// A failure of the writing whose French reason the user may read; the library's text goes to the log.
struct ExportFailure : std::runtime_error {
  ExportFailure(std::string reason, const std::string& log) : std::runtime_error(log), reason(std::move(reason)) {}
  std::string reason;
};

// The table of an export: a text per cell for the CSV, a number or text per cell for the spreadsheet.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<xlsx::Cell>> rows;
  std::vector<std::vector<std::string>> texts;
};

Rule readable_day() {
  return [](const forms::Field& f, const Form&) -> RuleResult {
    if (!utils::parse_day(f.value)) return {"Date invalide.", true};
    return {};
  };
}

Rule not_before_start() {
  return [](const forms::Field& f, const Form& form) -> RuleResult {
    const auto debut = utils::parse_day(form.value("date_debut"));
    const auto fin = utils::parse_day(f.value);
    if (debut && fin && *fin < *debut) return {"La date de fin doit être postérieure à la date de début.", true};
    return {};
  };
}

// (id, label) of the practice's active practitioners, then its active administrators marked as such.
std::vector<std::pair<std::string, std::string>> practitioner_choices(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<std::pair<std::string, std::string>> out{{"", "Tous les orthoptistes"}};
  const auto users = models::User::query(
      s, "u.cabinet_id = :cabinet_id AND u.is_active = :yes AND r.name IN (:o, :a) ORDER BY u.last_name, u.first_name, u.id",
      {{"cabinet_id", cabinet_id}, {"yes", true}, {"o", models::roles::kOrthoptiste}, {"a", models::roles::kAdmin}});
  for (const auto& u : users)
    if (u.role_name == models::roles::kOrthoptiste) out.emplace_back(std::to_string(u.id), u.get_full_name());
  for (const auto& u : users)
    if (u.role_name == models::roles::kAdmin) out.emplace_back(std::to_string(u.id), u.get_full_name() + " (Admin)");
  return out;
}

Form export_form(sql::Session& s, std::int64_t cabinet_id) {
  Form f;
  f.add("date_debut", "Date de début", FieldKind::date, {forms::required("Ce champ est obligatoire."), readable_day()});
  f.add("date_fin", "Date de fin", FieldKind::date,
        {forms::required("Ce champ est obligatoire."), readable_day(), not_before_start()});
  f.add("format_export", "Format d'export", FieldKind::select, {forms::required("Ce champ est obligatoire.")});
  f.choices("format_export", {{"excel", "Excel (.xlsx)"}, {"csv", "CSV (.csv)"}});
  f.fill("format_export", "excel");
  f.add("inclure_details", "Inclure les détails complets", FieldKind::checkbox);
  f.fill("inclure_details", "y");
  f.add("orthoptiste_id", "Filtrer par orthoptiste", FieldKind::select);
  f.choices("orthoptiste_id", practitioner_choices(s, cabinet_id));
  f.add("statut", "Filtrer par statut", FieldKind::select);
  std::vector<std::pair<std::string, std::string>> statuts{{"", "Tous les statuts"}};
  for (const char* st : models::Seance::kStatuts) statuts.emplace_back(st, st);
  f.choices("statut", std::move(statuts));
  f.add("submit", "Générer l'export", FieldKind::submit);
  return f;
}

Response exports(ComptaPage& page) {
  Form form = export_form(page.db(), page.user().cabinet_id);
  const std::string today = utils::iso_date(utils::local_today());
  form.fill("date_debut", today.substr(0, 8) + "01");
  form.fill("date_fin", today);
  return page.render("comptabilite/exports.html", {{"title", "Exports comptables"}, {"form", form.to_json()}});
}

std::string text_of(const sql::Value& v) { return v.is_null() ? std::string() : v.as_string(); }

std::string day_fr(const std::optional<sql::Timestamp>& t) {
  return t ? utils::french_date_of_iso(utils::iso_date(*t)) : std::string();
}

// The rate in its shortest form with at least one decimal: 2000 → "20.0", 550 → "5.5", 1234 → "12.34".
std::string rate_text(std::int64_t hundredths) {
  const bool negative = hundredths < 0;
  const std::int64_t v = negative ? -hundredths : hundredths;
  std::string out = (negative ? "-" : "") + std::to_string(v / 100) + ".";
  const std::int64_t frac = v % 100;
  if (frac % 10 == 0) return out + std::to_string(frac / 10);
  return out + (frac < 10 ? "0" : "") + std::to_string(frac);
}

double euros_of(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

struct SeanceFilters {
  sql::Timestamp debut{}, fin{};
  std::optional<std::int64_t> orthoptiste_id;
  std::string statut;
  bool full = true;
};

Table seance_table(sql::Session& s, std::int64_t cabinet_id, const SeanceFilters& f) {
  static const std::string columns =
      models::Seance::fields().select_list("s") +
      ", p.prenom AS p_prenom, p.nom AS p_nom, a.nom AS a_nom, u.first_name AS u_first, u.last_name AS u_last";
  std::string sql = "SELECT " + columns +
                    " FROM seances s LEFT JOIN patients p ON p.id = s.patient_id"
                    " LEFT JOIN acte_types a ON a.id = s.acte_type_id LEFT JOIN users u ON u.id = s.orthoptiste_id"
                    " WHERE s.cabinet_id = :cabinet_id AND s.date_seance >= :debut AND s.date_seance <= :fin";
  sql::Params params{{"cabinet_id", cabinet_id}, {"debut", utils::iso_date(f.debut)}, {"fin", utils::iso_date(f.fin)}};
  if (f.orthoptiste_id) {
    sql += " AND s.orthoptiste_id = :who";
    params.emplace_back("who", *f.orthoptiste_id);
  }
  if (!f.statut.empty()) {
    sql += " AND s.statut = :statut";
    params.emplace_back("statut", f.statut);
  }
  sql += " ORDER BY s.date_seance DESC, s.id DESC";
  Table t;
  t.header = {"Date séance", "Patient", "Acte", "Montant total", "Part AMELI", "Part mutuelle", "Statut"};
  if (f.full)
    t.header.insert(t.header.end(),
                    {"Date FSE", "Date paiement", "Type règlement", "Orthoptiste", "Ordonnance", "Commentaire"});
  for (const auto& r : s.query(sql, params)) {
    const auto seance = models::Seance::fields().from_row(r);
    const std::string date = day_fr(seance.date_seance);
    const std::string patient = text_of(r["p_prenom"]) + " " + text_of(r["p_nom"]);
    const std::string acte = text_of(r["a_nom"]);
    std::vector<xlsx::Cell> cells{date,
                                  patient,
                                  acte,
                                  euros_of(seance.montant_total),
                                  euros_of(seance.part_ameli),
                                  euros_of(seance.part_mutuelle),
                                  seance.statut};
    std::vector<std::string> texts{date,
                                   patient,
                                   acte,
                                   utils::cents_text(seance.montant_total),
                                   utils::cents_text(seance.part_ameli),
                                   utils::cents_text(seance.part_mutuelle),
                                   seance.statut};
    if (f.full) {
      const std::vector<std::string> more{day_fr(seance.date_envoi_fse),
                                          day_fr(seance.date_paiement),
                                          seance.type_reglement.value_or(""),
                                          text_of(r["u_first"]) + " " + text_of(r["u_last"]),
                                          seance.ordonnance.value_or(false) ? "Oui" : "Non",
                                          seance.commentaire_seance.value_or("")};
      cells.insert(cells.end(), more.begin(), more.end());
      texts.insert(texts.end(), more.begin(), more.end());
    }
    t.rows.push_back(std::move(cells));
    t.texts.push_back(std::move(texts));
  }
  return t;
}

Table depense_table(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp debut, sql::Timestamp fin) {
  static const std::string sql = "SELECT " + models::Depense::fields().select_list("d") +
                                 ", c.nom AS c_nom FROM depenses d LEFT JOIN categories_depenses c ON c.id = d.categorie_id"
                                 " WHERE d.cabinet_id = :cabinet_id AND d.date_depense >= :debut AND d.date_depense <= :fin"
                                 " ORDER BY d.date_depense DESC, d.id DESC";
  Table t;
  t.header = {"Date", "Fournisseur", "Catégorie", "Montant HT", "TVA (%)", "Montant TTC"};
  for (const auto& r :
       s.query(sql, {{"cabinet_id", cabinet_id}, {"debut", utils::iso_date(debut)}, {"fin", utils::iso_date(fin)}})) {
    const auto d = models::Depense::fields().from_row(r);
    const std::string date = day_fr(d.date_depense);
    const std::string categorie = text_of(r["c_nom"]);
    t.rows.push_back({date, d.fournisseur, categorie, euros_of(d.montant_ht), static_cast<double>(d.tva_taux) / 100.0,
                      euros_of(d.montant_ttc)});
    t.texts.push_back({date, d.fournisseur, categorie, utils::cents_text(d.montant_ht), rate_text(d.tva_taux),
                       utils::cents_text(d.montant_ttc)});
  }
  return t;
}

// "<folder>/cabinet_<id>/": made when missing.
std::filesystem::path practice_area(const std::filesystem::path& folder, std::int64_t cabinet_id) {
  auto area = folder / ("cabinet_" + std::to_string(cabinet_id));
  std::error_code ec;
  std::filesystem::create_directories(area, ec);
  if (ec) throw ExportFailure("le dossier d'export n'est pas accessible.", "create_directories: " + ec.message());
  return area;
}

void write_csv(const std::filesystem::path& path, const Table& table) {
  csv::Writer out(true);
  out.row(table.header);
  for (const auto& row : table.texts) out.row(row);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out.text();
  file.close();
  if (!file) throw ExportFailure("le fichier n'a pas pu être écrit.", "écriture CSV: " + path.string());
}

void write_xlsx(const std::filesystem::path& path, xlsx::Sheet sheet) {
  try {
    xlsx::write(path, {sheet});
  } catch (const xlsx::Error& e) {
    throw ExportFailure("le fichier tableur n'a pas pu être écrit.", e.what());
  }
}

// Writes the file under a stored name of its own (two exports of one second keep apart), audits it and
// sends it under "<prefix>_<stamp>.<ext>".
template <class Write>
Response send_export(ComptaPage& page, const std::string& prefix, bool excel, const Write& write, const char* action,
                     const std::string& details) {
  const auto& user = page.user();
  try {
    const std::string ext = excel ? ".xlsx" : ".csv";
    const std::string stem = prefix + "_" + utils::file_stamp(utils::local_reading(std::chrono::system_clock::now()));
    const auto stored = practice_area(page.deps.export_folder, user.cabinet_id) / (stem + "_" + models::new_uuid4() + ext);
    write(stored);
    if (!std::filesystem::is_regular_file(stored))
      return page.back("Erreur lors de la génération du fichier d'export.", "error", kExportsEndpoint);
    const auto actor = page.actor();
    services::audit::log_action(page.db(), actor.user_id, action, {.details = details, .cabinet_id = actor.cabinet_id},
                                actor.ctx);
    Response r = Response::send_file(stored, excel ? kXlsxType : "text/csv; charset=utf-8");
    const std::string name = stem + ext;
    r.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name);
    return r;
  } catch (const ExportFailure& e) {
    QN_LOG_ERROR("Erreur export comptable (cabinet {}): {}", user.cabinet_id, e.what());
    return page.back(std::string("Erreur lors de la génération de l'export: ") + e.reason, "error", kExportsEndpoint);
  } catch (const std::exception& e) {
    web::rollback_quietly(page.req);
    QN_LOG_ERROR("Erreur export comptable (cabinet {}): {}", user.cabinet_id, e.what());
    return page.back("Erreur lors de la génération de l'export: erreur inattendue.", "error", kExportsEndpoint);
  }
}

Response generate_export(ComptaPage& page) {
  const auto& user = page.user();
  Form form = export_form(page.db(), user.cabinet_id);
  if (!forms::validate_on_submit(form, page.req))
    return page.back("Erreur dans les paramètres d'export.", "error", kExportsEndpoint);
  SeanceFilters filters;
  filters.debut = *utils::parse_day(form.value("date_debut"));
  filters.fin = *utils::parse_day(form.value("date_fin"));
  if (user.is_orthoptiste())
    filters.orthoptiste_id = user.id;
  else if (const auto id = form.integer("orthoptiste_id"))
    filters.orthoptiste_id = *id;
  filters.statut = form.value("statut");
  filters.full = form.checked("inclure_details");
  Table table = seance_table(page.db(), user.cabinet_id, filters);
  if (table.rows.empty())
    return page.back("Aucune séance trouvée pour la période sélectionnée.", "warning", kExportsEndpoint);
  const std::string format = form.value("format_export");
  const bool excel = format == "excel";
  const auto write = [&](const std::filesystem::path& path) {
    if (!excel) return write_csv(path, table);
    write_xlsx(path, {.name = "Export Comptabilité", .header = table.header, .rows = std::move(table.rows)});
  };
  return send_export(page, "export_comptabilite", excel, write, "export_comptabilite",
                     "Export " + format + " - " + std::to_string(table.texts.size()) + " séances");
}

Response generate_depenses_export(ComptaPage& page) {
  const auto& user = page.user();
  const auto& form = page.req.form();
  const std::string today = utils::iso_date(utils::local_today());
  const std::string start = form.get("date_debut");
  const std::string end = form.get("date_fin");
  const auto debut = utils::parse_day(start.empty() ? today.substr(0, 8) + "01" : start);
  const auto fin = utils::parse_day(end.empty() ? today : end);
  if (!debut || !fin)
    return page.back("Erreur lors de la génération de l'export: date invalide.", "error", kExportsEndpoint);
  std::string format = form.get("format_export");
  if (format.empty()) format = "excel";
  const bool excel = format == "excel";
  Table table = depense_table(page.db(), user.cabinet_id, *debut, *fin);
  if (table.rows.empty()) return page.back("Aucune dépense trouvée pour cette période.", "warning", kExportsEndpoint);
  const std::size_t count = table.rows.size();
  const auto write = [&](const std::filesystem::path& path) {
    if (!excel) return write_csv(path, table);
    double ht = 0, ttc = 0;
    for (const auto& row : table.rows) {
      ht += std::get<double>(row[3]);
      ttc += std::get<double>(row[5]);
    }
    // Sums in cents, so that the total reads as the amounts add up on paper.
    ht = static_cast<double>(std::llround(ht * 100)) / 100.0;
    ttc = static_cast<double>(std::llround(ttc * 100)) / 100.0;
    table.rows.push_back({std::string("TOTAL"), std::string(), std::string(), ht, std::string(), ttc});
    write_xlsx(path, {.name = "Dépenses",
                      .header = table.header,
                      .rows = std::move(table.rows),
                      .header_fill = false,
                      .max_width = 30,
                      .total_row = true});
  };
  return send_export(page, "depenses", excel, write, "export_depenses",
                     "Export dépenses " + format + " - " + std::to_string(count) + " dépenses");
}

}  // namespace

void export_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  const auto may_read = guard.permission("comptabilite", "read", "", "/dashboard");
  const web::Policy back = web::Policy::redirect(kExportsEndpoint);
  group.routes({
      {"/exports", "exports", http::GET, exports, may_read, {}, {}, false, no_superadmin},
      {"/export/generate", "generate_export", http::POST, generate_export, may_read,
       {.failure = "Erreur lors de la génération de l'export."}, back, false, no_superadmin},
      {"/export/depenses", "generate_depenses_export", http::POST, generate_depenses_export, may_read,
       {.failure = "Erreur lors de la génération de l'export."}, back, false, no_superadmin},
  });
}

}  // namespace qn::comptabilite
