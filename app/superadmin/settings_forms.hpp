// The forms of the installation's settings pages: storage, specialties, external tests and the older
// test links, custom links and the editor; and the address rules they share.
#pragma once

#include <string>
#include <string_view>

#include "app/superadmin/forms.hpp"
#include "framework/forms/form.hpp"

namespace qn::superadmin {

// An http or https address whose host is a name with a top-level domain ("https://exemple.fr/x"); with
// `any_host`, any name or address (an office server inside the network: "http://onlyoffice:8080"). No
// credentials, blanks or control characters.
bool is_web_address(std::string_view value, bool any_host = false);
// "mailto:" + local part + "@" + domain ending in a dot and two letters or more, and nothing else.
bool is_mailto_address(std::string_view value);

// An optional web address (empty passes), else `message`.
forms::Rule web_address(std::string message, bool any_host = false);
// The custom links' address: a web address or a mailto link, with their two messages.
forms::Rule url_or_mailto();

inline constexpr const char* kMailtoInvalid = "Adresse email invalide dans le lien mailto.";
inline constexpr const char* kUrlOrMailtoInvalid =
    "URL invalide. Utilisez une URL valide ou un lien mailto: (ex. https://www.exemple.fr)";

forms::Form storage_settings_form();           // ParametresStockageForm
forms::Form specialty_form();                  // SpecialtyForm
forms::Form external_test_form(Choices specialties);  // ExternalTestForm
forms::Form tests_links_form();                // ParametresTestsForm
forms::Form lien_form(Choices specialties);    // LienPersonnaliseForm
forms::Form editor_form();                     // ParametresEditeurForm

// The colours a specialty may take (value, label).
const Choices& specialty_colours();

}  // namespace qn::superadmin
