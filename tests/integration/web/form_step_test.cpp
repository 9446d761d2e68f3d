// The form step of the page kit (web::submit) on a small group of its own: what a user sees after each
// way a form's write can end, on a row that retries after a deadlock and one that does not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/module.hpp"
#include "app/web/page.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/form.hpp"
#include "framework/http/response.hpp"
#include "framework/http/test_client.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace qn::form_step {
namespace {

using http::Response;

struct Deps {};
using StepPage = web::Page<Deps>;

// Runs of the write, across the handler's runs of one request.
int step_writes = 0;

// The form page: the name as it stands, its errors, then the messages flashed for this answer.
Response show_step_form(StepPage& page, const forms::Form& form) {
  std::string out = "formulaire[" + form.value("nom") + "]";
  for (const auto& e : form.field("nom").errors) out += " erreur:" + e;
  for (const auto& m : session::get_flashed_messages(page.req)) out += " " + m.category + ":" + m.message;
  return Response::text(out);
}

// Writes a row, then fails as the typed name says: "refus" (a refusal), "panne" (a failure whose text is
// internal), "interblocage" (a deadlock on the first run only), "absent" (a 404 refusal), "disparu" (the
// framework's 404); any other name is saved. `options` as the route's page gives them.
Response save_step_form_with(StepPage& page, web::SubmitOptions options) {
  forms::Form form;
  form.add("nom", "Nom", forms::FieldKind::text, {forms::required("Le nom est requis.")});
  return web::submit(
      page, form, [&] { return show_step_form(page, form); },
      [&] {
        ++step_writes;
        page.db().execute("INSERT INTO audit_logs (action, \"timestamp\") VALUES ('form_step', :t)",
                          {{"t", sql::utc_now()}});
        const std::string nom = form.value("nom");
        if (nom == "refus") throw http::UserError("ce nom est déjà pris.", 409);
        if (nom == "panne") throw std::runtime_error("connexion perdue (detail interne)");
        if (nom == "interblocage" && step_writes == 1) throw std::runtime_error("deadlock detected");
        if (nom == "absent") throw http::NotFound("Fiche introuvable.");
        if (nom == "disparu") throw http::HttpError(404);
        page.db().commit();
        return page.back("Fiche enregistrée.", "success", "pas.liste");
      },
      std::move(options));
}

Response save_step_form(StepPage& page) { return save_step_form_with(page, {}); }

// A refusal and a failure on the name's field, a 404 refusal among them.
Response save_on_field(StepPage& page) {
  return save_step_form_with(page, {.refusal_field = "nom", .failure_field = "nom", .not_found_refused = true});
}

// The form's own texts, a failure in the page's words, a refusal sent back to the list.
Response save_worded(StepPage& page) {
  static const web::Texts kOwn{.failure = "non enregistré", .prefix = "Refusé: ", .log = "Erreur fiche propre: "};
  return save_step_form_with(
      page, {.texts = &kOwn,
             .word = [](const std::exception& e) -> std::string {
               return std::string(e.what()).starts_with("connexion perdue") ? "La connexion a été perdue." : "";
             },
             .refused = [&page] { return page.redirect("pas.liste"); }});
}

// The form shown again with 400 after a refusal, 500 after a failure.
Response save_with_statuses(StepPage& page) {
  return save_step_form_with(page, {.refused_status = 400, .failed_status = 500});
}

// Saves, then runs a step that follows the save and fails as the name says: "refus" (a refusal), "panne" (a
// failure whose text is internal), "muet" (a failure the page does not report), "seul" (a refusal reported
// by the lead alone); any other name goes through. Each run of the step writes a row before it ends.
Response save_then_step(StepPage& page) {
  forms::Form form;
  form.add("nom", "Nom", forms::FieldKind::text, {forms::required("Le nom est requis.")});
  const auto write_row = [&] {
    page.db().execute("INSERT INTO audit_logs (action, \"timestamp\") VALUES ('form_step', :t)",
                      {{"t", sql::utc_now()}});
  };
  return web::submit(
      page, form, [&] { return show_step_form(page, form); },
      [&] {
        ++step_writes;
        write_row();
        page.db().commit();
        page.flash("Fiche enregistrée.", "success");
        const std::string nom = form.value("nom");
        web::Partial how{.lead = "Fiche enregistrée mais suite non faite: ",
                         .otherwise = "erreur interne.",
                         .log = "Erreur suite fiche: "};
        if (nom == "muet") how.lead.clear();
        if (nom == "seul") how = {.lead = "La suite n'a pas été faite.", .log = "Erreur suite fiche: "};
        const bool done = web::partial(page, how, [&] {
          write_row();
          if (nom == "refus" || nom == "seul") throw http::UserError("suite refusée.", 409);
          if (nom == "panne" || nom == "muet") throw std::runtime_error("service injoignable (detail interne)");
          page.db().commit();
        });
        if (done) page.flash("Suite faite.", "success");
        return page.redirect("pas.liste");
      });
}

// The page a saved or refused form lands on, with the messages flashed for it.
Response step_list(StepPage& page) {
  std::string out = "liste";
  for (const auto& m : session::get_flashed_messages(page.req)) out += " " + m.category + ":" + m.message;
  return Response::text(out);
}

http::PageGroup make_step_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages) {
  web::Group<Deps> group("pas", db, pages, Deps{}, web::Policy::redirect("pas.liste"));
  const web::Texts texts{.failure = "Erreur lors de l'enregistrement: la fiche n'a pas été enregistrée.",
                         .prefix = "Erreur lors de l'enregistrement: ",
                         .log = "Erreur enregistrement fiche: "};
  group.routes({
      {"/liste", "liste", http::GET, step_list},
      {.rule = "/fiche", .function = "fiche", .methods = http::GET | http::POST, .handler = save_step_form,
       .texts = texts, .retry = web::retried("form_step")},
      {"/simple", "simple", http::GET | http::POST, save_step_form, {}, texts},
      {"/champ", "champ", http::GET | http::POST, save_on_field, {}, texts},
      {"/propre", "propre", http::GET | http::POST, save_worded, {}, texts},
      {"/statuts", "statuts", http::GET | http::POST, save_with_statuses, {}, texts},
      {"/partiel", "partiel", http::GET | http::POST, save_then_step, {}, texts},
  });
  return group.build();
}

class FormStep : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    mount_page_group(*app, {.name = "pas", .group = page_group<&make_step_group>(), .prefix = "/pas"});
  }
};

struct StepCase {
  std::string name;
  std::string url;
  bool posted;
  std::string nom;
  int status;
  std::string location;  // a redirect's, or empty
  std::string body;      // the answer's text (none: not read), or for a redirect the text of the page it lands on
  std::string logged;    // a line the log must hold, or empty
  int writes;            // runs of the write
  int rows;              // rows left written
};

class FormStepCases : public FormStep, public ::testing::WithParamInterface<StepCase> {};

TEST_P(FormStepCases, EachEndOfTheWriteAnswersAsTheStepSays) {
  const auto& c = GetParam();
  step_writes = 0;
  test::LogCapture log;
  auto& client = as(test::login::praticien);
  client.get("/pas/liste");  // the sign-in's welcome read, so that the answers show only the step's messages
  auto res = c.posted ? client.post(c.url, {{"nom", c.nom}}) : client.get(c.url);
  EXPECT_EQ(res.status, c.status) << res.body;
  EXPECT_EQ(res.location(), c.location);
  if (c.status != 302 && !c.body.empty()) {
    EXPECT_EQ(res.body, c.body);
  }
  if (c.status == 302) {
    EXPECT_EQ(client.get(c.location).body, c.body);
  }
  if (!c.logged.empty()) {
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
  }
  EXPECT_EQ(step_writes, c.writes);
  EXPECT_EQ(count("audit_logs", "action = 'form_step'"), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormStepCases,
    ::testing::Values(
        StepCase{"get_shows_the_form", "/pas/fiche", false, "", 200, "", "formulaire[]", "", 0, 0},
        StepCase{"invalid_post_shows_the_form", "/pas/fiche", true, "", 200, "",
                 "formulaire[] erreur:Le nom est requis.", "", 0, 0},
        StepCase{"refusal_shown_with_what_was_typed", "/pas/fiche", true, "refus", 200, "",
                 "formulaire[refus] error:Erreur lors de l'enregistrement: ce nom est déjà pris.", "refusé", 1, 0},
        StepCase{"failure_shown_with_the_rows_text_and_logged", "/pas/fiche", true, "panne", 200, "",
                 "formulaire[panne] error:Erreur lors de l'enregistrement: la fiche n'a pas été enregistrée.",
                 "E: Erreur enregistrement fiche: connexion perdue (detail interne)", 1, 0},
        StepCase{"deadlock_reaches_the_retry", "/pas/fiche", true, "interblocage", 302, "/pas/liste",
                 "liste success:Fiche enregistrée.", "Deadlock détecté dans form_step", 2, 1},
        StepCase{"deadlock_without_retry_is_a_failure", "/pas/simple", true, "interblocage", 200, "",
                 "formulaire[interblocage] error:Erreur lors de l'enregistrement: la fiche n'a pas été enregistrée.",
                 "E: Erreur enregistrement fiche: deadlock detected", 1, 0},
        StepCase{"not_found_refusal_goes_to_the_policy", "/pas/fiche", true, "absent", 302, "/pas/liste",
                 "liste error:Erreur lors de l'enregistrement: Fiche introuvable.", "", 1, 0},
        StepCase{"not_found_passes_through", "/pas/fiche", true, "disparu", 404, "", "", "", 1, 0},
        StepCase{"saved_answers_the_callers_redirect", "/pas/fiche", true, "enregistre", 302, "/pas/liste",
                 "liste success:Fiche enregistrée.", "", 1, 1},
        StepCase{"refusal_on_the_field_not_flashed", "/pas/champ", true, "refus", 200, "",
                 "formulaire[refus] erreur:Erreur lors de l'enregistrement: ce nom est déjà pris.", "refusé", 1, 0},
        StepCase{"failure_on_the_field_and_logged", "/pas/champ", true, "panne", 200, "",
                 "formulaire[panne] erreur:Erreur lors de l'enregistrement: la fiche n'a pas été enregistrée.",
                 "E: Erreur enregistrement fiche: connexion perdue", 1, 0},
        StepCase{"not_found_refused_when_asked", "/pas/champ", true, "absent", 200, "",
                 "formulaire[absent] erreur:Erreur lors de l'enregistrement: Fiche introuvable.", "", 1, 0},
        StepCase{"framework_not_found_passes_through_even_then", "/pas/champ", true, "disparu", 404, "", "", "", 1,
                 0},
        StepCase{"failure_in_the_pages_words_logged_after_its_own_lead", "/pas/propre", true, "panne", 200, "",
                 "formulaire[panne] error:La connexion a été perdue.",
                 "E: Erreur fiche propre: connexion perdue (detail interne)", 1, 0},
        StepCase{"refusal_answers_its_own_redirect_after_its_own_prefix", "/pas/propre", true, "refus", 302,
                 "/pas/liste", "liste error:Refusé: ce nom est déjà pris.", "", 1, 0},
        StepCase{"deadlock_without_retry_unworded_takes_the_forms_failure", "/pas/propre", true, "interblocage", 200,
                 "", "formulaire[interblocage] error:non enregistré", "E: Erreur fiche propre: deadlock detected", 1, 0},
        StepCase{"refusal_shown_with_its_status", "/pas/statuts", true, "refus", 400, "",
                 "formulaire[refus] error:Erreur lors de l'enregistrement: ce nom est déjà pris.", "", 1, 0},
        StepCase{"failure_shown_with_its_status", "/pas/statuts", true, "panne", 500, "",
                 "formulaire[panne] error:Erreur lors de l'enregistrement: la fiche n'a pas été enregistrée.", "", 1,
                 0},
        StepCase{"get_keeps_the_pages_status", "/pas/statuts", false, "", 200, "", "formulaire[]", "", 0, 0},
        // A step after the save: the save stays, the step's own pending row is undone, the page says why.
        StepCase{"partial_refusal_keeps_the_save_and_says_why", "/pas/partiel", true, "refus", 302, "/pas/liste",
                 "liste success:Fiche enregistrée. warning:Fiche enregistrée mais suite non faite: suite refusée.",
                 "E: Erreur suite fiche: ", 1, 1},
        StepCase{"partial_failure_worded_without_its_own_text", "/pas/partiel", true, "panne", 302, "/pas/liste",
                 "liste success:Fiche enregistrée. warning:Fiche enregistrée mais suite non faite: erreur interne.",
                 "E: Erreur suite fiche: service injoignable (detail interne)", 1, 1},
        StepCase{"partial_failure_without_lead_only_logged", "/pas/partiel", true, "muet", 302, "/pas/liste",
                 "liste success:Fiche enregistrée.", "E: Erreur suite fiche: service injoignable", 1, 1},
        StepCase{"partial_lead_alone_without_reason", "/pas/partiel", true, "seul", 302, "/pas/liste",
                 "liste success:Fiche enregistrée. warning:La suite n'a pas été faite.", "", 1, 1},
        StepCase{"partial_step_gone_through_keeps_its_work", "/pas/partiel", true, "suite", 302, "/pas/liste",
                 "liste success:Fiche enregistrée. success:Suite faite.", "", 1, 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qn::form_step
