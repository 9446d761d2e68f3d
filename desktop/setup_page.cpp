/*
 * Serves the first-run form and creates the practice from it. setup_group() declares one route for
 * GET and POST, and setup_page() decides per request: redirect to the login page if a practice
 * exists, refuse a remote device, show the form, or validate a submission and call
 * create_local_practice(). The route is exempt from the pipeline's CSRF check, so csrf_failure()
 * does that work here, and the two must change together.
 */
#include "desktop/setup_page.hpp"

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/web/page.hpp"
#include "app/web/submit.hpp"
#include "desktop/backend.hpp"
#include "framework/forms/form.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/csrf.hpp"
#include "framework/session/web.hpp"

namespace qn::desktop {

namespace {

// Built afresh for each request that reaches the form. The field names are a contract:
// setup_page() reads the values back by them, and the self-test posts them.
forms::Form setup_form() {
  forms::Form f;
  // The first bound is the minimum and the second the maximum; std::nullopt leaves the minimum out
  // because required() already rejects an empty field.
  f.add("cabinet", "Nom du cabinet", forms::FieldKind::text, {forms::required(), forms::length(std::nullopt, 100)});
  f.add("specialty", "Spécialité", forms::FieldKind::select, {forms::required()});
  f.choices("specialty", {{"orthoptiste", "Orthoptie"}, {"ophtalmologue", "Ophtalmologie — socle de gestion"}});
  f.add("first_name", "Prénom", forms::FieldKind::text, {forms::required(), forms::length(std::nullopt, 80)});
  f.add("last_name", "Nom", forms::FieldKind::text, {forms::required(), forms::length(std::nullopt, 80)});
  f.add("email", "Adresse email", forms::FieldKind::email,
        {forms::required(), forms::email(), forms::length(std::nullopt, 120)});
  f.add("password", "Mot de passe (12 caractères minimum)", forms::FieldKind::password,
        {forms::required(), forms::length(12, 128, "Le mot de passe doit contenir entre 12 et 128 caractères.")});
  f.add("confirm", "Confirmer le mot de passe", forms::FieldKind::password,
        {forms::equal_to("password", "Les mots de passe doivent correspondre.")});
  f.add("csrf_token", "", forms::FieldKind::hidden);
  f.add("submit", "Créer mon cabinet", forms::FieldKind::submit);
  f.fill("specialty", "orthoptiste");
  return f;
}

// The token posted with the form, checked here rather than by the pipeline so that a stale page shows the
// form again with the reason instead of a bare 400.
std::optional<std::string> csrf_failure(http::Request& req) {
  // Nothing means the request may go on, which includes the case where CSRF protection is absent
  // or switched off in the settings.
  session::Csrf* csrf = session::csrf_protection(req);
  if (!csrf || !csrf->settings().enabled) return std::nullopt;
  // Stays empty when the field was not posted, and validate_token() is left to judge that case.
  // Only CsrfError becomes a message on the form; other exceptions propagate.
  std::optional<std::string> token;
  if (const auto* v = req.form().find(csrf->settings().field_name)) token = *v;
  try {
    csrf->validate_token(session::session(req), token);
  } catch (const session::CsrfError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// practice_exists is a function rather than a flag, so the answer is taken anew on each request
// and the page can close itself once the practice is created, with no change to the routes.
struct SetupDeps {
  std::shared_ptr<sql::Database> db;
  std::function<bool()> practice_exists;
};
using SetupPage = web::Page<SetupDeps>;

http::Response render_setup(SetupPage& page, const forms::Form* form, int status) {
  // Without a form, the template receives a JSON null under "form", as happens for the 403 answer
  // to a remote device.
  auto res = page.render("desktop_setup.html", {{"form", form ? form->to_json() : nlohmann::ordered_json()}});
  res.status = status;
  return res;
}

// Open before any practice exists and to the main workstation only; once the practice is there, the
// page sends to the login page.
http::Response setup_page(SetupPage& page) {
  // Tested before the remote device check, so once a practice exists a secondary workstation is
  // also sent to the login page rather than given a 403.
  if (page.deps.practice_exists()) return http::Response::redirect(kLoginPath);
  if (page.req.context.values.contains(kRemoteDevice)) return render_setup(page, nullptr, 403);
  forms::Form form = setup_form();
  if (forms::is_submitted(page.req)) {
    form.process(forms::request_input(page.req));
    bool valid = form.validate();
    // Runs even when validate() has failed, so the field errors and the token's reason can appear
    // together.
    if (auto reason = csrf_failure(page.req)) {
      form.add_error("csrf_token", *reason);
      valid = false;
    }
    // A failure shows the form again with the reason on it rather than an error page.
    const web::Texts texts{.failure = kSetupFailed, .log = "Échec de création du cabinet local: "};
    // texts and form are passed by address and the callbacks capture by reference, so these locals
    // must outlive the call. The redirect is reached only if create_local_practice() returns
    // without throwing; the wording shown for an exception is the fixed kSetupFailed, whatever the
    // exception says.
    return web::submit(
        page, valid, [&] { return render_setup(page, &form, 200); },
        [&] {
          // The values are positional, so their order must follow the fields of SetupRequest. The
          // confirmation is left out, having served only to validate the password.
          const SetupRequest request{form.value("cabinet"), form.value("specialty"), form.value("first_name"),
                                     form.value("last_name"), form.value("email"), form.value("password")};
          create_local_practice(*page.deps.db, request);
          return http::Response::redirect(kLoginPath);
        },
        {.texts = &texts,
         .word = [](const std::exception&) { return std::string(kSetupFailed); },
         .refusal_field = "cabinet",
         .failure_field = "cabinet",
         .form = &form});
  }
  return render_setup(page, &form, 200);
}

}  // namespace

http::PageGroup setup_group(App& app, std::function<bool()> practice_exists) {
  web::Group<SetupDeps> group("desktop", app.db, app.templates, SetupDeps{app.db, std::move(practice_exists)},
                              web::Policy::page());
  // The route is marked open and public because nobody can sign in before the first account
  // exists.
  group.routes({
      {"/setup", "setup", http::GET | http::POST, setup_page, {}, {}, {}, /*open=*/true,
       access::csrf_exempt(access::public_route())},
  });
  return group.build();
}

}  // namespace qn::desktop
