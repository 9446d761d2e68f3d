// Mailing an assessment's report from its page: what the sending dialog is filled with, and the sending,
// with the report as PDF through the office document server when it can convert, else as the DOCX itself.
#include <nlohmann/json.hpp>

#include "app/bilans/group.hpp"
#include "app/models/bilan.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/services/office/office_conversion_service.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/format.hpp"
#include "app/web/page.hpp"
#include "framework/http/errors.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::bilans {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// Declared for the fallback attachment, where the stored DOCX goes out unconverted; the converted
// report carries application/pdf instead.
constexpr const char* kMailDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// One test serves both halves of an address: `local` adds "_", "%" and "+" to the letters, digits,
// "." and "-" that both halves accept. Only ASCII passes, so an accented letter refuses the
// address.
bool mail_address_char(char c, bool local) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-') return true;
  return local && (c == '_' || c == '%' || c == '+');
}

bool mail_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// local@domain.tld: the local part of letters, digits and "._%+-"; the domain of letters, digits, "." and
// "-", its last dot not first and followed by two letters or more, and nothing else.
bool is_sendable_address(std::string_view a) {
  const auto at = a.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const auto local = a.substr(0, at), domain = a.substr(at + 1);
  for (char c : local)
    if (!mail_address_char(c, true)) return false;
  for (char c : domain)
    if (!mail_address_char(c, false)) return false;
  // Walks back from the end, counting letters until the first character that is not one; that
  // character alone decides. For "b.fr" it counts r and f, stops on the dot at index 1 and
  // accepts. ".fr" stops at index 0 and is refused, "b.f" has one letter only, and "b.f1" stops at
  // once on the digit.
  std::size_t letters = 0;
  for (std::size_t i = domain.size(); i-- > 0;) {
    if (mail_ascii_letter(domain[i])) {
      ++letters;
      continue;
    }
    return domain[i] == '.' && letters >= 2 && i > 0;
  }
  // Reached when the domain is empty or made of letters alone, as in "a@localhost": there is no
  // dot to stop on.
  return false;
}

// The lookup is bound to the assessment's own practice, so a patient id from another practice
// counts as not found. Both handlers go through here and answer 404 in that case.
models::Patient mailed_patient(BilanPage& page, const models::Bilan& bilan) {
  auto p = models::Patient::find_in_cabinet(page.db(), bilan.patient_id, bilan.cabinet_id);
  if (!p) throw http::UserError("Patient introuvable", 404);
  return *p;
}

Response bilan_email_info(BilanPage& page) {
  const auto& bilan = page.record<models::Bilan>();
  const auto patient = mailed_patient(page, bilan);
  // Despite its name, the flag tells that the stored DOCX exists. No conversion is tried here, so
  // the dialog may announce a report that is later attached as DOCX.
  const bool has_pdf = bilan.rapport_ia_docx_path && !bilan.rapport_ia_docx_path->empty() &&
                       page.deps.storage->file_exists(*bilan.rapport_ia_docx_path);
  return Response::json(Json{{"success", true},
                             {"patient_email", patient.email.value_or("")},
                             {"patient_nom", patient.get_full_name()},
                             {"type_bilan", bilan.type_label(page.db())},
                             {"has_pdf", has_pdf},
                             {"bilan_date", bilan.date_creation ? utils::french_date(*bilan.date_creation) : ""}});
}

// The report as PDF when the document server converts it, else the stored DOCX; nothing without either.
std::optional<services::InlineAttachment> mailed_report(BilanPage& page, const models::Bilan& bilan,
                                                            const models::Patient& patient) {
  // An assessment whose report was never stored has nothing to attach; the caller still sends the
  // mail, without a file.
  if (!bilan.rapport_ia_docx_path || bilan.rapport_ia_docx_path->empty()) return std::nullopt;
  const std::string base = "bilan_" + std::to_string(bilan.id) + "_" + patient.nom;
  auto& conversion = *page.deps.conversion;
  // `root` stays empty when the editor is unavailable, and that emptiness is what skips the
  // conversion below. The exception is caught here so that a missing document server costs the PDF
  // and not the mail.
  std::string root;
  try {
    root = page.deps.office->application_root(models::ParametresGlobauxEditeur::get_parametres(page.db()));
  } catch (const services::office::EditorUnavailable& e) {
    QN_LOG_WARNING("Bilan {}: pas de conversion PDF - {}", bilan.id, e.what());
  }
  if (!root.empty() && conversion.is_conversion_available()) {
    const auto converted = conversion.convert_docx_to_pdf(bilan, root);
    // Success alone is not enough: a missing or empty PDF is also treated as a failed conversion,
    // and control falls through to the DOCX.
    if (converted.success && converted.pdf && !converted.pdf->empty()) {
      QN_LOG_INFO("Bilan {}: PDF converti via OnlyOffice ({} bytes)", bilan.id, converted.pdf->size());
      return services::InlineAttachment{std::string(converted.pdf->begin(), converted.pdf->end()), base + ".pdf",
                                        "application/pdf"};
    }
    QN_LOG_WARNING("Bilan {}: échec conversion PDF - {}", bilan.id, converted.error);
  }
  // Reached without a document server or after a failed conversion. A storage error is logged and
  // becomes "no attachment", as does a missing file, so neither stops the sending.
  try {
    const auto docx = page.deps.storage->get_file(*bilan.rapport_ia_docx_path);
    if (!docx) {
      QN_LOG_WARNING("Bilan {}: DOCX introuvable dans le storage", bilan.id);
      return std::nullopt;
    }
    QN_LOG_INFO("Bilan {}: envoi du DOCX en repli ({} bytes)", bilan.id, docx->size());
    return services::InlineAttachment{std::string(docx->begin(), docx->end()), base + ".docx", kMailDocxType};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Bilan {}: lecture du DOCX impossible: {}", bilan.id, e.what());
    return std::nullopt;
  }
}

// Everything in the request is checked before the patient is read, the report converted or the
// mail service called, so a bad request costs no conversion and sends nothing.
Response send_bilan_mail(BilanPage& page) {
  const auto& bilan = page.record<models::Bilan>();
  const nlohmann::json* body = page.req.json_if_any();
  if (!body || !body->is_object()) throw http::UserError("Données manquantes", 400);
  const auto list = body->find("destinataires");
  if (list == body->end() || !list->is_array() || list->empty())
    throw http::UserError("Au moins un destinataire est requis", 400);
  std::vector<std::string> destinataires;
  // One bad entry refuses the whole request, even when the others are good. Duplicates are kept
  // and counted in the final message.
  for (const auto& item : *list) {
    // An entry that is not a string is dumped to JSON only to be quoted in the error: 12 is
    // refused as "Email invalide: 12".
    const std::string address = item.is_string() ? item.get<std::string>() : item.dump();
    if (!item.is_string() || address.size() > 320 || !is_sendable_address(address))
      throw http::UserError("Email invalide: " + address, 400);
    destinataires.push_back(address);
  }
  std::string message;
  // The personal message is optional; a missing one, or one that is not a string, leaves the text
  // empty instead of refusing the request.
  if (const auto m = body->find("message_personnalise"); m != body->end() && m->is_string()) message = *m;

  const auto patient = mailed_patient(page, bilan);
  auto attachment = mailed_report(page, bilan, patient);
  // Returned to the page as "piece_jointe", so that the user can be told when the mail left
  // without the report.
  const bool piece_jointe = attachment.has_value();
  if (!attachment) QN_LOG_WARNING("Bilan {}: aucun fichier disponible pour l'email", bilan.id);
  // The service takes an attachment object in either case; a default-built one stands for no file.
  const services::BilanAttachment fichier =
      attachment ? services::BilanAttachment(std::move(*attachment)) : services::BilanAttachment();
  const auto result = page.deps.email->send_bilan_email(
      page.connections(), patient, bilan, destinataires, fichier,
      services::MailCall{message, page.cabinet_id(), page.user().id});
  // The history rows of the failed sending are committed by the service.
  if (!result.success) throw http::UserError(result.message.value_or("Erreur lors de l'envoi de l'email"), 500);
  return Response::json(Json{{"success", true},
                             {"message", "Email envoyé à " + std::to_string(destinataires.size()) + " destinataire(s)"},
                             {"email_ids", result.email_ids.value_or(std::vector<std::int64_t>{})},
                             {"piece_jointe", piece_jointe}});
}

const web::Sharing<models::Bilan> kBilanMailSharing{
    "bilans", &services::data_sharing::get_practitioner_id_for_resource<models::Bilan>};

}  // namespace

// Both routes share one policy, so filling the dialog needs the same access to the assessment as
// sending. The handlers take the assessment from page.record and make no access check of their
// own: a route added here must carry the record check too.
void email_routes(BilanGroup& group, const web::Guard& guard) {
  // The assessment in the user's practice and open to the user under its practitioner's grants, then the right.
  const auto shared_bilan =
      guard.record<models::Bilan>("bilan_id", {.refused = "Accès refusé"}, kBilanMailSharing) +
      guard.permission("bilans", "read", "Permissions insuffisantes");
  const auto json = web::Policy::json(web::success_error_envelope);
  group.routes({
      {"/api/bilan/<int:bilan_id>/email-info", "api_bilan_email_info", http::GET, bilan_email_info, shared_bilan,
       {.failure = "Erreur lors de la récupération des informations"}, json},
      {"/api/bilan/<int:bilan_id>/send-email", "api_send_bilan_email", http::POST, send_bilan_mail, shared_bilan,
       {.failure = "Erreur lors de l'envoi de l'email"}, json},
  });
}

}  // namespace qn::bilans
