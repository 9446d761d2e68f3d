#include "app/models/email.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

const Model<EmailLog>& EmailLog::fields() {
  static const Model<EmailLog> m{
      "email_logs",
      {{&EmailLog::id, col::id()},
       {&EmailLog::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&EmailLog::destinataire_email, col::string("destinataire_email", 200).not_null()},
       {&EmailLog::destinataire_nom, col::string("destinataire_nom", 200)},
       {&EmailLog::sujet, col::string("sujet", 500).not_null()},
       {&EmailLog::corps_message, col::text("corps_message").not_null()},
       {&EmailLog::type_email, col::string("type_email", 50).not_null()},
       {&EmailLog::patient_id, col::integer("patient_id").refs("patients", OnDelete::set_null)},
       {&EmailLog::bilan_id, col::integer("bilan_id").refs("bilans")},
       {&EmailLog::rdv_id, col::integer("rdv_id").refs("rendezvous")},
       {&EmailLog::seance_id, col::integer("seance_id").refs("seances")},
       {&EmailLog::statut, col::string("statut", 20).not_null().default_to("en_attente")},
       {&EmailLog::date_envoi, col::date_time("date_envoi")},
       {&EmailLog::date_ouverture, col::date_time("date_ouverture")},
       {&EmailLog::nb_tentatives, col::integer("nb_tentatives").not_null().default_to(0)},
       {&EmailLog::derniere_erreur, col::text("derniere_erreur")},
       {&EmailLog::pieces_jointes, col::text("pieces_jointes")},
       {&EmailLog::created_by, col::integer("created_by").not_null().refs("users")},
       {&EmailLog::created_at, col::date_time("created_at")},
       {&EmailLog::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_email_cabinet_date", {"cabinet_id", "created_at"}},
       {"idx_email_cabinet_type", {"cabinet_id", "type_email"}},
       {"idx_email_cabinet_statut", {"cabinet_id", "statut"}},
       {"idx_email_patient_type", {"patient_id", "type_email"}},
       {"idx_email_destinataire", {"destinataire_email"}}}};
  return m;
}

std::vector<Table> email_tables() { return {EmailLog::fields().table()}; }

EmailLog EmailLog::create(Session& s, EmailLog e) {
  if (!e.created_at) e.created_at = utc_now();
  if (!e.updated_at) e.updated_at = e.created_at;
  e.id = s.insert("email_logs", fields().insert_params(e));
  return e;
}

}  // namespace qn::models
