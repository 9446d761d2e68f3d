// The catalogue synchroniser on both databases: acts, session types, assessment types and services made
// together, renames carried by the former name, services that meet an existing one, the link operation
// run twice, refused technical names that leave nothing behind, deletions and the listing.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/roles.hpp"
#include "app/services/catalogue/type_sync_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace ts = services::type_sync;
using models::ActeType;
using models::AssessmentType;
using models::Prestation;
using models::SessionType;

// Every test starts from two practices and one administrator of the first, and talks to the
// synchroniser through one database session. The services under test leave the commit to their
// caller, so a test commits after each step whose result must outlive a later rollback.
class CatalogueSync : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    a = test::make_cabinet(s(), "Cabinet A");
    b = test::make_cabinet(s(), "Cabinet B");
    ua = test::make_user(s(), a, "admin_a", models::roles::kAdmin);
    // Committed here so that a rollback inside a test takes back only that test's own work and
    // leaves the practices and the user.
    s().commit();
  }

  // Reads the row again through the model's own column list, so that an expectation sees what is
  // stored and not the struct a service handed back. The table name is joined into the SQL as it
  // stands, and the row must exist for value() to succeed.
  template <typename T>
  T stored(const char* table, std::int64_t id) {
    return T::fields().from_row(
        s().query_one("SELECT " + T::fields().select_list() + " FROM " + table + " WHERE id = :id", {{"id", id}}).value());
  }
  ActeType acte(std::int64_t id) { return stored<ActeType>("acte_types", id); }
  SessionType session_type(std::int64_t id) { return stored<SessionType>("session_types", id); }
  AssessmentType assessment_type(std::int64_t id) { return stored<AssessmentType>("assessment_types", id); }
  Prestation service(std::int64_t id) { return stored<Prestation>("prestations", id); }

  // Zero for the cabinet means the first practice. The author is the first practice's
  // administrator even when the service belongs to the other one. Category "Autre" and the star
  // icon differ from what the synchroniser writes, so a test can tell which fields it replaced.
  Prestation add_service(const std::string& nom, bool active = true, std::int64_t cabinet = 0) {
    Prestation p;
    p.cabinet_id = cabinet ? cabinet : a;
    p.nom = nom;
    p.categorie = "Autre";
    p.icon = "fas fa-star";
    p.is_active = active;
    p.created_by = ua;
    p = Prestation::create(s(), p);
    s().commit();
    return p;
  }

  // Only the values in params are bound; table and condition go into the SQL as text. Without a
  // condition the count covers both practices, so tests that need one practice must filter on
  // cabinet_id.
  std::int64_t count(const std::string& table, const std::string& where = "1 = 1", const sql::Params& params = {}) {
    return s().scalar("SELECT count(*) FROM " + table + " WHERE " + where, params)->as<std::int64_t>();
  }

  std::int64_t a = 0, b = 0, ua = 0;
};

TEST_F(CatalogueSync, SessionTypeCreationMeetsAnExistingServiceOfItsName) {
  const auto existing = add_service("Rééducation binoculaire");
  add_service("Rééducation binoculaire", true, b);  // another practice's is never touched
  const auto [made_acte, t] = ts::create_from_session_type(
      s(), a, ua, {.name = "Rééducation binoculaire", .description = "Convergence", .icon = "fas fa-eye",
                   .color = "green", .tarif_cents = 2580, .duree_minutes = 45});
  s().commit();
  // The technical name is the name in lower case, with accents dropped and the space turned into
  // an underscore.
  EXPECT_EQ(t.technical_name, "reeducation_binoculaire");
  EXPECT_EQ(t.acte_type_id, made_acte.id);
  EXPECT_EQ(t.order, 0);
  const auto act = acte(made_acte.id);
  EXPECT_EQ(act.categorie, "reeducation");
  // Tariffs stay in cents all the way: 2580 given, 2580 on the act and 2580 on the service, for
  // 25.80 euros.
  EXPECT_EQ(act.tarif_ngap_ccam, 2580);
  EXPECT_EQ(act.duree_minutes, 45);
  EXPECT_EQ(act.color, "green");
  // Still one service in this practice: the existing row was filled in and no second one was made
  // beside it.
  EXPECT_EQ(count("prestations", "cabinet_id = :c", {{"c", a}}), 1);
  const auto p = service(existing.id);
  EXPECT_EQ(p.categorie, "Séance");
  EXPECT_EQ(p.duree_minutes, 45);
  EXPECT_EQ(p.montant, 2580);
  EXPECT_EQ(p.description, "Convergence");
  // Acts and types store a colour by name while services store a hex code, so "green" becomes
  // "#10B981" on the way.
  EXPECT_EQ(p.couleur, "#10B981");
  // The icon is the one field the existing service keeps: the star stays although the creation
  // asked for the eye.
  EXPECT_EQ(p.icon, "fas fa-star");

  // Without a service of that name, one is made with the default description.
  ts::create_from_session_type(s(), a, ua, {.name = "Fatigue visuelle"});
  s().commit();
  const auto made = s().query_one("SELECT description, categorie, couleur FROM prestations WHERE nom = :n",
                                  {{"n", "Fatigue visuelle"}});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->get<std::string>("description"), "Prestation liée à : Fatigue visuelle");
  EXPECT_EQ(made->get<std::string>("categorie"), "Séance");
  // No colour was given, and the new service ends up with the code that stands for blue.
  EXPECT_EQ(made->get<std::string>("couleur"), "#3B82F6");
}

TEST_F(CatalogueSync, RenamesAreCarriedByTheFormerNameAndTechnicalNamesStay) {
  auto [act, t] = ts::create_from_session_type(s(), a, ua, {.name = "Binoculaire", .tarif_cents = 1000});
  // Two more types hang from the same act under the same name, written straight through the
  // models. They show that a change made from one type reaches the act and then its other types.
  // The session type needs another technical name, while the assessment type can repeat
  // "binoculaire" because it lives in another table.
  SessionType sibling;
  sibling.cabinet_id = a;
  sibling.name = "Binoculaire";
  sibling.technical_name = "binoculaire_bis";
  sibling.acte_type_id = act.id;
  sibling = SessionType::create(s(), sibling);
  AssessmentType spoke;
  spoke.cabinet_id = a;
  spoke.name = "Binoculaire";
  spoke.technical_name = "binoculaire";
  spoke.acte_type_id = act.id;
  spoke = AssessmentType::create(s(), spoke);
  s().commit();
  // The id is taken now because the steps below change the name, after which this lookup would
  // find nothing.
  const auto p = s().scalar("SELECT id FROM prestations WHERE nom = 'Binoculaire'")->as<std::int64_t>();

  ts::update_from_session_type(s(), t, {.name = "Vision binoculaire", .color = "red", .tarif_cents = 2000});
  s().commit();
  EXPECT_EQ(session_type(t.id).name, "Vision binoculaire");
  // The label changes and the technical name does not, so whatever finds the type by its technical
  // name still does.
  EXPECT_EQ(session_type(t.id).technical_name, "binoculaire");
  EXPECT_EQ(acte(act.id).nom, "Vision binoculaire");
  EXPECT_EQ(acte(act.id).tarif_ngap_ccam, 2000);
  EXPECT_EQ(session_type(sibling.id).name, "Vision binoculaire");
  EXPECT_EQ(session_type(sibling.id).color, "red");
  EXPECT_EQ(assessment_type(spoke.id).name, "Vision binoculaire");
  EXPECT_EQ(service(p).nom, "Vision binoculaire");
  EXPECT_EQ(service(p).montant, 2000);
  EXPECT_EQ(service(p).couleur, "#EF4444");

  // From the act's page: the act already changed, its former name given.
  auto changed = acte(act.id);
  changed.nom = "Orthoptie binoculaire";
  changed.icon = std::nullopt;
  // The act's row is written before the synchroniser runs, so the database no longer holds the
  // name the service still bears. That is why the former name has to be passed along; without it
  // the service could not be matched.
  s().update("acte_types", changed.id, ActeType::fields().update_params(changed));
  ts::update_from_acte(s(), changed, std::string("Vision binoculaire"));
  s().commit();
  EXPECT_EQ(session_type(t.id).name, "Orthoptie binoculaire");
  // An act without an icon clears the icon of its types, but a service falls back to the
  // stethoscope, as the last check of this step shows.
  EXPECT_FALSE(session_type(t.id).icon);
  EXPECT_EQ(assessment_type(spoke.id).name, "Orthoptie binoculaire");
  EXPECT_EQ(service(p).nom, "Orthoptie binoculaire");
  EXPECT_EQ(service(p).icon, "fas fa-stethoscope");

  // From the service's pages: found by its former name, the act and its spokes follow.
  auto svc = service(p);
  // Here the struct still holds the stored values and the changes come in the last argument,
  // unlike the act's path above, where the row was changed first. The hex code travels the other
  // way too: "#8b5cf6" becomes "purple" on the act and its types.
  ts::update_from_prestation(s(), svc,
                             {.nom = "Séance binoculaire", .hex_color = "#8b5cf6", .old_name = "Orthoptie binoculaire"});
  s().commit();
  EXPECT_EQ(acte(act.id).nom, "Séance binoculaire");
  EXPECT_EQ(acte(act.id).color, "purple");
  EXPECT_EQ(session_type(sibling.id).name, "Séance binoculaire");
  EXPECT_EQ(assessment_type(spoke.id).color, "purple");
  // A rename from the service leaves the act's category alone.
  EXPECT_EQ(acte(act.id).categorie, "reeducation");

  // A tariff given to a type without an act is stored nowhere.
  SessionType lone;
  lone.cabinet_id = a;
  lone.name = "Seul";
  lone.technical_name = "seul";
  lone = SessionType::create(s(), lone);
  // Taken after the lone type is stored, so the comparison below shows whether the update made an
  // act just to hold the tariff.
  const auto actes_before = count("acte_types");
  ts::update_from_session_type(s(), lone, {.tarif_cents = 5000, .duree_minutes = 60});
  s().commit();
  EXPECT_EQ(count("acte_types"), actes_before);
  EXPECT_EQ(count("acte_types", "tarif_ngap_ccam = 5000"), 0);

  // A service whose act is inactive changes alone.
  s().execute("UPDATE acte_types SET is_active = :off WHERE id = :id", {{"off", false}, {"id", act.id}});
  s().commit();
  // Read again so that the struct carries the name the service has now, "Séance binoculaire",
  // which is also the name of the inactive act.
  svc = service(p);
  ts::update_from_prestation(s(), svc, {.nom = "Renommée seule"});
  s().commit();
  EXPECT_EQ(service(p).nom, "Renommée seule");
  EXPECT_EQ(acte(act.id).nom, "Séance binoculaire");
}

TEST_F(CatalogueSync, ServiceCreationMakesTheSpokeOfItsCategory) {
  struct Case {
    const char* label;
    const char* hex;
    const char* categorie;
    const char* color;
    bool assessment;
  };
  // The label picks both the act's category and the kind of type: only "Bilan" gives an assessment
  // type, the other three give a session type. The hex code picks the colour name, in lower or
  // upper case, and a code outside the palette such as "#123456" falls back to blue.
  const Case cases[] = {{"Consultation", "#10b981", "controle", "green", false},
                        {"Bilan", "#F59E0B", "bilan", "amber", true},
                        {"Séance", "#123456", "reeducation", "blue", false},
                        {"Atelier", "#6b7280", "autres", "gray", false}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own name because all four run in the same database, and a repeated name
    // would meet the service of an earlier case.
    const std::string name = std::string("Prestation ") + c.label;
    const auto made = ts::create_from_prestation(s(), a, ua,
                                                 {.name = name, .label = c.label, .icon = "fas fa-glasses",
                                                  .tarif_cents = 1500 + n++, .hex_color = c.hex});
    s().commit();
    EXPECT_EQ(made.acte.categorie, c.categorie) << c.label;
    EXPECT_EQ(acte(made.acte.id).color, c.color) << c.label;
    EXPECT_EQ(made.prestation.categorie, c.label);
    // The service keeps the code exactly as given, even "#123456", while the act and its type hold
    // only the colour name.
    EXPECT_EQ(made.prestation.couleur, c.hex);
    EXPECT_EQ(service(made.prestation.id).icon, "fas fa-stethoscope");
    EXPECT_EQ(made.prestation.description, "Prestation liée à : " + name);
    EXPECT_EQ(made.assessment_type.has_value(), c.assessment) << c.label;
    EXPECT_EQ(made.session_type.has_value(), !c.assessment) << c.label;
    // One of the two types is set and never both, which the two checks above establish; reading
    // the other one would be an error.
    const auto technical = made.assessment_type ? made.assessment_type->technical_name : made.session_type->technical_name;
    EXPECT_EQ(technical, ts::generate_technical_name(name));
    EXPECT_EQ(made.assessment_type ? made.assessment_type->color : made.session_type->color, c.color);
  }
}

TEST_F(CatalogueSync, RefusedTechnicalNamesLeaveNothingOnceTheCallerRollsBack) {
  // Compared with a starting count, while the types and services below are expected to be exactly
  // zero, since nothing in this test commits any before the loop ends.
  const auto actes = count("acte_types");
  const std::string long_name = "Rééducation de la vision binoculaire et de la fusion";
  struct Case {
    std::string name;
    const char* text;
  };
  const Case cases[] = {{"???", ts::kTechnicalNameEmpty}, {long_name, ts::kTechnicalNameTooLong}};
  for (const auto& c : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      // This work must vanish with the rollback below. If a creation committed on its own, "Posée
      // avant" would survive and the counts would no longer match.
      ts::create_from_session_type(s(), a, ua, {.name = "Posée avant"});  // the caller's earlier work
      try {
        if (kind == 0) ts::create_from_session_type(s(), a, ua, {.name = c.name});
        if (kind == 1) ts::create_from_assessment_type(s(), a, ua, {.name = c.name});
        if (kind == 2) ts::create_from_prestation(s(), a, ua, {.name = c.name, .label = "Séance"});
        // Reached only when the chosen creation did not throw.
        ADD_FAILURE() << c.name << " " << kind;
      } catch (const http::UserError& e) {
        EXPECT_EQ(e.message, c.text);
        EXPECT_EQ(e.status, 400);
      }
      s().rollback();
      EXPECT_EQ(count("acte_types"), actes);
      EXPECT_EQ(count("session_types") + count("assessment_types") + count("prestations"), 0);
    }
  }
  // An act whose name gives no technical name stops the link operation whole.
  SessionType orphan;
  orphan.cabinet_id = a;
  orphan.name = "Orpheline";
  orphan.technical_name = "orpheline";
  // This type could be linked without trouble, so it shows whether a run that fails on the other
  // act leaves part of its work behind.
  SessionType::create(s(), orphan);
  ActeType bad;
  bad.cabinet_id = a;
  bad.nom = "???";
  bad.categorie = "autres";
  bad.created_by = ua;
  ActeType::create(s(), bad);
  s().commit();
  EXPECT_THROW(ts::migrate_existing_types(s(), a, ua), http::UserError);
  s().rollback();
  EXPECT_EQ(count("session_types", "acte_type_id IS NULL"), 1);
  EXPECT_EQ(count("acte_types"), actes + 1);
}

TEST_F(CatalogueSync, LinkOperationTiesOrphansAndGivesSpokesOnceThenCountsNothing) {
  // The category decides which kind of type the link operation would give the act. Nothing is
  // committed here, and only the id is returned, as that is all the later checks need.
  auto act_named = [&](const std::string& nom, const std::string& categorie, bool active = true) {
    ActeType x;
    x.cabinet_id = a;
    x.nom = nom;
    x.categorie = categorie;
    x.icon = "fas fa-glasses";
    x.description = "De l'acte";
    x.is_active = active;
    x.created_by = ua;
    return ActeType::create(s(), x).id;
  };
  const auto named = act_named("Vision binoculaire", "reeducation");
  const auto controle = act_named("Contrôle réfraction", "controle");
  const auto bilan = act_named("Bilan sport", "bilan");
  act_named("Ancien", "autres", false);
  // Built by hand with its id and specialty, since the default session types are chosen for a
  // practice of that specialty.
  models::Cabinet cabinet;
  cabinet.id = a;
  cabinet.specialty_type = "orthoptiste";
  SessionType::create_defaults_for_cabinet(s(), cabinet);
  SessionType taken;  // the act "Contrôle réfraction" would make this technical name: nothing is added
  taken.cabinet_id = a;
  taken.name = "Autre nom";
  taken.technical_name = "controle_refraction";
  // Even an inactive type keeps its technical name reserved. It is already tied to an act, so it
  // is not an orphan and does not add to the linked count.
  taken.is_active = false;
  taken.acte_type_id = named;
  SessionType::create(s(), taken);
  s().commit();

  const auto counts = ts::migrate_existing_types(s(), a, ua);
  s().commit();
  // The five are the specialty's default types. "Vision binoculaire" joins the act of that name,
  // while "Fatigue visuelle" finds none and gets a new act.
  EXPECT_EQ(counts.session_types_linked, 5);
  EXPECT_EQ(counts.assessment_types_linked, 0);
  // Of the four acts made above, the first gets its type by linking, the second is blocked by the
  // taken technical name, and the inactive one is passed over.
  EXPECT_EQ(counts.actes_with_new_spokes, 1);  // "Bilan sport"
  const auto vb = SessionType::get_by_technical_name(s(), a, "vision_binoculaire").value();
  EXPECT_EQ(vb.acte_type_id, named);
  // On linking, the act's icon and description win over those the default type came with.
  EXPECT_EQ(vb.icon, "fas fa-glasses");
  EXPECT_EQ(vb.description, "De l'acte");
  const auto fv = SessionType::get_by_technical_name(s(), a, "fatigue_visuelle").value();
  const auto new_act = acte(fv.acte_type_id.value());
  EXPECT_EQ(new_act.nom, "Fatigue visuelle");
  EXPECT_EQ(new_act.categorie, "reeducation");
  // A session type holds no tariff, so the act made for it starts at 0 cents and 30 minutes.
  EXPECT_EQ(new_act.tarif_ngap_ccam, 0);
  EXPECT_EQ(new_act.duree_minutes, 30);
  EXPECT_EQ(new_act.icon, "fas fa-tired");
  EXPECT_EQ(count("assessment_types", "acte_type_id = :b AND technical_name = 'bilan_sport'", {{"b", bilan}}), 1);
  EXPECT_EQ(count("session_types", "acte_type_id = :c", {{"c", controle}}), 0);
  EXPECT_EQ(count("prestations"), 0);

  // "Contrôle réfraction" is still without a type here, and the second run must not count it
  // either.
  const auto again = ts::migrate_existing_types(s(), a, ua);
  EXPECT_EQ(again.session_types_linked + again.assessment_types_linked, 0);
  EXPECT_EQ(again.actes_with_new_spokes, 0);
}

TEST_F(CatalogueSync, DeletionsAndListing) {
  auto [act, t] = ts::create_from_session_type(s(), a, ua, {.name = "Binoculaire", .tarif_cents = 2500});
  auto [bilan_act, at] = ts::create_from_assessment_type(s(), a, ua, {.name = "Orthoptique"});
  s().commit();

  const auto listing = ts::get_full_type_data(s(), a);
  ASSERT_EQ(listing["actes"].size(), 2u);
  // Acts are listed in the order they were made: the session type's act first, then the assessment
  // type's.
  EXPECT_EQ(listing["actes"][0]["session_type_ids"], nlohmann::ordered_json::array({t.id}));
  // The listing gives euros, so 2500 cents read 25.0. The session type shows the same figure,
  // which it takes from its act.
  EXPECT_EQ(listing["actes"][0]["tarif"], 25.0);
  EXPECT_EQ(listing["actes"][1]["assessment_type_ids"], nlohmann::ordered_json::array({at.id}));
  EXPECT_EQ(listing["sessions"][0]["tarif"], 25.0);
  EXPECT_EQ(listing["assessments"][0]["duree_minutes"], 30);
  // The other practice sees none of these acts.
  EXPECT_TRUE(ts::get_full_type_data(s(), b)["actes"].empty());

  // A billed act is deactivated; an unbilled one goes.
  const auto patient = test::make_patient(s(), a, ua, "MARTIN");
  models::Seance billed;
  billed.cabinet_id = a;
  billed.patient_id = patient;
  // This billing session points at the act, which is what keeps the act's row from being removed
  // below.
  billed.acte_type_id = act.id;
  billed.orthoptiste_id = ua;
  models::Seance::create(s(), billed);
  s().commit();
  const auto gone = ts::delete_session_type(s(), t);
  s().commit();
  EXPECT_TRUE(gone.type_deleted);
  EXPECT_TRUE(gone.acte_deactivated);
  EXPECT_FALSE(gone.acte_deleted);
  EXPECT_EQ(acte(act.id).is_active, false);

  // Deleting from the act's side takes its types with it, where deleting a type above started from
  // the other end.
  const auto deletion = ts::delete_acte_type(s(), bilan_act);
  s().commit();
  EXPECT_EQ(deletion.assessment_types_deleted, 1);
  EXPECT_TRUE(deletion.acte_deleted);
  EXPECT_EQ(count("acte_types", "id = :id", {{"id", bilan_act.id}}), 0);
  EXPECT_EQ(count("prestations"), 2);  // services stay
}

}  // namespace
}  // namespace qn
