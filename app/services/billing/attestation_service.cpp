/*
 * Draws the certificate of care for one session as a PDF and builds its download name and header.
 * One query gives the patient and session facts; the practice's settings are then reduced to a
 * `Letterhead`, logo included, before any drawing starts. The document calls back to draw that
 * letterhead, while the body paragraphs flow between its margins. Missing settings, logo or town
 * only make the page plainer, whereas a missing session or practice refuses the PDF.
 */
#include "app/services/billing/attestation_service.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/format.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/user_error.hpp"
#include "framework/image/flatten.hpp"
#include "framework/log/logging.hpp"
#include "framework/pdf/document.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/ascii.hpp"

namespace qn::services {

namespace {

constexpr pdf::Rgb kGrey = pdf::rgb(0x666666);
// Horizontal positions on a page 21 cm wide: 2 cm free on each side, and 10.5 as the middle.
// Heights are counted from the bottom edge, so subtracting from y moves down.
constexpr double kLeft = 2.0, kRight = 19.0, kCentre = 10.5;  // cm

struct AttestationFacts {
  std::string prenom, nom;
  sql::Timestamp date_naissance{}, date_seance{};
  std::int64_t orthoptiste_id = 0;
};

// Empty when the session does not exist, belongs to another practice than the one given, or has no
// patient row to join. Without `cabinet_id` the session is searched in all practices, so a caller
// that needs the restriction must pass it.
std::optional<AttestationFacts> attestation_facts(sql::Session& s, std::int64_t seance_id,
                                                  std::optional<std::int64_t> cabinet_id) {
  std::string sql =
      "SELECT p.prenom AS prenom, p.nom AS nom, p.date_naissance AS date_naissance, se.date_seance AS date_seance,"
      " se.orthoptiste_id AS orthoptiste_id FROM seances se JOIN patients p ON p.id = se.patient_id WHERE se.id = :id";
  sql::Params params{{"id", seance_id}};
  if (cabinet_id) {
    sql += " AND se.cabinet_id = :cabinet_id";
    params.emplace_back("cabinet_id", *cabinet_id);
  }
  const auto r = s.query_one(sql, params);
  if (!r) return std::nullopt;
  return AttestationFacts{r->get<std::string>("prenom"), r->get<std::string>("nom"),
                          (*r)["date_naissance"].as_timestamp(), (*r)["date_seance"].as_timestamp(),
                          r->get<std::int64_t>("orthoptiste_id")};
}

bool attestation_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Makes an absent setting and an empty one alike, so the drawing code tests only for empty text.
std::string text_of(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// The size test comes first because the comparison reads eight bytes of `b`; being strict, it also
// refuses a file that is nothing but the signature.
bool is_png(const std::vector<std::uint8_t>& b) {
  static constexpr unsigned char kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() > sizeof kSig && std::equal(std::begin(kSig), std::end(kSig), b.begin());
}

// The letterhead as the settings give it; the logo already turned into a PNG (or nothing).
struct Letterhead {
  std::string name, rpps;
  std::vector<std::string> contacts;  // telephone, e-mail, site: those set
  std::string footer_contacts;        // telephone / e-mail
  bool logo_configured = false;
  // Absent when the file could not be fetched; empty when its bytes could not be turned into a
  // PNG.
  std::optional<std::vector<std::uint8_t>> logo_png;
  std::string logo_name;
};

// The logo decides where the header text starts: y is 25.2 once a logo is drawn (27.7 - 2.5) and
// 26.7 in every other case. The name, the contacts and the upper rule hang from y and move
// together; the footer stands at fixed heights.
void draw_letterhead(pdf::Canvas& c, const Letterhead& l) {
  double y = 27.7;
  if (l.logo_configured) {
    if (!l.logo_png) {
      y -= 1.0;
    } else if (c.png(*l.logo_png, 9.5, y, 2.0, 1.5)) {
      y -= 2.5;
    } else {
      QN_LOG_WARNING("Erreur affichage logo: image illisible ({})", l.logo_name);
      y -= 1.0;
    }
  } else {
    y -= 1.0;
  }
  if (!l.name.empty()) c.text(kLeft, y, l.name, pdf::Font{"Helvetica", 16, true, false}, kGrey);
  const pdf::Font regular{"Helvetica", 12, false, false};
  if (!l.rpps.empty()) c.text(kLeft, y - 0.6, "RPPS: " + l.rpps, regular, kGrey);
  // Three contacts at most, at y, y - 0.5 and y - 1.0, which keeps them above the rule at y - 1.5.
  // A fourth would land on it.
  for (std::size_t i = 0; i < l.contacts.size(); ++i)
    c.text(kRight, y - 0.5 * static_cast<double>(i), l.contacts[i], regular, kGrey, pdf::Align::right);
  c.rule(kLeft, y - 1.5, kRight, y - 1.5, 1, kGrey);

  c.rule(kLeft, 5.2, kRight, 5.2, 1, kGrey);
  const pdf::Font small{"Helvetica", 10, false, false};
  if (!l.name.empty()) c.text(kLeft, 4.7, l.name, small, kGrey);
  if (!l.footer_contacts.empty()) c.text(kRight, 4.7, l.footer_contacts, small, kGrey, pdf::Align::right);
  c.text(kCentre, 4.1, "Attestation médicale à usage administratif", pdf::Font{"Helvetica", 9, false, true},
         pdf::rgb(0x000000));
}

Letterhead letterhead_of(const models::ParametresOrthoptiste& p, services::StorageService* storage) {
  Letterhead l;
  // Stripping removes the joining blank when one of the two names is missing; with both missing
  // the name is empty and is not drawn.
  l.name = text::strip_blanks(text_of(p.prenom) + " " + text_of(p.nom));
  l.rpps = text_of(p.numero_rpps);
  for (const auto* v : {&p.telephone, &p.email, &p.site_internet})
    if (v->has_value() && !(*v)->empty()) l.contacts.push_back(**v);
  for (const auto* v : {&p.telephone, &p.email})
    if (v->has_value() && !(*v)->empty()) l.footer_contacts += (l.footer_contacts.empty() ? "" : " / ") + **v;
  if (!p.has_logo()) return l;
  l.logo_configured = true;
  l.logo_name = *p.logo_filename;
  // Without a storage service the logo counts as not found: a warning is logged and the
  // certificate goes on without it.
  std::optional<std::vector<std::uint8_t>> bytes = storage ? storage->get_file(*p.logo_filename) : std::nullopt;
  if (!bytes) {
    QN_LOG_WARNING("Logo non trouvé: {}", *p.logo_filename);
    return l;
  }
  // A PNG is used as it is; other formats are converted here, once, so the page callback never has
  // to read or decode a file.
  if (is_png(*bytes)) {
    l.logo_png = std::move(bytes);
  } else if (auto png = image::flatten_to_png(*bytes)) {
    l.logo_png = std::move(*png);
  } else {
    QN_LOG_WARNING("Erreur affichage logo: format non reconnu ({})", *p.logo_filename);
    l.logo_png = std::vector<std::uint8_t>();  // drawn as failing: 1 cm lower
  }
  return l;
}

// The day is the UTC day of the timestamp: 5 March 2024 at 18:30 gives 20240305. Flooring, unlike
// truncation towards zero, also keeps times before 1970 on their own day.
std::string compact_date(sql::Timestamp t) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

}  // namespace

// For "12 rue Haute\n75011 Paris" the last line is "75011 Paris"; five digits and a blank match at
// position 0, and the rest, stripped, is "Paris". The address is stripped first so that a trailing
// line break does not leave an empty last line. An address on a single line gives nothing, and the
// caller falls back on other towns.
std::optional<std::string> AttestationService::city_of(std::string_view adresse) {
  const std::string all = text::strip_blanks(adresse);
  const auto last_break = all.rfind('\n');
  if (all.empty() || last_break == std::string_view::npos) return std::nullopt;
  const std::string line = text::strip_blanks(std::string_view(all).substr(last_break + 1));
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The bound `i + 5` guarantees a character after the five digits, and on a line shorter than six
  // characters the loop does not run.
  for (std::size_t i = 0; i + 5 < line.size(); ++i) {
    bool five = true;
    for (std::size_t k = 0; k < 5 && five; ++k) five = digit(line[i + k]);
    if (!five || !attestation_blank(line[i + 5])) continue;
    const std::string city = text::strip_blanks(std::string_view(line).substr(i + 5));
    if (city.empty()) return std::nullopt;
    return city;
  }
  return std::nullopt;
}

std::string AttestationService::get_attestation_filename(sql::Session& s, std::int64_t seance_id,
                                                         std::optional<std::int64_t> cabinet_id) {
  const auto facts = attestation_facts(s, seance_id, cabinet_id);
  if (!facts) return "attestation.pdf";
  std::string name = facts->prenom + " " + facts->nom;
  // Only plain spaces change; accents and quotes stay in the name, and `attachment_disposition`
  // deals with them for the header.
  for (auto& c : name)
    if (c == ' ') c = '_';
  return "attestation_" + name + "_" + compact_date(facts->date_seance) + ".pdf";
}

std::string AttestationService::generate_attestation_pdf(sql::Session& s, std::int64_t seance_id,
                                                         std::optional<std::int64_t> cabinet_id,
                                                         sql::Timestamp today) const {
  // Must come before the look-up, which would search every practice if given none.
  if (!cabinet_id) throw http::UserError("cabinet_id est obligatoire pour la sécurité multi-tenant");
  const auto facts = attestation_facts(s, seance_id, cabinet_id);
  if (!facts)
    throw http::NotFound("Séance " + std::to_string(seance_id) + " non trouvée pour le cabinet " +
                         std::to_string(*cabinet_id));
  try {
    auto params = models::ParametresOrthoptiste::get_parametres(s, *cabinet_id);
    // From here on, the letterhead and the signing town both come from the settings as returned
    // for the practitioner of this session.
    if (params) params = params->printed_for(s, facts->orthoptiste_id);
    const Letterhead letterhead = params ? letterhead_of(*params, storage_.get()) : Letterhead{};
    auto city = params ? city_of(text_of(params->adresse)) : std::nullopt;
    // Without a town in the address, the town the other documents are signed in: the settings' default
    // signing town, else the practice's own.
    const auto usable = [](const std::optional<std::string>& t) {
      // A town made only of blanks counts as missing, so the next source gets its turn.
      return t && t->find_first_not_of(" \t\r\n") != std::string::npos;
    };
    if (!city && params && usable(params->ville_signature_defaut)) city = text::strip_blanks(*params->ville_signature_defaut);
    // The practice is read only when neither the address nor the settings gave a town. If this
    // fails too, the certificate prints underscores in its place.
    if (!city)
      if (const auto cabinet = models::Cabinet::find(s, *cabinet_id); cabinet && usable(cabinet->ville))
        city = text::strip_blanks(*cabinet->ville);

    pdf::Margins margins{pdf::cm(2), pdf::cm(2), pdf::cm(5), pdf::cm(4)};
    // The callback holds `letterhead` by reference, so `letterhead` must stay alive until
    // `finish()` has returned; it is declared before `doc` for that.
    pdf::Document doc(margins, [&letterhead](pdf::Canvas& c, int) { draw_letterhead(c, letterhead); });
    const pdf::ParagraphStyle body{pdf::Font{"Helvetica", 12, false, false}, pdf::rgb(0), pdf::Align::left, 12, 15, 15};
    const pdf::ParagraphStyle title{pdf::Font{"Helvetica", 16, true, false}, pdf::rgb(0), pdf::Align::center, 22, 20, 20};
    doc.spacer(pdf::cm(3.5));
    doc.paragraph("née le " + utils::french_date(facts->date_naissance), body);
    doc.paragraph("ATTESTATION DE PRISE EN CHARGE", title);
    doc.paragraph({{"J'atteste que l'enfant ", false}, {facts->prenom + " " + facts->nom, true}}, body);
    doc.paragraph({{"Était en consultation le : ", false}, {utils::french_date(facts->date_seance), true}}, body);
    doc.paragraph("Pour une prise en charge orthoptique", body);
    doc.paragraph({{"Fait le : ", false},
                   {utils::french_date(today), true},
                   {" À ", false},
                   {city ? *city : std::string("______"), true}},
                  body);
    // Room for the practitioner's signature and stamp.
    doc.paragraph("Signature et cachet du praticien :", body);
    doc.spacer(pdf::cm(3));
    return doc.finish();
  } catch (const http::UserError&) {
    // Caught ahead of the general handler, so a refusal raised while drawing keeps its own text
    // and status instead of becoming the 500 below.
    throw;
  } catch (const std::exception& e) {
    // The cause goes to the log only; the user gets a general message.
    QN_LOG_ERROR("Erreur lors de la génération de l'attestation PDF: {}", e.what());
    throw http::UserError("le document PDF n'a pas pu être produit.", 500);
  }
}

// Gives the name twice: a quoted ASCII form and the encoded UTF-8 form. "Zoé.pdf" has the fallback
// "Zo__.pdf", because é takes two bytes in UTF-8 and each byte from 0x80 up becomes one
// underscore.
std::string attachment_disposition(std::string_view filename) {
  std::string clean;
  for (unsigned char c : filename) {
    // A quote or backslash would upset the quoted form, and a line break would end the header
    // early, so such bytes are dropped before either form is built.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == ';') continue;
    clean.push_back(static_cast<char>(c));
  }
  // Reached when the name was empty or held nothing but dropped characters.
  if (clean.empty()) clean = "attestation.pdf";
  std::string fallback;
  for (unsigned char c : clean) fallback.push_back(c >= 0x80 ? '_' : static_cast<char>(c));
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + http::url_encode(clean);
}

}  // namespace qn::services
