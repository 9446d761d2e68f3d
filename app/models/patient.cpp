#include "app/models/patient.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

const char* const kPatientEncryptedColumns[9] = {
    "_adresse_encrypted",        "_telephone_encrypted",           "_email_encrypted",
    "_numero_ss_encrypted",      "_antecedents_medicaux_encrypted", "_antecedents_familiaux_encrypted",
    "_traitements_en_cours_encrypted", "_allergies_encrypted",     "_notes_internes_encrypted"};

const Model<Patient>& Patient::fields() {
  static const Model<Patient> m{
      "patients",
      {{&Patient::id, col::id()},
       {&Patient::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Patient::nom, col::string("nom", 100).not_null().indexed()},
       {&Patient::prenom, col::string("prenom", 100).not_null().indexed()},
       {&Patient::date_naissance, col::date("date_naissance").not_null()},
       {&Patient::sexe, col::string("sexe", 1).not_null()},
       {&Patient::adresse, col::text("adresse")},
       {&Patient::code_postal, col::string("code_postal", 10)},
       {&Patient::ville, col::string("ville", 100)},
       {&Patient::telephone, col::string("telephone", 20)},
       {&Patient::email, col::string("email", 120)},
       field(&Patient::adresse_encrypted, col::text("_adresse_encrypted")).not_in_dict(),
       field(&Patient::telephone_encrypted, col::text("_telephone_encrypted")).not_in_dict(),
       field(&Patient::email_encrypted, col::text("_email_encrypted")).not_in_dict(),
       {&Patient::numero_securite_sociale, col::string("numero_securite_sociale", 15).indexed()},
       {&Patient::mutuelle, col::string("mutuelle", 100)},
       {&Patient::numero_mutuelle, col::string("numero_mutuelle", 50)},
       {&Patient::medecin_traitant, col::string("medecin_traitant", 200)},
       field(&Patient::numero_ss_encrypted, col::text("_numero_ss_encrypted")).not_in_dict(),
       field(&Patient::numero_ss_hash, col::string("numero_ss_hash", 64)).not_in_dict(),
       {&Patient::antecedents_medicaux, col::text("antecedents_medicaux")},
       {&Patient::antecedents_familiaux, col::text("antecedents_familiaux")},
       {&Patient::traitements_en_cours, col::text("traitements_en_cours")},
       {&Patient::allergies, col::text("allergies")},
       field(&Patient::antecedents_medicaux_encrypted, col::text("_antecedents_medicaux_encrypted")).not_in_dict(),
       field(&Patient::antecedents_familiaux_encrypted, col::text("_antecedents_familiaux_encrypted")).not_in_dict(),
       field(&Patient::traitements_en_cours_encrypted, col::text("_traitements_en_cours_encrypted")).not_in_dict(),
       field(&Patient::allergies_encrypted, col::text("_allergies_encrypted")).not_in_dict(),
       {&Patient::motif_consultation, col::text("motif_consultation")},
       {&Patient::medecin_prescripteur, col::string("medecin_prescripteur", 200)},
       {&Patient::date_prescription, col::date("date_prescription")},
       {&Patient::contact_urgence_nom, col::string("contact_urgence_nom", 100)},
       {&Patient::contact_urgence_telephone, col::string("contact_urgence_telephone", 20)},
       {&Patient::contact_urgence_relation, col::string("contact_urgence_relation", 50)},
       {&Patient::is_active, col::boolean("is_active").default_to(true)},
       {&Patient::created_by, col::integer("created_by").not_null().refs("users")},
       {&Patient::created_at, col::date_time("created_at")},
       {&Patient::updated_at, col::date_time("updated_at")},
       {&Patient::notes_internes, col::text("notes_internes")},
       field(&Patient::notes_internes_encrypted, col::text("_notes_internes_encrypted")).not_in_dict()},
      {{"uq_patient_cabinet_secu", {"cabinet_id", "numero_securite_sociale"}}},
      {{"idx_patient_cabinet_nom_prenom", {"cabinet_id", "nom", "prenom"}},
       {"idx_patient_cabinet_naissance", {"cabinet_id", "date_naissance"}},
       {"idx_patient_cabinet_created", {"cabinet_id", "created_at"}},
       {"idx_patient_cabinet_secu", {"cabinet_id", "numero_securite_sociale"}},
       {"idx_patient_cabinet_email", {"cabinet_id", "email"}}}};
  return m;
}

std::vector<Table> patient_tables() { return {Patient::fields().table()}; }

namespace {
struct PatientSql {
  const std::string find = "SELECT " + Patient::fields().select_list() + " FROM patients WHERE id = :id";
};
const PatientSql& statements() {
  static const PatientSql q;
  return q;
}
}  // namespace

Patient Patient::from_row(const Row& r) { return fields().from_row(r); }

std::optional<Patient> Patient::find(Session& s, std::int64_t id) {
  auto r = s.query_one(statements().find, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

Patient Patient::create(Session& s, Patient p) {
  const auto now = utc_now();
  if (!p.created_at) p.created_at = now;
  if (!p.updated_at) p.updated_at = p.created_at;
  p.id = s.insert("patients", fields().insert_params(p));
  return p;
}

}  // namespace qn::models
