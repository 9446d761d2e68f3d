/*
 * Writes the statistics record to a workbook, a PDF or a CSV file. The three generators read the
 * same JSON and share the helpers for the title, the period and the summary rows, so the figures
 * agree from one format to the next. Each builds its content in memory and hands it to a writer at
 * the end. write_stats_export picks the generator and the matching extension, and clears the
 * target path when generation fails. The PDF shows the shares by status only, while the other two
 * also list the acts.
 */
#include "app/statistiques/stats_export.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/export/export_writer.hpp"
#include "app/utils/format.hpp"
#include "framework/export/xlsx.hpp"
#include "framework/pdf/document.hpp"

namespace qn::statistiques {

namespace {

using Json = nlohmann::ordered_json;
using services::exports::ExportFailure;

// snprintf never writes beyond the buffer: a text too long for it would be cut, not overflow. The
// decimal sign follows the C locale in force.
std::string export_number(double v, int decimals) {
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", decimals, v);
  return out;
}
// The value is already in euros, and no thousands separator is added: 1234.5 gives "1234.50 €".
std::string export_amount(const Json& v) { return export_number(v.get<double>(), 2) + " €"; }
// The record keeps two decimals and the files show one: 66.67 becomes "66.7 %".
std::string export_rate(const Json& v) { return export_number(v.get<double>(), 1) + " %"; }

// The CSV and the PDF write the period's ISO dates; the workbook, read by people, writes them dd/mm/YYYY.
std::string export_period(const Json& record, bool french_dates = false) {
  // at() throws when a key is missing, so an incomplete record stops the export instead of
  // producing a partial file.
  const auto& p = record.at("periode");
  const auto day = [&](const char* key) {
    const auto& iso = p.at(key).get_ref<const std::string&>();
    // When the date cannot be converted, the ISO text is shown unchanged.
    return french_dates ? utils::checked_french_date(iso).value_or(iso) : iso;
  };
  return "Période: du " + day("date_debut") + " au " + day("date_fin");
}

// What a summary row holds: a count, an amount in euros or a rate in percent.
enum class Figure { count, amount, rate };

// (label, value) of the six summary rows, with the text the files show.
struct SummaryRow {
  // Not owned: it must point to text that outlives the row, as the literals in export_summary do.
  const char* label;
  Figure kind;
  // A rate is held here in percent, such as 66.67; sheet_figure turns it into a fraction.
  double value;
  std::string text;
};
// The order and number of these rows are shared by all the formats, and the workbook places its
// next block after counting them.
std::vector<SummaryRow> export_summary(const Json& record) {
  const auto& r = record.at("resume");
  // Read as an integer so that its text has no decimals.
  const auto nb = r.at("nb_seances").get<std::int64_t>();
  const auto amount = [&](const char* label, const char* key) {
    return SummaryRow{label, Figure::amount, r.at(key).get<double>(), export_amount(r.at(key))};
  };
  return {{"Nombre de séances", Figure::count, static_cast<double>(nb), std::to_string(nb)},
          amount("CA Total", "ca_total"),
          amount("CA Payé", "ca_paye"),
          amount("CA En attente", "ca_en_attente"),
          {"Taux de paiement", Figure::rate, r.at("taux_paiement").get<double>(), export_rate(r.at("taux_paiement"))},
          amount("CA moyen par séance", "ca_moyen_seance")};
}

// The workbook's cells are numbers a spreadsheet can add up, shown as the other files write them: an amount
// as "1234.50 €", a rate as a percentage "66.7 %" (the cell holds 0.667).
constexpr const char* kAmountFormat = "0.00\" €\"";
// A percentage format multiplies the cell's value by 100 for display, hence the division in
// sheet_figure.
constexpr const char* kRateFormat = "0.0 %";
// `shown` is the text matching the formatted value. A count needs neither format nor text, so it
// is dropped in that case.
xlsx::PlacedCell sheet_figure(std::uint32_t row, std::uint16_t column, Figure kind, double value, std::string shown) {
  if (kind == Figure::count) return {row, column, value};
  if (kind == Figure::amount) return {row, column, value, false, 0, kAmountFormat, std::move(shown)};
  return {row, column, value / 100.0, false, 0, kRateFormat, std::move(shown)};
}

// The generators must fill their rows in this order of columns.
std::vector<std::string> share_header(const char* first) { return {first, "Nb séances", "Montant", "Pourcentage"}; }

}  // namespace

// Turns an identifier into a title with a capital on each word: "repartition_actes" gives
// "Statistiques Repartition Actes", and "CA_MENSUEL" ends in "Ca Mensuel".
std::string export_title(std::string_view type_export) {
  std::string out = "Statistiques ";
  bool word_start = true;
  for (char c : type_export) {
    if (c == '_') c = ' ';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Upper and lower case ASCII letters differ only by the bit 0x20, cleared for a capital and
    // set otherwise. The test above restricts this to ASCII letters, so the bytes of an accented
    // UTF-8 character pass unchanged.
    if (letter) c = word_start ? static_cast<char>(c & ~0x20) : static_cast<char>(c | 0x20);
    // Only a space opens a new word; a letter after a digit or a hyphen stays in lower case.
    word_start = c == ' ';
    out += c;
  }
  return out;
}

std::filesystem::path generate_excel_export_stats(const Json& record, const std::filesystem::path& path,
                                                  std::string_view type_export) {
  xlsx::FreeSheet sheet{.name = "Statistiques", .cells = {}, .max_width = 50};
  // A reference into `sheet`, so it must not be used once the sheet has been moved to the writer.
  auto& cells = sheet.cells;
  cells.push_back({0, 0, export_title(type_export), true, 16});
  cells.push_back({2, 0, export_period(record, true), true});
  cells.push_back({4, 0, std::string("RÉSUMÉ"), true});
  // Rows count from 0. The six summary lines fill 5 to 10 and leave `row` at 11; adding 2 puts the
  // next heading at 13, which a spreadsheet displays as row 14.
  std::uint32_t row = 5;
  for (const auto& s : export_summary(record)) {
    cells.push_back({row, 0, std::string(s.label)});
    cells.push_back(sheet_figure(row, 1, s.kind, s.value, s.text));
    ++row;
  }
  row += 2;  // rows 12 and 13 stay empty
  // Writes a heading, a header and one line per entry, advancing the outer `row` through the
  // reference capture. It ends on the first free row, from which the next block is placed.
  const auto shares = [&](const char* heading, const char* first, const Json& entries) {
    cells.push_back({row++, 0, std::string(heading), true});
    std::uint16_t c = 0;
    for (const auto& h : share_header(first)) cells.push_back({row, c++, h, true});
    ++row;
    for (const auto& [key, e] : entries.items()) {
      cells.push_back({row, 0, key});
      cells.push_back({row, 1, e.at("nb").get<double>()});
      cells.push_back(sheet_figure(row, 2, Figure::amount, e.at("montant").get<double>(), export_amount(e.at("montant"))));
      cells.push_back(
          sheet_figure(row, 3, Figure::rate, e.at("pourcentage").get<double>(), export_rate(e.at("pourcentage"))));
      ++row;
    }
  };
  shares("RÉPARTITION PAR STATUT", "Statut", record.at("repartition_statuts"));
  row += 2;
  shares("RÉPARTITION PAR TYPE D'ACTE", "Type d'acte", record.at("repartition_actes"));
  services::exports::write_xlsx(path, std::move(sheet));
  return path;
}

std::filesystem::path generate_pdf_export_stats(const Json& record, const std::filesystem::path& path,
                                                std::string_view type_export) {
  pdf::Document doc;
  const pdf::ParagraphStyle title{.font = {.size = 18, .bold = true}, .align = pdf::Align::center};
  const pdf::ParagraphStyle heading{.font = {.size = 14, .bold = true}, .space_after = 6};
  // Static because the table styles keep pointers to the header colours, which therefore remain
  // valid after the lambda returns its style.
  static constexpr pdf::Rgb kGrey = pdf::rgb(0x808080), kWhiteSmoke = pdf::rgb(0xF5F5F5), kBeige = pdf::rgb(0xF5F5DC);
  // Holds what both tables have in common; the widths must be as many as the table's columns, and
  // the header font is set by each caller.
  const auto table_style = [&](const std::vector<double>& widths) {
    pdf::TableStyle t;
    t.font = {.size = 10};
    t.widths = widths;
    t.bold_header = true;
    t.header_background = &kGrey;
    t.header_color = &kWhiteSmoke;
    t.header_pad_bottom = 12;
    t.row_backgrounds = {kBeige};
    t.cell_align = pdf::Align::center;
    t.grid_width = 1;
    t.grid_color = pdf::rgb(0x000000);
    return t;
  };
  // Both fonts are passed to the styles by address, so they must live until the tables have been
  // added.
  const pdf::Font summary_head{.family = "Helvetica", .size = 14, .bold = true};
  const pdf::Font status_head{.family = "Helvetica", .size = 12, .bold = true};

  doc.paragraph(export_title(type_export), title);
  doc.spacer(12);
  doc.paragraph(export_period(record), heading);
  doc.spacer(12);
  doc.paragraph("Résumé", heading);
  // The first row is the header that `bold_header` and the header colours apply to.
  std::vector<std::vector<std::string>> rows{{"Indicateur", "Valeur"}};
  for (const auto& s : export_summary(record)) rows.push_back({s.label, s.text});
  auto style = table_style({pdf::cm(7), pdf::cm(7)});
  style.header_font = &summary_head;
  doc.table(rows, style);
  doc.spacer(12);
  doc.paragraph("Répartition par statut", heading);
  // The assignment discards the summary rows before the second table is filled.
  rows = {share_header("Statut")};
  for (const auto& [key, e] : record.at("repartition_statuts").items())
    rows.push_back({key, std::to_string(e.at("nb").get<std::int64_t>()), export_amount(e.at("montant")),
                    export_rate(e.at("pourcentage"))});
  style = table_style({pdf::cm(4), pdf::cm(3.5), pdf::cm(3.5), pdf::cm(3.5)});
  style.header_font = &status_head;
  doc.table(rows, style);
  std::string bytes;
  try {
    // A PDF error is rethrown as ExportFailure, with a message for the user and the library's text
    // as detail. Nothing has been written to disk at this point.
    bytes = doc.finish();
  } catch (const pdf::PdfError& e) {
    throw ExportFailure("le fichier PDF n'a pas pu être écrit.", e.what());
  }
  services::exports::write_bytes(path, bytes, "le fichier PDF n'a pas pu être écrit.");
  return path;
}

std::filesystem::path generate_csv_export_stats(const Json& record, const std::filesystem::path& path,
                                                std::string_view type_export) {
  // The empty entry in this list leaves a blank line between the period and the summary.
  std::vector<std::vector<std::string>> rows{{export_title(type_export)}, {export_period(record)}, {}, {"RÉSUMÉ"},
                                             {"Indicateur", "Valeur"}};
  for (const auto& s : export_summary(record)) rows.push_back({s.label, s.text});
  const auto shares = [&](const char* heading, const char* first, const Json& entries) {
    rows.emplace_back();
    rows.push_back({heading});
    rows.push_back(share_header(first));
    // Amounts and rates are written here without their units, unlike in the summary rows, so these
    // columns hold plain numbers.
    for (const auto& [key, e] : entries.items())
      rows.push_back({key, std::to_string(e.at("nb").get<std::int64_t>()), export_number(e.at("montant").get<double>(), 2),
                      export_number(e.at("pourcentage").get<double>(), 1)});
  };
  shares("RÉPARTITION PAR STATUT", "Statut", record.at("repartition_statuts"));
  shares("RÉPARTITION PAR TYPE D'ACTE", "Type d'acte", record.at("repartition_actes"));
  services::exports::write_csv(path, rows, false);
  return path;
}

std::filesystem::path write_stats_export(const Json& record, const std::filesystem::path& folder,
                                         const std::string& stored_stem, std::string_view format,
                                         std::string_view type_export, const StatsWriters& writers) {
  // CSV is the fallback: it is used for any unrecognised format, and also when the writer for the
  // requested one is not set.
  auto write = &generate_csv_export_stats;
  const char* ext = ".csv";
  if (format == "excel" && writers.excel) {
    write = writers.excel;
    // The extension changes together with the writer, so that the name always matches the content.
    ext = ".xlsx";
  } else if (format == "pdf" && writers.pdf) {
    write = writers.pdf;
    ext = ".pdf";
  }
  const auto path = folder / (stored_stem + ext);
  // A generator may fail after part of the file has been written, so the path is cleared for any
  // exception. remove() reports through `ec` and a missing file is no error, so the original
  // exception is the one that reaches the caller.
  try {
    return write(record, path, type_export);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw;
  }
}

}  // namespace qn::statistiques
