// The patient record's sensitive fields read and written through their encrypted companions: one
// property a field, each pairing its plain column with a companion enciphered under the practice key
// of the record's practice (the field cipher of the signed-in user); the social-security number also
// keeps its blind index in `numero_ss_hash`. The plain columns stay the ones pages and searches read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/http/user_error.hpp"

namespace qn::models {

struct Patient;
class SecureFieldCipher;

// No practice key in hand to encipher a value: "Clé de chiffrement indisponible. Reconnectez-vous."
struct KeyUnavailableError : http::UserError {
  KeyUnavailableError();
};

enum class SecureField {
  numero_securite_sociale,
  adresse,
  telephone,
  email,
  antecedents_medicaux,
  antecedents_familiaux,
  traitements_en_cours,
  allergies,
  notes_internes,
};

// The property's name ("adresse_secure"...), and the field of a property name, or nothing.
std::string_view secure_property_name(SecureField f);
std::optional<SecureField> secure_field_of(std::string_view property);

// The deciphered companion when it deciphers to a non-empty text; the companion's stored text
// unchanged when it does not (no key, altered, never enciphered); the plain column when the companion
// is empty. Never throws.
std::optional<std::string> get_secure(const Patient& p, SecureField f, const SecureFieldCipher& cipher);

// An empty value (nothing or "") empties the companion (and the blind index for the social-security
// number) and sets the plain column to the value. Otherwise the value is enciphered for the record's
// practice: without a cipher text (no key in hand) KeyUnavailableError "Clé de chiffrement
// indisponible. Reconnectez-vous." and no column changed; else the companion, the blind index for the
// social-security number, then the plain column. Nothing is written to the database here.
void set_secure(Patient& p, SecureField f, const std::optional<std::string>& value,
                const SecureFieldCipher& cipher);

}  // namespace qn::models
