/*
 * Supplies two ready-made HTML mail bodies in French, one confirming an appointment and one
 * cancelling it. Both functions return views over string literals, which live as long as the
 * program, so callers may keep them without copying. The double-brace slots are plain text at this
 * point: nothing here fills them.
 */
#include "app/main/email_model_texts.hpp"

namespace qn::main {

// The raw literal ends at the first closing parenthesis directly followed by a double quote, so
// that pair must not appear inside the text. The single quotes of the time format avoid it.
std::string_view model_template_confirmation() {
  return R"(<h2>Confirmation de votre rendez-vous</h2>
<p>Bonjour {{ patient.prenom }},</p>
<p>Nous avons le plaisir de vous confirmer votre rendez-vous :</p>
<div style="background: #f0fdf4; border: 1px solid #22c55e; border-radius: 8px; padding: 16px;">
  <p><strong>Date :</strong> {{ rdv.date_debut|date_francaise|title }}</p>
  <p><strong>Heure :</strong> {{ rdv.date_debut.strftime('%H:%M') }}</p>
  <p><strong>Durée :</strong> {{ rdv.get_duree() }} minutes</p>
  <p><strong>Praticien :</strong> {{ orthoptiste.get_full_name() }}</p>
  <p><strong>Motif :</strong> {{ rdv.motif }}</p>
</div>
<p><strong>Adresse du cabinet :</strong><br>{{ params_orthoptiste.adresse }}</p>
<div style="background: #fef3c7; border-left: 4px solid #f59e0b; padding: 12px;">
  <p><strong>Important :</strong> En cas d'empêchement, merci de nous prévenir au moins 24h à l'avance au {{ params_orthoptiste.telephone }}.</p>
</div>
<p>À bientôt,<br><strong>{{ orthoptiste.get_full_name() }}</strong></p>
)";
}

// Uses the confirmation's slots without the duration and the address. A slot renamed in one text
// has to be renamed in the other.
std::string_view model_template_annulation() {
  return R"(<h2 style="color: #dc2626;">Annulation de votre rendez-vous</h2>
<p>Bonjour {{ patient.prenom }},</p>
<p>Nous vous informons que votre rendez-vous a été annulé.</p>
<div style="background: #fef2f2; border: 1px solid #dc2626; border-radius: 8px; padding: 16px;">
  <p><strong>Rendez-vous annulé :</strong></p>
  <p><strong>Date :</strong> {{ rdv.date_debut|date_francaise|title }}</p>
  <p><strong>Heure :</strong> {{ rdv.date_debut.strftime('%H:%M') }}</p>
  <p><strong>Praticien :</strong> {{ orthoptiste.get_full_name() }}</p>
  <p><strong>Motif :</strong> {{ rdv.motif }}</p>
</div>
<div style="background: #dbeafe; border-left: 4px solid #3b82f6; padding: 12px;">
  <p><strong>Pour reprendre rendez-vous :</strong> Contactez-nous au {{ params_orthoptiste.telephone }} ou par email.</p>
</div>
<p>Nous vous prions de nous excuser pour la gêne occasionnée.</p>
<p>Cordialement,<br><strong>{{ orthoptiste.get_full_name() }}</strong></p>
)";
}

}  // namespace qn::main
