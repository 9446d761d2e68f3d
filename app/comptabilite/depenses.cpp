// The expense pages: the filtered list, the expense and recurring-template forms, the generation of due
// templates, the categories page with its two forms, and the two small JSON rows of the page scripts.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/comptabilite/group.hpp"
#include "app/base/actor.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/billing/depenses_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/money.hpp"
#include "app/utils/pagination.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/form.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::comptabilite {

namespace {

using Json = nlohmann::ordered_json;
using forms::Field;
using forms::FieldKind;
using forms::Form;
using forms::RuleResult;
using models::Depense;
using models::DepenseCategorie;
using models::DepenseRecurrente;
using models::DepenseSousCategorie;
namespace depenses = services::depenses;

// Used for both the search and the Pagination object. The two must agree, or the page count would
// not match the rows fetched.
constexpr int kDepensesPerPage = 20;
// The largest amount the forms take: its TTC at any offered rate still fits the money columns.
constexpr std::int64_t kMaxMontant = 99'999'999'999;  // cents

// The first text is compared character by character with what cents_text gives for a stored rate,
// so a new rate needs its two decimals: "5.50", not "5.5". Read through parse_cents, it becomes
// 550, hundredths of a percent.
const std::vector<std::pair<std::string, std::string>> kRates = {
    {"20.00", "20%"}, {"10.00", "10%"}, {"5.50", "5,5%"}, {"0.00", "0%"}};
// The first text is the value kept in the record, the second only the label. The list of templates
// uses this table to turn one into the other.
const std::vector<std::pair<std::string, std::string>> kPeriodicites = {
    {"mensuelle", "Mensuelle"}, {"trimestrielle", "Trimestrielle"}, {"annuelle", "Annuelle"}};

// Handlers that write call it after the service has returned, so an exception in the service
// leaves no entry for a change that did not happen.
void audit(ComptaPage& page, const std::string& action, const std::string& details) {
  const auto actor = page.actor();
  services::audit::log_action(page.db(), actor.user_id, action, {.details = details, .cabinet_id = actor.cabinet_id},
                              actor.ctx);
}

// The default categories and VAT rates, added when the one check finds any missing.
void ensure_depense_defaults(ComptaPage& page) {
  // Handlers call this before they load the categories, so that defaults just added already appear
  // in their lists.
  models::ensure_depense_defaults(page.db(), page.cabinet_id(), page.actor().user_id);
}

// A non-null `none` puts a "0" entry first. Its meaning depends on the form: category_required
// refuses it in the expense forms, and the list's filter reads it as no filter. A null `none`
// leaves the entry out.
std::vector<std::pair<std::string, std::string>> category_choices(const std::vector<DepenseCategorie>& categories,
                                                                  const char* none) {
  std::vector<std::pair<std::string, std::string>> out;
  if (none) out.emplace_back("0", none);
  for (const auto& c : categories) out.emplace_back(std::to_string(c.id), c.nom);
  return out;
}

// An amount in euros above 0, with a point or typed the French way ("1 234,50"): 0 counts as missing.
forms::Rule montant_rule() {
  // Zero is tested before the negative case so that "0,00" is reported as a missing amount, like
  // an empty field, and "-5" gets its own message.
  return [](const Field& f, const Form&) -> RuleResult {
    if (f.value.empty()) return {"Ce champ est obligatoire.", true};
    const auto v = utils::parse_cents(f.value);
    if (!v) return {"Nombre décimal invalide (exemple : 1 234,50).", true};
    if (*v == 0) return {"Ce champ est obligatoire.", true};
    if (*v < 0) return {"Le montant doit être supérieur à 0.", true};
    // The limit applies to the amount as typed. Entered as HT at 20%, the largest one gives a TTC
    // near 1 199 999 999.99, and that larger figure is what the columns must hold.
    if (*v > kMaxMontant) return {"Le montant ne peut pas dépasser 999999999.99.", true};
    return {};
  };
}

// The record requires a category: "-- Aucune --" (0) is refused here rather than by the database.
forms::Rule category_required() {
  return [](const Field& f, const Form&) -> RuleResult {
    if (f.value.empty() || f.value == "0") return {"Veuillez choisir une catégorie.", true};
    return {};
  };
}

// The expense forms' fields shown from the stored records, each bound once to its member (the amounts go
// through fill_amounts); the forms take their columns' lengths.
template <class T>
typename forms::Binding<T>::Show shown_day(sql::Timestamp T::*member) {
  // The member pointer is captured by value, so the returned function stays usable inside the
  // static bindings after this call has ended.
  return [member](const T& r) { return utils::iso_date(r.*member); };
}

// Used for showing and for attaching to the form, not for reading a post: the entry is built by
// amounts_input and posted_day. A field added here alone would therefore be displayed but not
// saved.
const forms::Binding<Depense>& depense_binding() {
  static const auto binding = [] {
    forms::Binding<Depense> b(Depense::fields().table());
    b.text("fournisseur", &Depense::fournisseur).shown("date_depense", shown_day(&Depense::date_depense));
    return b;
  }();
  return binding;
}

// Like depense_binding, it only shows the record. posted_recurrence reads the post field by field,
// so a new field must be added in both places.
const forms::Binding<DepenseRecurrente>& recurrence_binding() {
  static const auto binding = [] {
    forms::Binding<DepenseRecurrente> b(DepenseRecurrente::fields().table());
    b.text("fournisseur", &DepenseRecurrente::fournisseur)
        .text("periodicite", &DepenseRecurrente::periodicite)
        .shown("next_occurrence", shown_day(&DepenseRecurrente::next_occurrence))
        .flag("is_active", &DepenseRecurrente::is_active);
    return b;
  }();
  return binding;
}

// Filling cat_id is what turns the form into an edit: the hidden id comes back with the post, and
// posted_id reads it as the record to update.
const forms::Binding<DepenseCategorie>& categorie_binding() {
  static const auto binding = [] {
    forms::Binding<DepenseCategorie> b(DepenseCategorie::fields().table());
    b.number("cat_id", &DepenseCategorie::id)
        .text("nom", &DepenseCategorie::nom)
        .text("type", &DepenseCategorie::type)
        .flag("is_active", &DepenseCategorie::is_active);
    return b;
  }();
  return binding;
}

// Carries the record's own id in sous_id and its parent in categorie_id; the two must not be
// swapped when fields are added.
const forms::Binding<DepenseSousCategorie>& sous_categorie_binding() {
  static const auto binding = [] {
    forms::Binding<DepenseSousCategorie> b(DepenseSousCategorie::fields().table());
    b.number("sous_id", &DepenseSousCategorie::id)
        .number("categorie_id", &DepenseSousCategorie::categorie_id)
        .text("nom", &DepenseSousCategorie::nom)
        .flag("is_active", &DepenseSousCategorie::is_active);
    return b;
  }();
  return binding;
}

// Shared by the expense and template forms, so a change here affects both. The amount is entered
// once, in the mode chosen by mode_saisie, and amounts_input reads exactly these names.
void add_amount_fields(Form& form, const std::vector<DepenseCategorie>& categories) {
  form.add("fournisseur", "Fournisseur", FieldKind::text, {forms::required(), forms::length(std::nullopt, 150)});
  form.add("categorie_id", "Catégorie", FieldKind::select, {category_required()})
      .choices("categorie_id", category_choices(categories, "-- Aucune --"));
  form.add("mode_saisie", "Saisie en", FieldKind::select, {forms::required()})
      .choices("mode_saisie", {{"ttc", "TTC"}, {"ht", "HT"}});
  form.add("montant", "Montant (€)", FieldKind::text, {montant_rule()});
  form.add("tva_taux", "TVA", FieldKind::select, {forms::required()}).choices("tva_taux", kRates);
  // The two hidden amounts are not read back by amounts_input. What is saved is worked out from
  // the amount, the mode and the rate, so altering these fields changes nothing.
  form.add("montant_ht", "", FieldKind::hidden);
  form.add("montant_ttc", "", FieldKind::hidden);
  form.fill("mode_saisie", "ttc");
  form.fill("tva_taux", "20.00");
}

// Starts as a new expense dated today. For an edit the caller fills in the stored record
// afterwards, which replaces these defaults.
Form depense_form(const std::vector<DepenseCategorie>& categories) {
  Form form;
  add_amount_fields(form, categories);
  form.add("date_depense", "Date", FieldKind::date, {forms::required()});
  form.fill("date_depense", utils::iso_date(utils::local_today()));
  depense_binding().attach(form);
  return form;
}

// Starts as an active monthly template due today. The caller of an edit overwrites this with the
// stored template, including a cleared "is_active".
Form recurrence_form(const std::vector<DepenseCategorie>& categories) {
  Form form;
  add_amount_fields(form, categories);
  form.add("periodicite", "Périodicité", FieldKind::select, {forms::required()}).choices("periodicite", kPeriodicites);
  form.add("next_occurrence", "Prochaine échéance", FieldKind::date, {forms::required()});
  form.add("is_active", "Actif", FieldKind::checkbox);
  form.fill("periodicite", "mensuelle");
  form.fill("next_occurrence", utils::iso_date(utils::local_today()));
  form.fill("is_active", "y");
  recurrence_binding().attach(form);
  return form;
}

// The stored amount shown for editing: the TTC, entered as TTC, at the stored rate (a rate the list does
// not offer is added to it, so that saving unchanged keeps it).
void fill_amounts(Form& form, std::int64_t ttc, std::int64_t taux, std::int64_t categorie_id) {
  // An expense first typed as 100.00 HT at 20% comes back here as 120.00 TTC, since the TTC is
  // what gets passed in. The mode must be set along with the amount, or the 120.00 would be read
  // as HT.
  form.fill("mode_saisie", "ttc");
  form.fill("montant", utils::cents_text(ttc));
  const std::string rate = utils::cents_text(taux);
  // A reference to this form's own list, so the added rate concerns this one request and leaves
  // kRates alone.
  auto& choices = form.field("tva_taux").choices;
  bool offered = false;
  for (const auto& c : choices) offered = offered || c.first == rate;
  // A stored rate of 210 gives "2.10", which kRates lacks, so the entry "2.10%" is added.
  // rate_offered later searches this same list, which is why an edit calls fill_amounts before it
  // reads the post.
  if (!offered) choices.emplace_back(rate, rate + "%");
  form.fill("tva_taux", rate);
  form.fill("categorie_id", std::to_string(categorie_id));
}

std::string trimmed(std::string_view text) { return std::string(http::trim_blanks(text)); }

// Call it after validation. The 0 fallbacks stand for text that the form's rules have already
// refused, not for real amounts.
depenses::DepenseInput amounts_input(const Form& form) {
  depenses::DepenseInput in;
  in.categorie_id = form.integer("categorie_id").value_or(0);
  in.fournisseur = trimmed(form.value("fournisseur"));
  // Cents: "1 234,50" becomes 123450. Whether that is HT or TTC is told only by `mode`, so the two
  // must travel together.
  in.montant = utils::parse_cents(form.value("montant")).value_or(0);
  in.mode = form.value("mode_saisie");
  in.tva_taux = utils::parse_cents(form.value("tva_taux")).value_or(0);
  return in;
}

// The posted rate must be one the form offers (the stored one included when editing).
bool rate_offered(const Form& form) {
  // Compares texts, not numbers: "20" is refused although "20.00" is offered. This keeps a
  // hand-made post from bringing in a rate of its own.
  for (const auto& c : form.field("tva_taux").choices)
    if (c.first == form.value("tva_taux")) return true;
  return false;
}

// Pass the categories with the inactive ones included, or an older expense whose category was
// switched off would show none. An id not found gives null. Amounts go out as text made from the
// cents, with no floating point involved.
Json depense_row(const Depense& d, const std::vector<DepenseCategorie>& categories) {
  Json categorie = nullptr;
  for (const auto& c : categories)
    if (c.id == d.categorie_id) categorie = c.nom;
  return Json{{"id", d.id},
              {"date_depense", utils::iso_date(d.date_depense)},
              {"fournisseur", d.fournisseur},
              {"categorie", categorie},
              {"montant_ht", utils::cents_text(d.montant_ht)},
              {"tva_taux", utils::cents_text(d.tva_taux)},
              {"montant_tva", utils::cents_text(d.montant_tva)},
              {"montant_ttc", utils::cents_text(d.montant_ttc)},
              {"mode_paiement", d.mode_paiement ? Json(*d.mode_paiement) : Json(nullptr)},
              {"reference_facture", d.reference_facture ? Json(*d.reference_facture) : Json(nullptr)},
              {"recurrente", d.depense_recurrente_id.has_value()}};
}

// A whole number of the query string above 0; anything else is no filter.
std::optional<std::int64_t> positive_arg(std::string_view text) {
  // Eighteen digits at most keep the sum within 64 bits, where nineteen could overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // The filter list posts "0" for "Toutes", and this is where it becomes no filter.
  if (v == 0) return std::nullopt;
  return v;
}

http::Response depenses_list(ComptaPage& page) {
  ensure_depense_defaults(page);
  auto& s = page.db();
  const auto& args = page.req.args();
  // Loaded with the inactive ones, because depense_row needs their names. The search list below
  // offers only the active ones.
  const auto categories = DepenseCategorie::for_cabinet(s, page.cabinet_id(), false);
  models::DepenseFilter filter;
  filter.query = args.get("query");
  // An unreadable date gives no bound on that side, so the list is shown wider rather than
  // refused.
  filter.date_debut = utils::parse_day(args.get("date_debut"));
  filter.date_fin = utils::parse_day(args.get("date_fin"));
  filter.categorie_id = positive_arg(args.get("categorie_id"));
  filter.mode_paiement = args.get("mode_paiement");

  Form search;
  std::vector<DepenseCategorie> active;
  for (const auto& c : categories)
    if (c.is_active) active.push_back(c);
  search.add("query", "Recherche").add("date_debut", "Du", FieldKind::date).add("date_fin", "Au", FieldKind::date);
  search.add("categorie_id", "Catégorie", FieldKind::select).choices("categorie_id", category_choices(active, "Toutes"));
  search.fill("query", filter.query);
  // The dates go back as they were typed, even if they could not be read, while the category goes
  // back as it was understood.
  search.fill("date_debut", std::string(args.get("date_debut")));
  search.fill("date_fin", std::string(args.get("date_fin")));
  search.fill("categorie_id", filter.categorie_id ? std::to_string(*filter.categorie_id) : "0");

  // A page of 0 or below is raised to 1. The pagination then uses the page number the search
  // reports, not the one requested.
  const auto found = models::search_depenses(s, page.cabinet_id(), filter, std::max(page.int_arg("page", 1), 1),
                                             kDepensesPerPage);
  Json items = Json::array();
  for (const auto& d : found.items) items.push_back(depense_row(d, categories));
  const utils::Pagination pages(found.page, kDepensesPerPage, found.total);
  // The filters carried by the page links, each value encoded.
  std::string filters_query;
  // Begins each filter with "&" so the text can follow a link's page parameter, and leaves the
  // page number itself out. Encoding keeps a search for "a&b" in one piece: it becomes "a%26b"
  // instead of starting another parameter.
  for (const char* name : {"query", "date_debut", "date_fin", "categorie_id", "mode_paiement"})
    if (const auto v = args.get(name); !v.empty()) filters_query += std::string("&") + name + "=" + http::url_encode(v);
  audit(page, "view_depenses_list", "Consultation liste des dépenses");
  return page.render("comptabilite/depenses_list.html", Json{{"title", "Dépenses"},
                                                             {"depenses", pages.to_json(std::move(items))},
                                                             {"form", search.to_json()},
                                                             {"mode_paiement", filter.mode_paiement},
                                                             {"filters_query", filters_query}});
}

// Serves the first display as well as a refused post, whose errors are already in the form. The id
// is given only for an edit.
http::Response depense_page(ComptaPage& page, const Form& form, const char* title, const char* action,
                            std::optional<std::int64_t> id = std::nullopt) {
  Json context{{"title", title}, {"form", form.to_json()}, {"action", action}};
  if (id) context["depense_id"] = *id;
  return page.render("comptabilite/depense_form.html", context);
}

// A posted date the databases store and the schedule can step from (years 1900 to 2999).
std::optional<sql::Timestamp> posted_day(const Form& form, const char* name) {
  const auto& text = form.value(name);
  const auto day = utils::parse_day(text);
  // Comparing texts works because a year-first date sorts like the day it names: "1900-01-01" is
  // longer than "1900" and passes, "2999-12-31" sorts before "3000". The parse must succeed first,
  // since other text has no such order.
  if (!day || text < "1900" || text >= "3000") return std::nullopt;
  return day;
}

// Validates the posted expense form; on success the entry as the service takes it.
std::optional<depenses::DepenseInput> posted_depense(ComptaPage& page, Form& form) {
  // Returns nothing on a plain visit too, which is how the callers come to show the form. The
  // later checks run only when the field rules pass, and each stops at its own error, set on its
  // field so the page can show it.
  if (!forms::validate_on_submit(form, page.req)) return std::nullopt;
  if (!rate_offered(form)) {
    form.add_error("tva_taux", "Choix invalide.");
    return std::nullopt;
  }
  const auto day = posted_day(form, "date_depense");
  if (!day) {
    form.add_error("date_depense", "Date invalide.");
    return std::nullopt;
  }
  auto in = amounts_input(form);
  in.date_depense = *day;
  return in;
}

// The posted category must be an active one of the practice.
bool category_known(ComptaPage& page, Form& form, std::int64_t id) {
  // The practice is part of the lookup, so the id of another practice's category gets the same
  // answer as one that does not exist.
  const auto c = DepenseCategorie::find(page.db(), id, page.cabinet_id());
  if (c) return true;
  form.add_error("categorie_id", "Choix invalide.");
  return false;
}

http::Response create_depense(ComptaPage& page) {
  ensure_depense_defaults(page);
  Form form = depense_form(DepenseCategorie::for_cabinet(page.db(), page.cabinet_id(), true));
  auto in = posted_depense(page, form);
  // The order matters: `in` is empty on a visit or a refused form, and its category may be read
  // only after that test.
  if (!in || !category_known(page, form, in->categorie_id))
    return depense_page(page, form, "Nouvelle dépense", "create");
  // The returned record carries the amounts the service computed, and the audit line below takes
  // its TTC from there.
  const auto d = depenses::create_depense(page.db(), *in, page.actor());
  // The supplier as it was typed, the TTC as computed from the entry.
  audit(page, "create_depense",
        "Création dépense " + form.value("fournisseur") + " " + utils::french_amount(d.montant_ttc));
  return page.back("Dépense enregistrée.", "success", "comptabilite.depenses_list");
}

http::Response edit_depense(ComptaPage& page) {
  ensure_depense_defaults(page);
  const auto& d = page.record<Depense>();
  Form form = depense_form(DepenseCategorie::for_cabinet(page.db(), page.cabinet_id(), true));
  // Both fills come before posted_depense. On a visit they give the page its content, and on a
  // post they add the stored rate to the list against which the posted rate is checked.
  depense_binding().fill(form, d);
  fill_amounts(form, d.montant_ttc, d.tva_taux, d.categorie_id);
  auto in = posted_depense(page, form);
  if (!in || !category_known(page, form, in->categorie_id))
    return depense_page(page, form, "Modifier la dépense", "edit", d.id);
  // The audit entry names the supplier from the returned record, so it shows the new name rather
  // than the one held before the edit.
  const auto saved = depenses::update_depense(page.db(), d, *in, page.actor());
  audit(page, "update_depense", "Modification dépense " + saved.fournisseur);
  return page.back("Dépense mise à jour.", "success", "comptabilite.depenses_list");
}

http::Response delete_depense(ComptaPage& page) {
  // A copy, not a reference: the audit entry still needs the supplier and the id once the record
  // is deleted.
  const auto d = page.record<Depense>();
  depenses::delete_depense(page.db(), d);
  audit(page, "delete_depense", "Suppression dépense " + d.fournisseur + " (" + std::to_string(d.id) + ")");
  return page.back("Dépense supprimée.", "success", "comptabilite.depenses_list");
}

http::Response depenses_recurrentes_list(ComptaPage& page) {
  ensure_depense_defaults(page);
  auto& s = page.db();
  // Includes the inactive categories, so a template tied to one still shows its name.
  const auto categories = DepenseCategorie::for_cabinet(s, page.cabinet_id(), false);
  Json rows = Json::array();
  for (const auto& r : DepenseRecurrente::for_cabinet(s, page.cabinet_id())) {
    Json categorie = nullptr;
    for (const auto& c : categories)
      if (c.id == r.categorie_id) categorie = c.nom;
    // A stored value without a label in kPeriodicites is shown as it is instead of leaving the
    // column blank.
    std::string periodicite = r.periodicite;
    for (const auto& [value, label] : kPeriodicites)
      if (value == r.periodicite) periodicite = label;
    rows.push_back(Json{{"id", r.id},
                        {"fournisseur", r.fournisseur},
                        {"categorie", categorie},
                        {"montant_ht", utils::cents_text(r.montant_ht)},
                        {"tva_taux", utils::cents_text(r.tva_taux)},
                        {"montant_ttc", utils::cents_text(r.montant_ttc)},
                        {"periodicite", periodicite},
                        {"next_occurrence", utils::iso_date(r.next_occurrence)},
                        {"last_generation", utils::iso_day(r.last_generation)},
                        {"is_active", r.is_active}});
  }
  audit(page, "view_depenses_recurrentes", "Consultation modèles récurrents");
  return page.render("comptabilite/recurrentes_list.html",
                     Json{{"title", "Dépenses récurrentes"}, {"recurrentes", std::move(rows)}});
}

http::Response recurrence_page(ComptaPage& page, const Form& form, const char* title, const char* action,
                               std::optional<std::int64_t> id = std::nullopt) {
  Json context{{"title", title}, {"form", form.to_json()}, {"action", action}};
  if (id) context["recurrence_id"] = *id;
  return page.render("comptabilite/depense_recurrente_form.html", context);
}

// Same order of checks as posted_depense, with one difference: the category is looked up here, so
// the callers need only test the result.
std::optional<depenses::RecurrenceInput> posted_recurrence(ComptaPage& page, Form& form) {
  if (!forms::validate_on_submit(form, page.req)) return std::nullopt;
  if (!rate_offered(form)) {
    form.add_error("tva_taux", "Choix invalide.");
    return std::nullopt;
  }
  const auto day = posted_day(form, "next_occurrence");
  if (!day) {
    form.add_error("next_occurrence", "Date invalide.");
    return std::nullopt;
  }
  depenses::RecurrenceInput in;
  // The nested entry gets no expense date of its own. For a template the date that counts is
  // next_occurrence, set below.
  in.montants = amounts_input(form);
  in.periodicite = form.value("periodicite");
  in.next_occurrence = *day;
  in.is_active = form.checked("is_active");
  if (!category_known(page, form, in.montants.categorie_id)) return std::nullopt;
  return in;
}

http::Response create_depense_recurrente(ComptaPage& page) {
  ensure_depense_defaults(page);
  Form form = recurrence_form(DepenseCategorie::for_cabinet(page.db(), page.cabinet_id(), true));
  // A plain visit and a refused post both give an empty result and lead to the same page, the
  // second with its errors.
  const auto in = posted_recurrence(page, form);
  if (!in) return recurrence_page(page, form, "Nouvelle dépense récurrente", "create");
  const auto r = depenses::create_recurrence(page.db(), *in, page.actor());
  audit(page, "create_depense_recurrente", "Création récurrence " + r.fournisseur);
  return page.back("Dépense récurrente créée.", "success", "comptabilite.depenses_recurrentes_list");
}

http::Response edit_depense_recurrente(ComptaPage& page) {
  ensure_depense_defaults(page);
  const auto& r = page.record<DepenseRecurrente>();
  Form form = recurrence_form(DepenseCategorie::for_cabinet(page.db(), page.cabinet_id(), true));
  // As for an expense, the stored template must be filled in before the post is read, so that its
  // rate is among those accepted.
  recurrence_binding().fill(form, r);
  fill_amounts(form, r.montant_ttc, r.tva_taux, r.categorie_id);
  const auto in = posted_recurrence(page, form);
  if (!in) return recurrence_page(page, form, "Modifier la dépense récurrente", "edit", r.id);
  const auto saved = depenses::update_recurrence(page.db(), r, *in, page.actor());
  audit(page, "update_depense_recurrente", "Modification récurrence " + saved.fournisseur);
  return page.back("Dépense récurrente mise à jour.", "success", "comptabilite.depenses_recurrentes_list");
}

http::Response delete_depense_recurrente(ComptaPage& page) {
  // Copied for the same reason as in delete_depense: the name and id are used after the deletion.
  const auto r = page.record<DepenseRecurrente>();
  depenses::delete_recurrence(page.db(), r);
  audit(page, "delete_depense_recurrente",
        "Suppression récurrence " + r.fournisseur + " (" + std::to_string(r.id) + ")");
  return page.back("Récurrence supprimée.", "success", "comptabilite.depenses_recurrentes_list");
}

http::Response generate_recurrent_depenses(ComptaPage& page) {
  // Today's local date is the limit for what counts as due. The result is used only for its size,
  // and when nothing is due the user is told that 0 expenses were generated.
  const auto made = depenses::generate_due(page.db(), page.cabinet_id(), page.actor().user_id, utils::local_today());
  const auto n = std::to_string(made.size());
  audit(page, "generate_depenses_recurrentes", "Génération de " + n + " dépenses récurrentes");
  return page.back(n + " dépense(s) générée(s).", "success", "comptabilite.depenses_list");
}

Form categorie_form() {
  Form form;
  // Two forms share the categories page and both have a "nom" and a "submit". The prefix keeps
  // them apart in the post, where depenses_categories looks for "cat-submit", while code here goes
  // on using the short names.
  form.prefix("cat");
  form.add("cat_id", "", FieldKind::hidden);
  form.add("nom", "Nom", FieldKind::text, {forms::required(), forms::length(std::nullopt, 100)});
  std::vector<std::pair<std::string, std::string>> types;
  for (const auto& [value, label] : DepenseCategorie::kTypes) types.emplace_back(value, label);
  form.add("type", "Type", FieldKind::select, {forms::required()}).choices("type", std::move(types));
  form.add("is_active", "Actif", FieldKind::checkbox);
  form.add("submit", "Enregistrer", FieldKind::submit);
  // Defaults for a new category; choosing one to edit replaces them.
  form.fill("type", "variable");
  form.fill("is_active", "y");
  categorie_binding().attach(form);
  return form;
}

Form sous_categorie_form(const std::vector<DepenseCategorie>& categories) {
  Form form;
  form.prefix("sous");
  form.add("sous_id", "", FieldKind::hidden);
  // No "0" entry is offered, because a sub-category must have a parent. The caller passes the
  // inactive categories as well, so a sub-category under one of them can still be edited.
  form.add("categorie_id", "Catégorie", FieldKind::select, {forms::required()})
      .choices("categorie_id", category_choices(categories, nullptr));
  form.add("nom", "Nom", FieldKind::text, {forms::required(), forms::length(std::nullopt, 100)});
  form.add("is_active", "Actif", FieldKind::checkbox);
  form.add("submit", "Enregistrer", FieldKind::submit);
  form.fill("is_active", "y");
  sous_categorie_binding().attach(form);
  return form;
}

// "Nom : Ce champ est obligatoire. ; Type : Choix invalide."
std::string errors_by_field(const Form& form) {
  // A field with several errors repeats its label before each one. Hidden fields have an empty
  // label and are named by their field name instead.
  std::string out;
  for (const auto& f : form.fields())
    for (const auto& e : f.errors) out += (out.empty() ? "" : " ; ") + (f.label.empty() ? f.name : f.label) + " : " + e;
  return out;
}

// An identifier posted in a hidden field: empty is a new record; anything but a whole number is one
// the practice cannot have.
std::optional<std::int64_t> posted_id(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // "abc" or "0" becomes -1, an id that matches no record, so the save is treated as an update of
  // something missing. Returning nothing would turn a damaged id into a new record.
  return positive_arg(text).value_or(-1);
}

// Saves one of the two forms, then back to the page; a refusal is flashed after its French beginning, never
// the database's text.
template <class Save>
http::Response save_category_form(ComptaPage& page, bool update, const std::string& failure, Save&& save) {
  // The route itself asks only for the right to read, so the right to create or update has to be
  // checked here, before the save runs.
  if (!page.role_may("comptabilite", update ? "update" : "create"))
    return page.back(kComptaRefusal, "error", "comptabilite.depenses_categories");
  // Passed on by address, which holds because the submit call below runs while this function is
  // still active.
  const web::Texts texts{.failure = failure + "erreur inattendue, rien n'a été enregistré.", .prefix = failure,
                         .log = failure};
  const auto back = [&] { return page.redirect("comptabilite.depenses_categories"); };
  // The save runs inside the submit wrapper, so an error raised in it is answered with the texts
  // above instead of leaving this page as a raw failure.
  return web::submit(
      page, true, back,
      [&] {
        save();
        return back();
      },
      {.texts = &texts, .not_found_refused = true});
}

// One address shows the page and receives both forms. It first prepares the two forms, prefilled
// for an edit if asked, then handles the one that was posted. A successful save returns a
// redirect, while a refusal falls through to the display below with the typed values and their
// errors.
http::Response depenses_categories(ComptaPage& page) {
  ensure_depense_defaults(page);
  auto& s = page.db();
  const auto actor = page.actor();
  const auto& args = page.req.args();
  // The submit button's prefixed name tells which form was sent. A script that posts without it
  // would be taken for neither and would only get the page.
  const bool cat_posted = forms::is_submitted(page.req) && page.req.form().contains("cat-submit");
  const bool sous_posted = forms::is_submitted(page.req) && page.req.form().contains("sous-submit");
  // Read before the save, which does no harm to the display: after a successful save the redirect
  // loads the page afresh.
  auto categories = DepenseCategorie::for_cabinet(s, actor.cabinet_id, false);
  Form cat = categorie_form();
  Form sous = sous_categorie_form(categories);

  std::optional<std::int64_t> edit_cat_id, edit_sous_id;
  // Skipped when this form was posted, so the stored record does not overwrite what the user has
  // just typed.
  if (!cat_posted && !args.get("edit_cat").empty()) {
    // A value that is not a whole number above 0 is searched as -1 and so ends in the same 404 as
    // an unknown or foreign id.
    const auto c = DepenseCategorie::find(s, positive_arg(args.get("edit_cat")).value_or(-1), actor.cabinet_id);
    if (!c) throw http::HttpError(404);
    edit_cat_id = c->id;
    categorie_binding().fill(cat, *c);
  }
  if (!sous_posted) {
    // Editing takes precedence: new_sous_cat, which merely preselects the parent for a new
    // sub-category, is looked at only when edit_sous is absent.
    if (!args.get("edit_sous").empty()) {
      const auto sc =
          DepenseSousCategorie::find_in_cabinet(s, positive_arg(args.get("edit_sous")).value_or(-1), actor.cabinet_id);
      if (!sc) throw http::HttpError(404);
      edit_sous_id = sc->id;
      sous_categorie_binding().fill(sous, *sc);
    } else if (!args.get("new_sous_cat").empty()) {
      sous.fill("categorie_id", std::string(args.get("new_sous_cat")));
    }
  }

  if (cat_posted) {
    // process must precede validate and the reads below; until then the form holds its defaults or
    // the edited record, not the post.
    cat.process(forms::request_input(page.req));
    if (cat.validate()) {
      depenses::CategorieInput in;
      in.id = posted_id(cat.value("cat_id"));
      in.nom = trimmed(cat.value("nom"));
      in.type = cat.value("type");
      in.is_active = cat.checked("is_active");
      // The lambda refers to `in` and `actor` on this stack frame, which is sound because
      // save_category_form runs it before returning. Whether an id was posted decides the right
      // required, the audit action and the message alike.
      return save_category_form(page, in.id.has_value(), "Erreur lors de l'enregistrement de la catégorie: ", [&] {
        const auto saved = depenses::save_categorie(s, in, actor);
        audit(page, in.id ? "update_depense_categorie" : "create_depense_categorie",
              std::string(in.id ? "Modif catégorie " : "Création catégorie ") + saved.nom);
        // Only flashes, as the redirect comes from save_category_form. It stands after the save
        // and the audit so that an exception in either shows no success.
        page.flash(in.id ? "Catégorie mise à jour." : "Catégorie créée.", "success");
      });
    }
    // Two messages: a general one, then the errors listed by field.
    page.flash("Erreur dans le formulaire catégorie.", "error");
    page.flash(errors_by_field(cat), "error");
  }
  if (sous_posted) {
    sous.process(forms::request_input(page.req));
    if (sous.validate()) {
      depenses::SousCategorieInput in;
      in.id = posted_id(sous.value("sous_id"));
      // The rule on the field requires a parent, so 0 is only a fallback for an unreadable value,
      // left for the service to deal with.
      in.categorie_id = sous.integer("categorie_id").value_or(0);
      in.nom = trimmed(sous.value("nom"));
      in.is_active = sous.checked("is_active");
      return save_category_form(page, in.id.has_value(), "Erreur lors de l'enregistrement de la sous-catégorie: ",
                                [&] {
                                  const auto saved = depenses::save_sous_categorie(s, in, actor);
                                  audit(page, in.id ? "update_depense_sous_categorie" : "create_depense_sous_categorie",
                                        std::string(in.id ? "Modif sous-catégorie " : "Création sous-catégorie ") +
                                            saved.nom);
                                  page.flash(in.id ? "Sous-catégorie mise à jour." : "Sous-catégorie créée.", "success");
                                });
    }
    page.flash("Erreur dans le formulaire sous-catégorie.", "error");
    page.flash(errors_by_field(sous), "error");
  }

  Json cats = Json::array();
  Json map = Json::object();
  for (const auto& c : categories) {
    // The stored type serves as its own label when kTypes does not know it.
    std::string type_label = c.type;
    for (const auto& [value, label] : DepenseCategorie::kTypes)
      if (value == c.type) type_label = label;
    cats.push_back(Json{{"id", c.id}, {"nom", c.nom}, {"type", c.type}, {"type_label", type_label},
                        {"is_active", c.is_active}});
    // Gives a category without sub-categories an empty list, so the page finds an entry for each
    // category shown. Keys are texts because JSON objects allow no others.
    map[std::to_string(c.id)] = Json::array();
  }
  for (const auto& sc : DepenseSousCategorie::for_cabinet(s, actor.cabinet_id))
    map[std::to_string(sc.categorie_id)].push_back(Json{{"id", sc.id}, {"nom", sc.nom}, {"is_active", sc.is_active}});
  // Reached by visits and refused posts; a successful save has returned earlier with its own
  // entry.
  audit(page, "view_depenses_categories", "Gestion catégories dépenses");
  return page.render("comptabilite/categories_depenses.html",
                     Json{{"title", "Catégories de dépenses"},
                          {"categories", std::move(cats)},
                          {"sous_categories_map", std::move(map)},
                          {"cat_form", cat.to_json()},
                          {"sous_form", sous.to_json()},
                          {"edit_cat_id", edit_cat_id ? Json(*edit_cat_id) : Json(nullptr)},
                          {"edit_sous_id", edit_sous_id ? Json(*edit_sous_id) : Json(nullptr)}});
}

// The active sub-categories of a category of the practice; another practice's category has none.
http::Response api_depenses_sous_categories(ComptaPage& page) {
  // Starts as an array, so a category with no sub-categories answers with an empty list and not
  // with null.
  Json items = Json::array();
  for (const auto& sc :
       DepenseSousCategorie::for_cabinet(page.db(), page.cabinet_id(), page.req.param_int("categorie_id")))
    items.push_back(Json{{"id", sc.id}, {"nom", sc.nom}});
  return http::Response::json(Json{{"items", std::move(items)}});
}

http::Response api_get_parametres(ComptaPage& page) {
  // The same object the act pages receive as "params", so a key changed in to_dict affects both
  // the scripts and those pages.
  return http::Response::json(models::ParametresComptabilite::get_parametres(page.db(), page.cabinet_id()).to_dict());
}

}  // namespace

void depense_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  // Page routes send a refused user to a path outside this group, while may_json gives a text to
  // the routes with the JSON policy. Choose by what the caller expects to receive.
  const auto may = [&](const char* action) { return guard.permission("comptabilite", action, "", "/dashboard"); };
  const auto may_json = [&](const char* action) {
    return guard.permission("comptabilite", action, "Permissions insuffisantes");
  };
  // Another practice's record looks like a missing one.
  const web::RecordTexts texts{{}, {}, {}, {}, 404};
  // Added after the permission in the routes that carry an id. The handlers fetch their record
  // without checking its practice, so a new route on one record needs this guard.
  const auto depense = guard.record<Depense>("depense_id", texts);
  const auto recurrence = guard.record<DepenseRecurrente>("recurrence_id", texts);
  // A refused deletion of a template returns to the list of templates instead of the general
  // dashboard.
  const auto to_templates = guard.permission("comptabilite", "delete", "", "/comptabilite/depenses/recurrentes");
  // The int converter keeps "/depenses/categories" and similar paths from being taken for an
  // expense id. The categories route asks only for "read" even though it accepts posts, because
  // save_category_form checks the stronger right itself.
  group.routes({
      {"/depenses", "depenses_list", http::GET, depenses_list, may("read"), {}, {}, false, no_superadmin},
      {"/depenses/create", "create_depense", http::GET | http::POST, create_depense, may("create"), {}, {}, false,
       no_superadmin},
      {"/depenses/recurrentes", "depenses_recurrentes_list", http::GET, depenses_recurrentes_list, may("read"), {}, {},
       false, no_superadmin},
      {"/depenses/recurrentes/create", "create_depense_recurrente", http::GET | http::POST, create_depense_recurrente,
       may("create"), {}, {}, false, no_superadmin},
      {"/depenses/recurrentes/generate", "generate_recurrent_depenses", http::POST, generate_recurrent_depenses,
       may_json("create"), {}, web::Policy::json(), false, no_superadmin},
      {"/depenses/recurrentes/<int:recurrence_id>/edit", "edit_depense_recurrente", http::GET | http::POST,
       edit_depense_recurrente, may("update") + recurrence, {}, {}, false, no_superadmin},
      {"/depenses/recurrentes/<int:recurrence_id>/delete", "delete_depense_recurrente", http::POST,
       delete_depense_recurrente, to_templates + recurrence, {}, {}, false, no_superadmin},
      {"/depenses/categories", "depenses_categories", http::GET | http::POST, depenses_categories, may("read"), {}, {},
       false, no_superadmin},
      {"/depenses/<int:depense_id>/edit", "edit_depense", http::GET | http::POST, edit_depense,
       may("update") + depense, {}, {}, false, no_superadmin},
      {"/depenses/<int:depense_id>/delete", "delete_depense", http::POST, delete_depense, may("delete") + depense, {},
       {}, false, no_superadmin},
      {"/api/depenses/sous-categories/<int:categorie_id>", "api_depenses_sous_categories", http::GET,
       api_depenses_sous_categories, may_json("read"), {}, web::Policy::json(), false, no_superadmin},
      {"/api/parametres", "api_get_parametres", http::GET, api_get_parametres, may_json("read"), {},
       web::Policy::json(), false, no_superadmin},
  });
}

}  // namespace qn::comptabilite
