/*
 * Reads and writes a patient's sensitive fields through a table that pairs each field with its
 * plain column and its enciphered companion. Both directions look the pair up by enum value and
 * use the key of the record's own practice, so cabinet_id must be set before either is called.
 * Writing prepares the enciphered text first and touches the record last; reading prefers the
 * companion and falls back to the plain column.
 */
#include "app/models/encrypted_patient.hpp"

#include <array>

#include "app/models/patient.hpp"
#include "app/models/secure_field_cipher.hpp"

namespace qn::models {

namespace {

using Text = std::optional<std::string> Patient::*;

struct Binding {
  SecureField field;
  std::string_view property;
  Text plain;
  Text companion;
};

// The entries stand in the order of the SecureField enumerators, because binding() uses the
// enumerator's value as the index. A field added or moved in one place only would read and write
// another field's columns.
constexpr std::array<Binding, 9> kBindings{{
    {SecureField::numero_securite_sociale, "numero_securite_sociale_secure", &Patient::numero_securite_sociale,
     &Patient::numero_ss_encrypted},
    {SecureField::adresse, "adresse_secure", &Patient::adresse, &Patient::adresse_encrypted},
    {SecureField::telephone, "telephone_secure", &Patient::telephone, &Patient::telephone_encrypted},
    {SecureField::email, "email_secure", &Patient::email, &Patient::email_encrypted},
    {SecureField::antecedents_medicaux, "antecedents_medicaux_secure", &Patient::antecedents_medicaux,
     &Patient::antecedents_medicaux_encrypted},
    {SecureField::antecedents_familiaux, "antecedents_familiaux_secure", &Patient::antecedents_familiaux,
     &Patient::antecedents_familiaux_encrypted},
    {SecureField::traitements_en_cours, "traitements_en_cours_secure", &Patient::traitements_en_cours,
     &Patient::traitements_en_cours_encrypted},
    {SecureField::allergies, "allergies_secure", &Patient::allergies, &Patient::allergies_encrypted},
    {SecureField::notes_internes, "notes_internes_secure", &Patient::notes_internes,
     &Patient::notes_internes_encrypted},
}};

const Binding& binding(SecureField f) { return kBindings[static_cast<std::size_t>(f)]; }

}  // namespace

KeyUnavailableError::KeyUnavailableError()
    : http::UserError("Clé de chiffrement indisponible. Reconnectez-vous.", 400) {}

std::string_view secure_property_name(SecureField f) { return binding(f).property; }

std::optional<SecureField> secure_field_of(std::string_view property) {
  for (const auto& b : kBindings)
    if (b.property == property) return b.field;
  return std::nullopt;
}

std::optional<std::string> get_secure(const Patient& p, SecureField f, const SecureFieldCipher& cipher) {
  const Binding& b = binding(f);
  const auto& stored = p.*b.companion;
  if (stored && !stored->empty()) {
    if (auto clear = cipher.decrypt_field(*stored, p.cabinet_id); clear && !clear->empty()) return clear;
    return stored;
  }
  return p.*b.plain;
}

void set_secure(Patient& p, SecureField f, const std::optional<std::string>& value,
                const SecureFieldCipher& cipher) {
  const Binding& b = binding(f);
  const bool nir = f == SecureField::numero_securite_sociale;
  if (!value || value->empty()) {
    // Emptying needs no key, so it works without one. The companion has to go too, as get_secure
    // would otherwise keep answering the old value.
    p.*b.companion = std::nullopt;
    if (nir) p.numero_ss_hash = std::nullopt;
    p.*b.plain = value;
    if (nir) p.refresh_search_text();
    return;
  }
  // Both results are held in locals until the check below has passed, so a throw leaves the record
  // as it was.
  auto enciphered = cipher.encrypt_field(*value, p.cabinet_id);
  std::optional<std::string> index;
  if (enciphered && nir) index = cipher.compute_blind_index(*value, p.cabinet_id);
  // A value is never written in the clear into a companion, nor half of the three columns.
  if (!enciphered || enciphered->empty() || (nir && !index)) throw KeyUnavailableError();
  p.*b.companion = std::move(enciphered);
  if (nir) p.numero_ss_hash = std::move(index);
  p.*b.plain = value;
  // Runs after the plain column is assigned, so it sees the new number.
  if (nir) p.refresh_search_text();
}

}  // namespace qn::models
