// The assessment pages: the list of every assessment the user may see, grouped by patient; creation from
// the user's template; the assessment page and its edit form with the author's template; validation;
// the patient's list; deletion from a page and from a script.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/services/ai/ai_service.hpp"
#include "app/bilans/bilan_form.hpp"
#include "app/bilans/bilan_queries.hpp"
#include "app/bilans/deletion_writer.hpp"
#include "app/bilans/edit_writer.hpp"
#include "app/bilans/group.hpp"
#include "app/bilans/pages.hpp"
#include "app/bilans/result_files.hpp"
#include "app/bilans/template_layout.hpp"
#include "app/bilans/validation_writer.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/bilans/bilan_service.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/web/submit.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bilans {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Bilan;
using models::Patient;

constexpr const char* kDashboard = "/dashboard";

// What the user reads of a failed AI report after the save's own text: the service's own French text, never
// a database's or a library's message (those go to the log).
web::Partial ai_report_step(const std::string& lead, const std::string& log) {
  return {.lead = lead + " mais erreur lors de la génération IA: ",
          .otherwise = "erreur interne, le rapport n'a pas été produit.",
          .log = log};
}
constexpr const char* kBilanNotYours = "Accès refusé. Ce bilan ne vous appartient pas.";
constexpr int kListLimit = 1000;

http::UrlValues bilan_values(std::int64_t id) { return {{"bilan_id", std::to_string(id)}}; }
http::UrlValues patient_values(std::int64_t id) { return {{"id", std::to_string(id)}}; }

std::optional<std::int64_t> bilan_owner(const Bilan& b) { return b.orthophoniste_id; }
const web::Sharing<Bilan> kBilanSharing{"bilans", &bilan_owner};

void drop_dashboard_cache(BilanPage& page) {
  if (page.deps.redis) page.deps.redis->delete_cache("dashboard_stats:" + std::to_string(page.cabinet_id()) + ":*");
}

// The errors of a form as the log and the flash show them: {'field': ['message', ...], ...}.
std::string errors_text(const std::map<std::string, std::vector<std::string>>& errors) {
  std::string out = "{";
  for (const auto& [field, messages] : errors) {
    if (out.size() > 1) out += ", ";
    out += "'" + field + "': [";
    for (std::size_t i = 0; i < messages.size(); ++i) out += (i ? ", '" : "'") + messages[i] + "'";
    out += "]";
  }
  return out + "}";
}

// The names of the assessment's columns: a built-in field that names one keeps its value there.
const std::set<std::string, std::less<>>& bilan_columns() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& c : Bilan::fields().table().columns) out.insert(c.name);
    return out;
  }();
  return names;
}

// What the page posted for one of the template's own fields (a built-in field without column posts
// under the form's name): a list for the multiple kinds, empty entries dropped; the text otherwise.
Json posted_value(BilanPage& page, const BilanForm& form, const models::BilanTemplateField& f) {
  const auto& posted = page.req.form();
  if (f.is_system && form.has(f.technical_name)) return Json(form.value(f.technical_name));
  const std::string name = "custom_" + f.technical_name;
  if (f.field_type == "multiselect" || f.field_type == "checkboxgroup") {
    Json list = Json::array();
    for (auto& v : posted.get_all(name))
      if (!v.empty()) list.push_back(std::move(v));
    return list;
  }
  const std::string* v = posted.find(name);
  return v ? Json(*v) : Json(nullptr);
}

bool empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty());
}

bool holds_value(const models::BilanTemplateField& f) {
  return f.field_type != "section" && f.field_type != "image" && !(f.is_system && bilan_columns().count(f.technical_name));
}

// The values of the template's own fields that a submission carries, for the new-assessment page: the
// fields the page showed, by technical name, empty ones left out.
Json posted_custom_values(BilanPage& page, const BilanForm& form, sql::Session& s, const TemplateLayout& layout) {
  const auto carried = carried_fields(s, layout);
  Json out = Json::object();
  for (const auto& f : layout.all_fields(s)) {
    if (!holds_value(f) || !carried.count(f.technical_name)) continue;
    Json v = posted_value(page, form, f);
    if (!empty_value(v)) out[f.technical_name] = std::move(v);
  }
  return out;
}

// The page's form with the practice's types; a GET shows the record's values, a POST what was posted.
std::optional<std::int64_t> first_type(const BilanForm& form) {
  const auto& choices = form.choices("type_bilan");
  for (const auto& [code, label] : choices) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), id);
    if (ec == std::errc() && end == code.data() + code.size()) return id;
  }
  return std::nullopt;
}

// The technical name of a practice type, "orthoptique" when none is chosen or it is not the practice's.
std::string type_name_of(sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> type_id) {
  if (type_id)
    for (const auto& t : models::AssessmentType::get_for_cabinet(s, cabinet_id))
      if (t.id == *type_id) return t.technical_name;
  return "orthoptique";
}

// The stored paths of the files uploaded with the form, by field; a file the writer does not store
// leaves its field out.
std::map<std::string, std::string> store_result_files(BilanPage& page, std::int64_t patient_id) {
  std::map<std::string, std::string> out;
  for (const auto& field : BilanForm::file_fields()) {
    const http::UploadedFile* file = page.req.file(field);
    if (!file || file->filename.empty()) continue;
    if (auto path = save_uploaded_file(page, file, "bilans", patient_id)) out[field] = *path;
  }
  return out;
}

void set_result_path(Bilan& b, const std::string& field, const std::string& path) {
  if (field == "resultat_dem_test") b.resultat_dem_test = path;
  else if (field == "resultat_pvse") b.resultat_pvse = path;
  else if (field == "resultat_tvps") b.resultat_tvps = path;
  else if (field == "resultat_mvpt4") b.resultat_mvpt4 = path;
  else if (field == "resultat_dtvp") b.resultat_dtvp = path;
}

std::string chosen_provider(BilanPage& page, const char* first, const char* second) {
  std::string p = page.req.form().get(first);
  if (p.empty()) p = page.req.form().get(second);
  return p;
}

Json form_context_json(const BilanForm& form) { return form.context(); }

Response render_form_page(BilanPage& page, const BilanForm& form, const Patient& patient, const Bilan* bilan,
                          const TemplateLayout& layout, const Json& custom_data) {
  const Json form_json = form_context_json(form);
  FormPageInput in;
  in.form = &form_json;
  in.patient = &patient;
  in.bilan = bilan;
  in.layout = &layout;
  in.cabinet_id = page.cabinet_id();
  in.ai = page.deps.ai.get();
  in.custom_data = &custom_data;
  Json context = form_page_context(page.db(), in);
  context["title"] = bilan ? "Modifier le bilan" : "Nouveau bilan";
  return page.render("bilans/creer_modifier_bilan.html", context);
}

// The assessment service's part of these pages (listing, creation, deletion) and the billing steps.

// A row of the list page: only what the page prints, in an object sized once (an ordered object grows
// by copying its members, which on a thousand rows is most of the page's time).
Json list_row(const bilans::BilanListLine& dto, const std::string& type_label) {
  Json row = Json::object();
  auto& members = row.get_ref<Json::object_t&>();
  members.reserve(5);
  members.emplace_back("id", dto.id);
  members.emplace_back("date_bilan_fr", utils::french_date(dto.date_bilan));
  members.emplace_back("type_label", type_label);
  members.emplace_back("praticien", dto.orthophoniste_prenom.value_or("") + " " + dto.orthophoniste_nom.value_or(""));
  members.emplace_back("valide", dto.statut == "valide");
  return row;
}

std::vector<bilans::BilanListLine> list_visible_bilans(BilanPage& page, const std::vector<std::int64_t>* authors,
                                                         int limit) {
  bilans::BilanListQuery query;
  query.per_page = limit;
  if (authors) {
    // Nobody to see: no query (an empty author list would mean every author).
    if (authors->empty()) return {};
    query.practitioner_ids = *authors;
  }
  return page.deps.bilan_service->list_lines(page.db(), page.viewer(), page.cabinet_id(), query);
}

// A column's value as the transfer record takes it: null for what the record leaves empty.
sql::Value dto_value(const Json& v) {
  if (v.is_boolean()) return sql::Value(v.get<bool>());
  if (v.is_number_integer()) return sql::Value(v.get<std::int64_t>());
  if (v.is_number()) return sql::Value(v.get<double>());
  if (v.is_string()) return sql::Value(v.get<std::string>());
  return sql::Value();
}

Bilan create_bilan_record(BilanPage& page, const Bilan& draft, const std::string& type, const Json& custom) {
  bilans::BilanCreateDTO dto;
  const Json columns = draft.to_dict();
  for (const auto& name : bilans::BilanCreateDTO::fields()) {
    if (name == "type_bilan" || !columns.contains(name)) continue;
    dto.set(name, dto_value(columns[name]));
  }
  dto.set("type_bilan", sql::Value(type));
  dto.set("patient_id", sql::Value(draft.patient_id));
  dto.set("cabinet_id", sql::Value(page.cabinet_id()));
  dto.set("orthophoniste_id", sql::Value(page.user().id));
  dto.set("assessment_type_id", sql::Value(draft.assessment_type_id));
  for (const auto& [name, value] : custom.items()) {
    if (value.is_array()) {
      std::vector<std::string> texts;
      for (const auto& v : value) texts.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      dto.custom_fields.emplace_back(name, std::move(texts));
    } else {
      dto.custom_fields.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  return page.deps.bilan_service->create(page.db(), dto, page.cabinet_id(), page.actor());
}

std::optional<std::int64_t> billing_create_for_bilan(BilanPage& page, const Bilan& bilan) {
  auto seance = services::ComptabiliteService::create_seance_from_bilan(page.db(), bilan);
  services::drop_billing_caches(page.deps.redis.get(), bilan.cabinet_id);
  return seance ? std::optional<std::int64_t>(seance->id) : std::nullopt;
}

void billing_update_for_bilan(BilanPage& page, const Bilan& bilan) {
  services::ComptabiliteService::update_seance_acte_for_bilan(page.db(), bilan);
  services::drop_billing_caches(page.deps.redis.get(), bilan.cabinet_id);
}

// A billing failure never undoes the assessment: it is logged, and the page says beside its success why
// nothing was billed, so a ticked « Ajouter en comptabilité » never passes for done.
void create_billing(BilanPage& page, const Bilan& bilan) {
  std::optional<std::int64_t> seance;
  const std::string id = std::to_string(bilan.id);
  web::partial(page, {.log = "Erreur création séance comptable pour bilan " + id + ": "},
               [&] { seance = billing_create_for_bilan(page, bilan); });
  if (seance) {
    QN_LOG_INFO("Séance comptable {} créée pour le bilan {}", *seance, bilan.id);
    return;
  }
  bool has_act = false;
  web::partial(page, {.log = "Erreur recherche de l'acte du bilan " + id + ": "}, [&] {
    has_act = services::ComptabiliteService::get_acte_type_for_bilan(page.db(), bilan).has_value();
  });
  if (!has_act) {
    QN_LOG_WARNING("Aucun type d'acte trouvé pour créer la séance comptable du bilan {}", bilan.id);
    page.flash("Aucune séance n'a été ajoutée en comptabilité : le cabinet n'a aucun acte pour ce type de bilan "
               "(Comptabilité › Types d'actes).",
               "warning");
  } else {
    page.flash("Aucune séance n'a été ajoutée en comptabilité : la séance comptable n'a pas pu être créée.", "warning");
  }
}

Response liste_tous_bilans(BilanPage& page) {
  const auto& user = page.user();
  if (user.is_patient())
    return page.back("Aucun profil patient associé à votre compte.", "warning", "main.dashboard");
  auto& s = page.db();
  const auto viewer = page.viewer();
  std::vector<std::int64_t> authors;
  const bool filtered = services::data_sharing::should_filter_by_practitioner(viewer);
  if (filtered) authors = services::data_sharing::get_accessible_user_ids(s, page.deps.redis.get(), viewer, "bilans");
  const auto rows = list_visible_bilans(page, filtered ? &authors : nullptr, kListLimit);

  // Grouped by patient, patients by name; each group keeps the list's order (newest first).
  struct Group {
    std::int64_t patient_id;
    const std::string* nom;
    const std::string* prenom;
    std::vector<const bilans::BilanListLine*> bilans;
  };
  static const std::string kNone;
  std::vector<Group> groups;
  std::unordered_map<std::int64_t, std::size_t> group_of;
  for (const auto& row : rows) {
    auto [it, added] = group_of.emplace(row.patient_id, groups.size());
    if (added)
      groups.push_back({row.patient_id, row.patient_nom ? &*row.patient_nom : &kNone,
                        row.patient_prenom ? &*row.patient_prenom : &kNone, {}});
    groups[it->second].bilans.push_back(&row);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const int by_name = a.nom->compare(*b.nom);
    return by_name != 0 ? by_name < 0 : *a.prenom < *b.prenom;
  });

  // Most lists show one or two types: each label is worked out once.
  std::vector<std::pair<std::string, std::string>> labels;
  const auto label_of = [&](const bilans::BilanListLine& dto) -> const std::string& {
    for (const auto& [type, label] : labels)
      if (type == dto.type_bilan) return label;
    return labels.emplace_back(dto.type_bilan, dto.type_label()).second;
  };
  Json shown = Json::array();
  shown.get_ref<Json::array_t&>().reserve(groups.size());
  for (const auto& g : groups) {
    Json patient = Json::object();
    auto& p = patient.get_ref<Json::object_t&>();
    p.reserve(3);
    p.emplace_back("id", g.patient_id);
    p.emplace_back("nom", *g.nom);
    p.emplace_back("prenom", *g.prenom);
    Json bilans = Json::array();
    auto& list = bilans.get_ref<Json::array_t&>();
    list.reserve(g.bilans.size());
    for (const auto* dto : g.bilans) list.push_back(list_row(*dto, label_of(*dto)));
    Json group = Json::object();
    auto& parts = group.get_ref<Json::object_t&>();
    parts.reserve(2);
    parts.emplace_back("patient", std::move(patient));
    parts.emplace_back("bilans", std::move(bilans));
    shown.push_back(std::move(group));
  }
  // Sized before the groups go in: a growing ordered object copies its members, here the whole list.
  Json context = Json::object();
  auto& members = context.get_ref<Json::object_t&>();
  members.reserve(3);
  members.emplace_back("title", "Bilans");
  members.emplace_back("patients_avec_bilans", std::move(shown));
  members.emplace_back("total_bilans", rows.size());
  return page.render("bilans/liste_tous_bilans.html", context);
}

// The new assessment as the form gives it, with its uploaded files; makes the author's template of the
// type when it is the first of its kind.
Bilan save_new(BilanPage& page, const BilanForm& form, const Patient& patient, const std::string& type,
               const Json& custom) {
  const auto files = store_result_files(page, patient.id);
  Bilan draft;
  form.populate(draft);
  for (const auto& [field, path] : files) set_result_path(draft, field, path);
  draft.patient_id = patient.id;
  draft.assessment_type_id = form.type_id();
  if (form.pressed("valider")) draft.statut = "valide";
  return create_bilan_record(page, draft, type, custom);
}

// After the saved creation: the AI report and the billing session asked for, each reported apart when it
// fails.
void after_creation(BilanPage& page, const BilanForm& form, Bilan& bilan, const Patient& patient) {
  const std::string provider = chosen_provider(page, "ai_provider", "ia_provider_choice");
  if (form.pressed("generer_rapport_ia") && !provider.empty()) {
    const auto step =
        ai_report_step("Bilan créé", "Erreur génération IA à la création du bilan " + std::to_string(bilan.id) + ": ");
    if (web::partial(page, step, [&] {
          page.deps.ai->generate_bilan_report(page.connections(), bilan, patient, page.cabinet_id(), provider,
                                              report_caller(page));
        }))
      page.flash("Bilan créé et rapport IA généré avec succès ! (fournisseur : " + provider + ")", "success");
  } else {
    page.flash("Bilan créé avec succès !", "success");
  }
  if (form.checked("ajouter_en_comptabilite")) create_billing(page, bilan);
}

Response creer_bilan(BilanPage& page) {
  const Patient& patient = page.record<Patient>();
  auto& s = page.db();
  BilanForm form = BilanForm::for_cabinet(s, page.cabinet_id());
  if (form.choices("type_bilan").empty())
    return page.back(
        "Aucun type de bilan n'est configuré pour votre cabinet. Veuillez d'abord créer des types de bilans dans "
        "Paramètres > Types de bilans.",
        "warning", "patients.view_patient", patient_values(patient.id));

  const bool submitted = form.validate_on_submit(page.req);
  if (!submitted && page.req.method == "GET") {
    // The first visit: the type asked for in the address (a whole number), else the first one; today's
    // age for the DEM panel.
    Bilan prefill;
    prefill.patient_id = patient.id;
    prefill.assessment_type_id = first_type(form);
    const int asked = page.int_arg("type_id", -1);
    if (asked != -1 && page.req.args().get("type_id") == std::to_string(asked)) prefill.assessment_type_id = asked;
    prefill.date_bilan = utils::local_today();
    if (patient.date_naissance != sql::Timestamp{}) prefill.dem_age = patient.get_age(utils::local_today());
    form.fill(prefill);
  }
  const std::string type = type_name_of(s, page.cabinet_id(), form.type_id());
  const auto layout = TemplateLayout::of_user(s, page.user().id, page.cabinet_id(), type);

  Json custom = Json::object();
  if (submitted) custom = posted_custom_values(page, form, s, layout);
  return web::submit(
      page, submitted, [&] { return render_form_page(page, form, patient, nullptr, layout, custom); },
      [&] {
        Bilan bilan = save_new(page, form, patient, type, custom);
        after_creation(page, form, bilan, patient);
        return page.redirect("bilans.voir_bilan", bilan_values(bilan.id));
      });
}

Response voir_bilan(BilanPage& page) {
  const Bilan& bilan = page.record<Bilan>();
  auto& s = page.db();
  const auto& user = page.user();
  services::audit::log_bilan_access(s, user.id, bilan.id, "view", page.actor().ctx,
                                    user.cabinet_id ? std::optional<std::int64_t>(user.cabinet_id) : std::nullopt);
  const auto patient = Patient::find(s, bilan.patient_id);
  if (!patient) throw http::HttpError(404);
  // Most often the reader wrote the assessment: the signed-in user is then its author, already loaded.
  const auto author = bilan.orthophoniste_id == user.id ? std::optional<models::User>(user)
                                                        : models::User::find(s, bilan.orthophoniste_id);
  // The author's template, from the record the route has loaded; the type is looked up once for the
  // template and the label.
  const auto type = bilan.type_names(s);
  const auto layout = bilan.cabinet_id == page.cabinet_id()
                          ? std::optional<TemplateLayout>(TemplateLayout::of_user(
                                s, bilan.orthophoniste_id, bilan.cabinet_id, type.technical_name))
                          : std::nullopt;
  ViewPageInput in;
  in.bilan = &bilan;
  in.patient = &*patient;
  in.author = author ? &*author : nullptr;
  in.layout = layout ? &*layout : nullptr;
  in.type_label = &type.label;
  in.can_edit = page.role_may("bilans", "update");
  in.can_delete = user.is_admin() || user.is_orthoptiste();
  Json context = view_page_context(s, in);
  context["title"] = "Bilan - " + patient->prenom + " " + patient->nom;
  return page.render("bilans/voir_bilan.html", context);
}

bool dem_measured(const Bilan& b) {
  const auto set = [](const auto& v) { return v && *v != 0; };
  return set(b.dem_vertical_a) || set(b.dem_vertical_b) || set(b.dem_horizontal) || set(b.dem_substitution) ||
         set(b.dem_omission) || set(b.dem_addition) || set(b.dem_transposition) ||
         (b.dem_classification && !b.dem_classification->empty());
}

// The edit page: the stored values in the template's own fields on a GET, what was posted when a
// submission is shown again (after the form's refusal, flashed and logged with its errors).
Response show_edit(BilanPage& page, const BilanForm& form, const Bilan& bilan, const Patient& patient,
                   const TemplateLayout& layout, bool submitted) {
  auto& s = page.db();
  Json custom = Json::object();
  if (page.req.method == "GET") {
    const auto rows = edit_writer::value_rows(s, bilan.id);
    for (const auto& f : layout.all_fields(s))
      if (auto it = rows.find(f.id); it != rows.end()) custom[f.technical_name] = it->second.get_value();
  } else {
    if (!submitted) {
      const std::string errors = errors_text(form.errors());
      page.flash("Erreur de validation du formulaire: " + errors, "error");
      QN_LOG_ERROR("Validation échouée pour modifier_bilan {} - Erreurs: {}", bilan.id, errors);
    }
    custom = posted_custom_values(page, form, s, layout);
  }
  return render_form_page(page, form, patient, &bilan, layout, custom);
}

// The record as the edit form leaves it, and the values of the template's fields the page carried.
void save_edit(BilanPage& page, BilanForm& form, Bilan& bilan) {
  auto& s = page.db();
  const auto layout = edit_writer::author_template(s, bilan);
  const auto fields = layout.all_fields(s);
  const auto carried = carried_fields(s, layout);
  auto rows = edit_writer::value_rows(s, bilan.id);
  for (const auto& [field, path] : store_result_files(page, bilan.patient_id)) set_result_path(bilan, field, path);
  // A built-in field the page did not carry (disabled by the author) keeps its column.
  std::set<std::string, std::less<>> kept;
  for (const auto& f : fields)
    if (f.is_system && !carried.count(f.technical_name)) kept.insert(f.technical_name);
  for (const auto& name : carried) kept.erase(name);
  const bool keep_date = form.value("date_bilan").empty();
  form.populate(bilan, [&](std::string_view field) {
    if (field == "type_bilan" || field == "patient_id") return false;
    if (field == "date_bilan" && keep_date) return false;
    return !kept.count(field);
  });
  if (!dem_measured(bilan)) {
    bilan.dem_results_json.reset();
    bilan.dem_charts_json.reset();
    bilan.dem_chart_type.reset();
  }
  if (form.pressed("valider")) bilan.statut = "valide";
  bilan.date_modification = sql::utc_now();
  // The template's own fields: the carried ones take what was posted; the others keep their values.
  std::vector<std::pair<std::int64_t, Json>> values;
  for (const auto& f : fields)
    if (holds_value(f) && carried.count(f.technical_name)) values.emplace_back(f.id, posted_value(page, form, f));
  edit_writer::save_edit(s, page.actor(), bilan, rows, values);
}

// After the saved edit: the AI report asked for, then the billing session brought in line, each reported
// apart when it fails.
void after_edit(BilanPage& page, const BilanForm& form, Bilan& bilan, const Patient& patient, bool was_draft) {
  const std::string id = std::to_string(bilan.id);
  if (form.pressed("generer_rapport_ia")) {
    const std::string provider = chosen_provider(page, "ia_provider_choice", "ai_provider");
    if (web::partial(page, ai_report_step("Bilan modifié", "Erreur génération IA à la modification du bilan " + id + ": "),
                     [&] {
                       page.deps.ai->generate_bilan_report(
                           page.connections(), bilan, patient, page.cabinet_id(),
                           provider.empty() ? std::nullopt : std::optional<std::string>(provider), report_caller(page));
                     }))
      page.flash("Bilan modifié et rapport IA généré avec succès ! (Provider: " +
                     (provider.empty() ? bilan.ia_provider_utilise.value_or("") : provider) + ")",
                 "success");
  } else {
    page.flash("Bilan modifié avec succès !", "success");
  }
  drop_dashboard_cache(page);
  // A draft made before the practice had its acts is billed when it is completed, as a new one is.
  bool bill = false;
  web::partial(page,
               {.lead = "Le bilan est enregistré, mais la séance comptable n'a pas pu être mise à jour.",
                .log = "Erreur mise à jour séance comptable pour bilan " + id + ": "},
               [&] {
                 bill = was_draft && form.checked("ajouter_en_comptabilite") &&
                        !services::ComptabiliteService::get_seance_from_bilan(page.db(), bilan.id);
                 if (!bill) billing_update_for_bilan(page, bilan);
               });
  if (bill) create_billing(page, bilan);
}

Response modifier_bilan(BilanPage& page) {
  Bilan& bilan = page.record<Bilan>();
  auto& s = page.db();
  const auto patient = Patient::find(s, bilan.patient_id);
  if (!patient) throw http::HttpError(404);
  // The author's template: a colleague who shares the assessment sees and writes the author's fields.
  const auto layout = TemplateLayout::of_bilan(s, bilan);
  BilanForm form = BilanForm::for_cabinet(s, page.cabinet_id());
  form.fill(bilan);
  const bool submitted = form.validate_on_submit(page.req);
  return web::submit(
      page, submitted, [&] { return show_edit(page, form, bilan, *patient, layout, submitted); },
      [&] {
        const bool was_draft = bilan.statut == "brouillon";
        save_edit(page, form, bilan);
        after_edit(page, form, bilan, *patient, was_draft);
        return page.redirect("bilans.voir_bilan", bilan_values(bilan.id));
      });
}

Response valider_bilan(BilanPage& page) {
  const Bilan& bilan = page.record<Bilan>();
  if (bilan.statut == "valide")
    return page.back("Ce bilan est déjà validé.", "info", "bilans.voir_bilan", bilan_values(bilan.id));
  validation_writer::validate_bilan(page.db(), page.actor(), bilan);
  drop_dashboard_cache(page);
  return page.back("Bilan validé avec succès !", "success", "bilans.voir_bilan", bilan_values(bilan.id));
}

Response liste_bilans_patient(BilanPage& page) {
  const Patient& patient = page.record<Patient>();
  if (page.user().is_patient()) throw http::HttpError(403);
  auto& s = page.db();
  const auto viewer = page.viewer();
  std::vector<std::int64_t> authors;
  const bool filtered = services::data_sharing::should_filter_by_practitioner(viewer);
  if (filtered) authors = services::data_sharing::get_accessible_user_ids(s, page.deps.redis.get(), viewer, "bilans");
  Json bilans = Json::array();
  for (const Bilan& b : queries::patient_bilans(s, page.cabinet_id(), patient.id, filtered ? &authors : nullptr)) {
    Json d = b.to_dict();
    d["type_label"] = b.type_label(s);
    d["date_bilan_fr"] = utils::french_date(b.date_bilan);
    bilans.push_back(std::move(d));
  }
  return page.render("bilans/liste_bilans_patient.html",
                     {{"title", "Bilans - " + patient.prenom + " " + patient.nom},
                      {"patient", Json{{"id", patient.id},
                                       {"nom", patient.nom},
                                       {"prenom", patient.prenom},
                                       {"full_name", patient.prenom + " " + patient.nom}}},
                      {"bilans", std::move(bilans)}});
}

Response delete_bilan(BilanPage& page) {
  const std::int64_t id = page.req.param_int("bilan_id");
  if (page.req.method == "GET") return page.redirect("bilans.voir_bilan", bilan_values(id));
  auto& s = page.db();
  if (auto b = Bilan::find(s, id); b && b->cabinet_id == page.cabinet_id()) {
    if (!services::data_sharing::can_access_resource(s, page.deps.redis.get(), page.viewer(), Bilan::kModelName,
                                                     b->cabinet_id, b->orthophoniste_id, "bilans"))
      return page.back(kBilanNotYours, "error", "bilans.liste_tous_bilans");
  }
  // The deletion's refusals and failures land on the list, each in the page's own words.
  const auto to_list = [&] { return page.redirect("bilans.liste_tous_bilans"); };
  return web::submit(
      page, true, to_list,
      [&] {
        page.deps.bilan_service->delete_bilan(s, id, page.cabinet_id(), page.actor());
        page.flash("Bilan supprimé définitivement.", "success");
        return to_list();
      },
      {.word = [](const std::exception& e) -> std::string {
         if (dynamic_cast<const bilans::BilanNotFoundError*>(&e)) return "Ce bilan n'existe pas.";
         return "Erreur lors de la suppression du bilan.";
       },
       .not_found_refused = true});
}

// The script's deletion (deletion_writer.hpp).
Response api_delete_bilan(BilanPage& page) {
  const Bilan& bilan = page.record<Bilan>();
  deletion_writer::delete_bilan(page.db(), page.deps.storage.get(), page.actor(), bilan);
  QN_LOG_INFO("Bilan {} supprimé par utilisateur {}", bilan.id, page.user().id);
  return Response::json(Json{{"success", true}, {"message", "Bilan supprimé"}, {"patient_id", bilan.patient_id}});
}

}  // namespace

void page_routes(BilanGroup& group, const web::Guard& guard) {
  const auto may = [&](const char* action, const char* refusal) {
    return guard.permission("bilans", action, refusal, kDashboard);
  };
  const auto patient_role = web::Checks{[](web::PageBase& page) {
    if (page.user().is_patient()) throw http::HttpError(403);
  }};
  // A stranger's assessment answers the framework's 404 or 403; an unshared one lands on the list.
  const auto bilan = guard.record<Bilan>("bilan_id", {"", "", kBilanNotYours, "bilans.liste_tous_bilans"}, kBilanSharing);
  // An unshared colleague's patient lands on the patient list, as on the patient pages.
  const auto patient = guard.patient("patient_id", {{}, {}, web::kPatientNotYours, "patients.patients_list"});
  const auto page_policy = web::Policy::page();

  group.routes({
      {"/", "liste_tous_bilans", http::GET, liste_tous_bilans,
       may("read", "Vous n'avez pas les permissions nécessaires pour accéder aux bilans."),
       {.failure = "Erreur lors du chargement des bilans."}, page_policy},
      {"/patient/<int:patient_id>/nouveau", "creer_bilan", http::GET | http::POST, creer_bilan,
       may("create", "Vous n'avez pas les permissions nécessaires pour créer un bilan.") + patient_role + patient,
       {.prefix = "Erreur: ", .log = "Erreur inattendue création bilan: "}, page_policy},
      {"/patient/<int:patient_id>/bilans", "liste_bilans_patient", http::GET, liste_bilans_patient,
       patient_role + patient + guard.permission("bilans", "read"), {}, page_policy},
      {"/bilan/<int:bilan_id>", "voir_bilan", http::GET, voir_bilan,
       patient_role + bilan + guard.permission("bilans", "read"), {}, page_policy},
      {"/bilan/<int:bilan_id>/modifier", "modifier_bilan", http::GET | http::POST, modifier_bilan,
       may("update", "Vous n'avez pas les permissions nécessaires pour modifier un bilan.") + patient_role + bilan, {},
       page_policy},
      {"/bilan/<int:bilan_id>/valider", "valider_bilan", http::POST, valider_bilan,
       may("update", "Vous n'avez pas les permissions nécessaires pour valider un bilan.") + patient_role + bilan, {},
       page_policy},
      {"/bilan/<int:bilan_id>/delete", "delete_bilan", http::GET | http::POST, delete_bilan,
       guard.roles({models::roles::kAdmin, models::roles::kPraticien, models::roles::kOrthoptiste},
                   "Accès refusé. Permissions insuffisantes pour supprimer définitivement un bilan.", kDashboard),
       {.failure = "Erreur lors de la suppression du bilan.", .log = "Erreur suppression bilan: "}, page_policy},
      {"/api/bilan/<int:bilan_id>/delete", "api_delete_bilan", http::DELETE, api_delete_bilan,
       guard.permission("bilans", "delete", "Permissions insuffisantes") +
           guard.record<Bilan>("bilan_id", {"", "", "Accès refusé"}, kBilanSharing),
       {.failure = "Erreur lors de la suppression du bilan.", .log = "Erreur suppression bilan: "},
       web::Policy::json(web::success_error_envelope)},
  });
}

}  // namespace qn::bilans
