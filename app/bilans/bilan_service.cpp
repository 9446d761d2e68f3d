/*
 * Loads, lists, creates, updates and deletes assessments within a practice, moving their values in
 * transfer records that pair a shared list of field names with a vector of SQL values. A save lays
 * the values that are set over the record's columns by name, resolves the template's fields, then
 * writes the record and its custom values in one transaction; the audit entry and the cache drops
 * come after the commit. Both list methods build their conditions in list_filter, which joins the
 * data sharing rule to the caller's criteria. Deletion commits the removal of the rows before it
 * touches the stored files.
 */
#include "app/bilans/bilan_service.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/base/actor.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::bilans {

namespace {

using nlohmann::ordered_json;

// The record's columns from `first` to `last`, both included, in the record's order.
void append_bilan_columns(std::vector<std::string>& out, std::string_view first, std::string_view last) {
  // `table` is kept in a local because `columns` and the iterators below point into it until the
  // loop ends.
  const auto table = models::Bilan::fields().table();
  const auto& columns = table.columns;
  // A bound that names no column throws, as does a reversed pair, so renaming a column in the
  // model breaks the first use of the field list instead of silently dropping fields from it.
  const auto at = [&](std::string_view name) {
    auto it = std::find_if(columns.begin(), columns.end(), [&](const sql::Column& c) { return c.name == name; });
    if (it == columns.end()) throw std::logic_error("bilan: colonne inconnue " + std::string(name));
    return it;
  };
  const auto begin = at(first), end = at(last);
  if (end < begin) throw std::logic_error("bilan: plage de colonnes inversée");
  for (auto it = begin; it <= end; ++it) out.push_back(it->name);
}

// The ranges follow the model's column order, so a column inserted between two bounds joins the
// list by itself, while one placed outside them must be added here. `type_bilan` has to stay first
// because apply_values relies on it, and the order of the list is also the key order of to_dict.
std::vector<std::string> base_field_names() {
  std::vector<std::string> out{"type_bilan"};
  append_bilan_columns(out, "date_bilan", "duree_minutes");
  out.emplace_back("statut");
  append_bilan_columns(out, "bilan_recommande_par", "ecart_type");
  append_bilan_columns(out, "resultat_davis", "coordination_oeil_main");
  append_bilan_columns(out, "dem_age", "dem_classification");
  append_bilan_columns(out, "bv_pathologie", "bv_reeducation_proposee");
  append_bilan_columns(out, "conclusion_plan_visuel", "eval_capacites_accommodatives");
  return out;
}

// `out` is taken by value: the caller's shared base list is copied and stays as it was.
std::vector<std::string> with_fields(std::vector<std::string> out, std::initializer_list<std::string_view> extra) {
  for (auto name : extra) out.emplace_back(name);
  return out;
}

// The record's date columns, whose values show as "YYYY-MM-DD".
bool is_bilan_date_column(std::string_view name) {
  // Worked out from the column types on the first call and kept, so a new date column in the model
  // is picked up without a change here.
  static const std::vector<std::string> dates = [] {
    std::vector<std::string> out;
    for (const auto& c : models::Bilan::fields().table().columns)
      if (c.type == sql::ColumnType::date) out.push_back(c.name);
    return out;
  }();
  return std::find(dates.begin(), dates.end(), name) != dates.end();
}

ordered_json value_json(std::string_view name, const sql::Value& v) {
  // Null becomes JSON null, a time becomes ISO text and the other kinds go through as they are.
  // For a date column only the first ten characters stay: "2024-03-05T00:00:00" gives
  // "2024-03-05", while the same value in `date_creation` keeps its time.
  return std::visit(
      [&](const auto& x) -> ordered_json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<X, sql::Timestamp>) {
          const auto iso = sql::format_iso(x);
          return is_bilan_date_column(name) ? iso.substr(0, 10) : iso;
        } else {
          return x;
        }
      },
      v.storage());
}

// The record as one row of every column, id first, in the record's column order.
sql::Row bilan_row(const models::Bilan& b) {
  // The names sit beside the values in the same order, which lets from_model and apply_values find
  // a column by its name instead of through one line of code per member.
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<sql::Value> values;
  names->push_back("id");
  values.emplace_back(b.id);
  for (auto& [name, value] : models::Bilan::fields().insert_params(b)) {
    names->push_back(name);
    values.push_back(std::move(value));
  }
  return sql::Row(std::move(names), std::move(values));
}

// Sets on the record every value the transfer record holds, in field order, except the `kept` fields:
// type_bilan through the practice's type (cabinet_id set first), each other on its column.
void apply_values(sql::Session& s, models::Bilan& b, const BilanFieldValues& data,
                  std::initializer_list<std::string_view> kept) {
  const auto is_kept = [&](std::string_view name) { return std::find(kept.begin(), kept.end(), name) != kept.end(); };
  // type_bilan is the first field of every list, so a later assessment_type_id still wins.
  // A new type replaces the old link and the old stored name alike.
  if (const auto& type = data.get("type_bilan"); !type.is_null()) {
    b.assessment_type_id.reset();
    b.type_bilan_legacy.reset();
    b.set_type_bilan(s, type.as_string());
  }
  // The record is spread into a row, the new values are laid over it, and `read` puts the row back
  // into the record, so the model's own field list does the conversion to each member's type. The
  // row is taken after the type has been set; taken earlier, it would bring the old type back when
  // it is read in.
  const sql::Row current = bilan_row(b);
  auto names = std::make_shared<std::vector<std::string>>(current.columns());
  std::vector<sql::Value> values;
  for (std::size_t i = 0; i < current.size(); ++i) values.push_back(current.at(i));
  for (const auto& name : data.field_names()) {
    if (name == "type_bilan" || is_kept(name)) continue;
    const auto& value = data.get(name);
    // Null means "not given": with `duree_minutes` = 45 and `ecart_type` null, the duration is
    // replaced and the stored `ecart_type` stays as it was.
    if (value.is_null()) continue;
    const auto it = std::find(names->begin(), names->end(), name);
    if (it != names->end()) values[static_cast<std::size_t>(it - names->begin())] = value;
  }
  models::Bilan::fields().read(sql::Row(std::move(names), std::move(values)), b);
}

bool patient_in_cabinet(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id) {
  return s.query_one("SELECT id FROM patients WHERE id = :id AND cabinet_id = :cabinet_id",
                     {{"id", patient_id}, {"cabinet_id", cabinet_id}})
      .has_value();
}

// The LEFT JOINs keep an assessment in the list when its type, patient or author row is missing.
// The type must also belong to the assessment's practice; a link to another practice's type gives
// a null name, and list_type then falls back on the legacy text.
std::string bilan_list_select() {
  std::string out = "SELECT ";
  for (std::string_view c : BILAN_LIST_COLUMNS) out += "b." + std::string(c) + ", ";
  // What the list record shows beside them: the type's name, the two times, the patient and the author.
  return out +
         "b.type_bilan_legacy, b.date_creation, b.date_modification, t.technical_name AS type_technical_name, "
         "p.nom AS patient_nom, p.prenom AS patient_prenom, u.last_name AS author_nom, u.first_name AS author_prenom "
         "FROM bilans b LEFT JOIN assessment_types t ON t.id = b.assessment_type_id AND t.cabinet_id = b.cabinet_id "
         "LEFT JOIN patients p ON p.id = b.patient_id LEFT JOIN users u ON u.id = b.orthophoniste_id";
}

// The text of the type as BilanListDTO gives it: the practice type's name, else the legacy text, else
// "orthoptique".
std::string list_type(const sql::Row& r) {
  // An empty name counts as missing, like null: technical "" with legacy "neuro" gives "neuro",
  // and two empty ones give "orthoptique".
  const auto technical = r.opt<std::string>("type_technical_name");
  if (technical && !technical->empty()) return *technical;
  const auto legacy = r.opt<std::string>("type_bilan_legacy");
  return legacy && !legacy->empty() ? *legacy : "orthoptique";
}

// The two texts built from column lists are made once, when the object is constructed; the others
// are constants of the class and need no instance.
struct BilanServiceSql {
  const std::string find_in_cabinet =
      "SELECT " + models::Bilan::fields().select_list() + " FROM bilans WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string list = bilan_list_select();
  // A narrower select for list_lines. It keeps the table alias `b`, which the conditions of
  // ListFilter name, and the column aliases that list_type reads.
  static constexpr const char* list_lines =
      "SELECT b.id, b.date_bilan, b.statut, b.patient_id, b.type_bilan_legacy, t.technical_name AS type_technical_name, "
      "p.nom AS patient_nom, p.prenom AS patient_prenom, u.last_name AS author_nom, u.first_name AS author_prenom "
      "FROM bilans b LEFT JOIN assessment_types t ON t.id = b.assessment_type_id AND t.cabinet_id = b.cabinet_id "
      "LEFT JOIN patients p ON p.id = b.patient_id LEFT JOIN users u ON u.id = b.orthophoniste_id";
  // Disabled tabs and fields are included, so a value can still be stored under a field that has
  // been switched off. The order matters to template_fields_for, where the last of two equal names
  // wins.
  static constexpr const char* template_fields =
      "SELECT f.id, f.technical_name FROM bilan_template_fields f JOIN bilan_template_tabs t ON t.id = f.tab_id"
      " WHERE t.template_id = :id ORDER BY t.\"order\", t.id, f.\"order\", f.id";
};
// Built on the first call and not at program start, so it doesn't depend on the model's field list
// having been initialised before it.
const BilanServiceSql& bilan_service_statements() {
  static const BilanServiceSql q;
  return q;
}

// `opt` reads the columns that may be null, among them the patient and author names, which are
// null when the join found no row.
BilanListDTO bilan_list_row(const sql::Row& r) {
  BilanListDTO d;
  d.id = r.get<std::int64_t>("id");
  d.date_bilan = r.get<sql::Timestamp>("date_bilan");
  d.type_bilan = list_type(r);
  d.statut = r.opt<std::string>("statut").value_or("");
  d.patient_id = r.get<std::int64_t>("patient_id");
  d.orthophoniste_id = r.get<std::int64_t>("orthophoniste_id");
  d.is_visible = r.get<bool>("is_visible");
  d.cabinet_id = r.get<std::int64_t>("cabinet_id");
  d.date_creation = r.opt<sql::Timestamp>("date_creation");
  d.date_modification = r.opt<sql::Timestamp>("date_modification");
  d.patient_nom = r.opt<std::string>("patient_nom");
  d.patient_prenom = r.opt<std::string>("patient_prenom");
  d.orthophoniste_nom = r.opt<std::string>("author_nom");
  d.orthophoniste_prenom = r.opt<std::string>("author_prenom");
  return d;
}

}  // namespace

// Only a pointer to the names is kept, so the list must outlive the record. The static lists
// returned by the fields() functions do; a temporary vector would leave `names_` dangling.
BilanFieldValues::BilanFieldValues(const std::vector<std::string>& names) : names_(&names), values_(names.size()) {}

// get and set both come through here, so a misspelt field name throws instead of being ignored.
// has_field asks the same question without throwing.
std::size_t BilanFieldValues::index_of(std::string_view name) const {
  const auto it = std::find(names_->begin(), names_->end(), name);
  if (it == names_->end()) throw std::invalid_argument("champ inconnu du bilan: " + std::string(name));
  return static_cast<std::size_t>(it - names_->begin());
}

bool BilanFieldValues::has_field(std::string_view name) const {
  return std::find(names_->begin(), names_->end(), name) != names_->end();
}

void BilanFieldValues::set(std::string_view name, sql::Value value) { values_[index_of(name)] = std::move(value); }

const sql::Value& BilanFieldValues::get(std::string_view name) const { return values_[index_of(name)]; }

// Null fields are left out altogether, so a reader can't tell an unset field from one set to null.
ordered_json BilanFieldValues::to_dict() const {
  ordered_json out = ordered_json::object();
  for (std::size_t i = 0; i < names_->size(); ++i)
    if (!values_[i].is_null()) out[(*names_)[i]] = value_json((*names_)[i], values_[i]);
  return out;
}

const std::vector<std::string>& BilanBaseDTO::fields() {
  static const std::vector<std::string> names = base_field_names();
  return names;
}

BilanBaseDTO::BilanBaseDTO() : BilanBaseDTO(fields()) {}

// The longer records also come through this constructor, so they too start with the status
// "brouillon". `names` must contain `statut`, or `set` throws.
BilanBaseDTO::BilanBaseDTO(const std::vector<std::string>& names) : BilanFieldValues(names) {
  set("statut", "brouillon");
}

// The extra names go after the base list, which keeps `type_bilan` in first place.
const std::vector<std::string>& BilanCreateDTO::fields() {
  static const std::vector<std::string> names =
      with_fields(BilanBaseDTO::fields(), {"patient_id", "cabinet_id", "assessment_type_id", "orthophoniste_id",
                                           "resultat_dem_test", "resultat_pvse", "resultat_tvps", "resultat_mvpt4",
                                           "resultat_dtvp", "images_tests"});
  return names;
}

// `fields()` here is this class's own static function, which hides the base's; the base
// constructor therefore sizes its values for the longer list.
BilanCreateDTO::BilanCreateDTO() : BilanBaseDTO(fields()) {}

const std::vector<std::string>& BilanDetailDTO::fields() {
  static const std::vector<std::string> names = with_fields(
      BilanBaseDTO::fields(),
      {"id", "date_creation", "date_modification", "is_visible", "cabinet_id", "patient_id", "orthophoniste_id",
       "resultat_dem_test", "resultat_pvse", "resultat_tvps", "resultat_mvpt4", "resultat_dtvp", "images_tests",
       "rapport_ia_genere", "rapport_ia_onlyoffice_json", "rapport_ia_docx_path"});
  return names;
}

// These starting values are not null, so to_dict shows the five keys even on a record that
// from_model has not filled.
BilanDetailDTO::BilanDetailDTO() : BilanBaseDTO(fields()) {
  set("id", 0);
  set("is_visible", true);
  set("cabinet_id", 0);
  set("patient_id", 0);
  set("orthophoniste_id", 0);
}

// `type_bilan` is not read from the row: the model works it out with the session, from the link or
// the legacy name. The other fields are copied by column name, nulls included, so a null column
// replaces the defaults set by the constructors.
BilanDetailDTO BilanDetailDTO::from_model(sql::Session& s, const models::Bilan& b) {
  BilanDetailDTO out;
  const auto row = bilan_row(b);
  for (const auto& name : fields()) {
    if (name == "type_bilan") {
      out.set(name, b.type_bilan(s));
      continue;
    }
    out.set(name, row[name]);
  }
  return out;
}

namespace {
// A code that is not in the label table is shown as it is, which is what happens to a type the
// practice has named itself.
std::string list_type_label(const std::string& type_bilan) {
  for (const auto& [technical, label] : models::TYPE_BILAN_LABELS)
    if (technical == type_bilan) return std::string(label);
  return type_bilan;
}
}  // namespace

std::string BilanListDTO::type_label() const { return list_type_label(type_bilan); }
std::string BilanListLine::type_label() const { return list_type_label(type_bilan); }

// Unlike BilanFieldValues::to_dict, this keeps each key and writes null for a missing value. The
// author's names appear twice, flat and again under `orthophoniste`.
ordered_json BilanListDTO::to_dict() const {
  const auto text = [](const std::optional<std::string>& v) -> ordered_json { return v ? ordered_json(*v) : nullptr; };
  const auto time = [](const std::optional<sql::Timestamp>& t) -> ordered_json {
    return t ? ordered_json(sql::format_iso(*t)) : nullptr;
  };
  return {{"id", id},
          {"date_bilan", sql::format_iso(date_bilan).substr(0, 10)},
          {"type_bilan", type_bilan},
          {"statut", statut},
          {"patient_id", patient_id},
          {"orthophoniste_id", orthophoniste_id},
          {"is_visible", is_visible},
          {"cabinet_id", cabinet_id},
          {"date_creation", time(date_creation)},
          {"date_modification", time(date_modification)},
          {"patient_nom", text(patient_nom)},
          {"patient_prenom", text(patient_prenom)},
          {"orthophoniste_nom", text(orthophoniste_nom)},
          {"orthophoniste_prenom", text(orthophoniste_prenom)},
          {"orthophoniste", {{"nom", text(orthophoniste_nom)}, {"prenom", text(orthophoniste_prenom)}}},
          {"type_label", type_label()}};
}

// Either pointer may be null: without redis drop_caches returns at once, and without storage
// delete_bilan leaves the files where they are.
BilanService::BilanService(std::shared_ptr<services::RedisService> redis, std::shared_ptr<services::StorageService> storage)
    : redis_(std::move(redis)), storage_(std::move(storage)) {}

std::optional<BilanDetailDTO> BilanService::get_by_id(sql::Session& s, std::int64_t bilan_id,
                                                      std::int64_t cabinet_id) const {
  // Looked up by id alone so that the two refusals differ: an unknown id gives nullopt, an
  // assessment of another practice throws BilanPermissionError. get_model_by_id has the practice
  // in its query and answers nullopt for both.
  auto b = models::Bilan::find(s, bilan_id);
  if (!b) return std::nullopt;
  if (b->cabinet_id != cabinet_id) throw BilanPermissionError("Accès refusé au bilan " + std::to_string(bilan_id));
  return BilanDetailDTO::from_model(s, *b);
}

std::optional<models::Bilan> BilanService::get_model_by_id(sql::Session& s, std::int64_t bilan_id,
                                                           std::int64_t cabinet_id) const {
  auto r = s.query_one(bilan_service_statements().find_in_cabinet, {{"id", bilan_id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return models::Bilan::from_row(*r);
}

// The conditions and parameters that the count and the page query share. `where` begins with "
// WHERE" and names the assessments table as `b`, so a select used with it must end in a FROM
// clause with that alias.
struct BilanService::ListFilter {
  std::string where;
  sql::Params params;
  std::int64_t offset = 0;
  int per_page = 1;
  // The page's rows, newest creation first, with the limit and offset.
  std::vector<sql::Row> rows(sql::Session& s, const std::string& select) const {
    // The limit and offset go on a copy, leaving `params` with just what the conditions use.
    auto page_params = params;
    page_params.emplace_back("limit", per_page);
    page_params.emplace_back("offset", offset);
    return s.query(select + where + " ORDER BY b.date_creation DESC, b.id DESC LIMIT :limit OFFSET :offset",
                   page_params);
  }
};

BilanService::ListFilter BilanService::list_filter(sql::Session& s, const services::data_sharing::Viewer& viewer,
                                                   std::int64_t cabinet_id, const BilanListQuery& query) const {
  // The viewer's own assessments and those their authors opened to the viewer, as on every list of owned
  // records; a secretary sees those opened to her.
  auto sharing = services::data_sharing::owner_filter(s, redis_.get(), viewer, "b.orthophoniste_id", "bilans",
                                            /*kind_given=*/false, "bilan_owner");
  ListFilter f;
  std::string& where = f.where;
  sql::Params& params = f.params;
  where = " WHERE b.cabinet_id = :cabinet_id AND " + sharing.condition;
  params.emplace_back("cabinet_id", cabinet_id);
  for (auto& p : sharing.params) params.push_back(std::move(p));
  // Each criterion is joined with AND to the sharing condition, so a caller can narrow what the
  // viewer may see but can't widen it by asking for another author.
  if (query.patient_id) {
    where += " AND b.patient_id = :patient_id";
    params.emplace_back("patient_id", *query.patient_id);
  }
  // The list takes precedence over the single `practitioner_id`. An empty list means no
  // restriction on the author here, the opposite of patient_bilans, where an empty list gives no
  // rows.
  if (!query.practitioner_ids.empty()) {
    where += " AND b.orthophoniste_id IN (";
    for (std::size_t i = 0; i < query.practitioner_ids.size(); ++i) {
      const std::string name = "author" + std::to_string(i);
      where += (i ? ", :" : ":") + name;
      params.emplace_back(name, query.practitioner_ids[i]);
    }
    where += ")";
  } else if (query.practitioner_id) {
    where += " AND b.orthophoniste_id = :author";
    params.emplace_back("author", *query.practitioner_id);
  }
  if (!query.include_hidden) {
    where += " AND b.is_visible = :visible";
    params.emplace_back("visible", true);
  }
  if (query.status) {
    where += " AND b.statut = :status";
    params.emplace_back("status", *query.status);
  }
  // Values below 1 are raised to 1: page 0 reads as page 1, with offset 0. Page 3 at 20 a page
  // gives offset 40. The cast comes before the multiplication, so a very large page number is
  // multiplied in 64 bits and doesn't overflow an int.
  f.per_page = std::max(query.per_page, 1);
  f.offset = static_cast<std::int64_t>(std::max(query.page, 1) - 1) * f.per_page;
  return f;
}

BilanListPage BilanService::list(sql::Session& s, const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                 const BilanListQuery& query) const {
  const ListFilter filter = list_filter(s, viewer, cabinet_id, query);
  BilanListPage out;
  // The count needs none of the joins, since they match on the id of the other table and so
  // neither add nor remove assessments.
  out.total = s.scalar("SELECT COUNT(*) FROM bilans b" + filter.where, filter.params)->as_int();
  // A page past the end returns the total with no items and skips the second query: 45 assessments
  // at 20 a page put page 4 at offset 60. An empty result stops here too, as 0 >= 0.
  if (filter.offset >= out.total) return out;
  const auto rows = filter.rows(s, bilan_service_statements().list);
  out.items.reserve(rows.size());
  for (const auto& r : rows) out.items.push_back(bilan_list_row(r));
  return out;
}

std::vector<BilanListLine> BilanService::list_lines(sql::Session& s, const services::data_sharing::Viewer& viewer,
                                                    std::int64_t cabinet_id, const BilanListQuery& query) const {
  // No count is made, so the caller gets the lines of the page without a total.
  const auto rows = list_filter(s, viewer, cabinet_id, query).rows(s, BilanServiceSql::list_lines);
  std::vector<BilanListLine> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto& line = out.emplace_back();
    line.id = r.get<std::int64_t>("id");
    line.date_bilan = r.get<sql::Timestamp>("date_bilan");
    line.type_bilan = list_type(r);
    line.statut = r.opt<std::string>("statut").value_or("");
    line.patient_id = r.get<std::int64_t>("patient_id");
    line.patient_nom = r.opt<std::string>("patient_nom");
    line.patient_prenom = r.opt<std::string>("patient_prenom");
    line.orthophoniste_nom = r.opt<std::string>("author_nom");
    line.orthophoniste_prenom = r.opt<std::string>("author_prenom");
  }
  return out;
}

models::Bilan BilanService::create(sql::Session& s, const BilanCreateDTO& data, std::int64_t cabinet_id,
                                   const services::Actor& actor) const {
  const auto& patient_value = data.get("patient_id");
  // A missing patient is looked up as id 0, and the error then names it "None" instead of 0.
  const std::int64_t patient_id = patient_value.is_null() ? 0 : patient_value.as_int();
  if (!patient_in_cabinet(s, patient_id, cabinet_id))
    throw BilanNotFoundError("Patient " + (patient_value.is_null() ? std::string("None") : std::to_string(patient_id)) +
                             " introuvable");

  models::Bilan b;
  b.cabinet_id = cabinet_id;
  apply_values(s, b, data, {"cabinet_id"});
  // These come after apply_values on purpose. The transfer record has its own patient_id and
  // orthophoniste_id fields, and whatever it held there gives way to the patient just checked and
  // to the acting user as author.
  b.id = 0;
  b.cabinet_id = cabinet_id;
  b.patient_id = patient_id;
  b.orthophoniste_id = actor.user_id;
  b.date_creation = sql::utc_now();
  b.date_modification.reset();
  b.is_visible = true;
  // Read before the record is moved into models::Bilan::create; the template lookup and the audit
  // text both use it.
  const std::string type = b.type_bilan(s);
  // Found (or made, which commits) before anything of the assessment is written.
  TemplateFieldIndex index;
  if (!data.custom_fields.empty()) index = template_fields_for(s, actor.user_id, cabinet_id, type);
  try {
    // The custom values need the id that the insert hands back. Both writes share one commit, so a
    // failure in either rolls back the whole assessment.
    b = models::Bilan::create(s, std::move(b));
    if (!data.custom_fields.empty()) save_custom_fields(s, b.id, index, data.custom_fields);
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur création bilan (annulée): {}", e.what());
    throw;
  }
  // Written after the commit, so a save that was rolled back leaves no trace of a creation; the id
  // is the stored one by now.
  services::audit::log_action(s, actor.user_id, "create_bilan",
                    {.resource_type = "bilan", .resource_id = b.id, .details = "Création bilan " + type,
                     .cabinet_id = cabinet_id},
                    actor.ctx);
  drop_caches(cabinet_id, /*patients_list=*/true, /*dashboard=*/false);
  return b;
}

models::Bilan BilanService::update(sql::Session& s, std::int64_t bilan_id, const BilanUpdateDTO& data,
                                   std::int64_t cabinet_id, const services::Actor& actor) const {
  // An assessment of another practice is reported as not found, in the same words as an id that
  // doesn't exist.
  auto found = get_model_by_id(s, bilan_id, cabinet_id);
  if (!found) throw BilanNotFoundError("Bilan " + std::to_string(bilan_id) + " introuvable");
  models::Bilan b = std::move(*found);
  // The patient is looked up only when it really changes. Sending back the current patient costs
  // no query, and null leaves the link alone.
  const auto& patient_value = data.get("patient_id");
  if (!patient_value.is_null() && patient_value.as_int() != b.patient_id &&
      !patient_in_cabinet(s, patient_value.as_int(), cabinet_id))
    throw BilanNotFoundError("Patient " + std::to_string(patient_value.as_int()) + " introuvable");

  // The practice and the author never change here: sharing rests on the author.
  apply_values(s, b, data, {"cabinet_id", "orthophoniste_id"});
  b.date_modification = sql::utc_now();
  const std::string type = b.type_bilan(s);
  TemplateFieldIndex index;
  // The template is the author's, not that of the person making the change, so a colleague's edit
  // lands on the same fields as the author's own. So far the changes exist only in memory, and a
  // commit made while creating the template can't store half of them.
  if (!data.custom_fields.empty()) index = template_fields_for(s, b.orthophoniste_id, cabinet_id, type);
  try {
    s.update("bilans", b.id, models::Bilan::fields().update_params(b));
    if (!data.custom_fields.empty()) save_custom_fields(s, b.id, index, data.custom_fields);
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur modification bilan {} (annulée): {}", bilan_id, e.what());
    throw;
  }
  services::audit::log_action(s, actor.user_id, "update_bilan",
                    {.resource_type = "bilan", .resource_id = b.id, .details = "Modification bilan " + type,
                     .cabinet_id = cabinet_id},
                    actor.ctx);
  drop_caches(cabinet_id, /*patients_list=*/false, /*dashboard=*/true);
  return b;
}

bool BilanService::delete_bilan(sql::Session& s, std::int64_t bilan_id, std::int64_t cabinet_id,
                                const services::Actor& actor) const {
  // Loaded before anything is deleted, because the file paths used at the end come from this
  // record.
  auto b = get_model_by_id(s, bilan_id, cabinet_id);
  if (!b) throw BilanNotFoundError("Bilan " + std::to_string(bilan_id) + " introuvable");
  const sql::Params id{{"id", bilan_id}};
  // The rows that point at the assessment are detached or deleted before the assessment itself, so
  // a foreign key on them has nothing left to object to. All four statements stand or fall
  // together.
  try {
    // E-mails sent about the assessment stay in the log, and its billing session in the accounts.
    s.execute("UPDATE email_logs SET bilan_id = NULL WHERE bilan_id = :id", id);
    s.execute("UPDATE seances SET bilan_id = NULL WHERE bilan_id = :id", id);
    s.execute("DELETE FROM bilan_field_values WHERE bilan_id = :id", id);
    s.execute("DELETE FROM bilans WHERE id = :id AND cabinet_id = :cabinet_id",
              {{"id", bilan_id}, {"cabinet_id", cabinet_id}});
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur suppression bilan {} (annulée): {}", bilan_id, e.what());
    throw;
  }
  // Only once the record is gone: a refused deletion keeps its files.
  for (const auto* path : {&b->resultat_dem_test, &b->resultat_pvse, &b->resultat_tvps, &b->resultat_mvpt4,
                           &b->resultat_dtvp, &b->rapport_ia_docx_path}) {
    // `path` points at an optional text, hence the two steps: a column that is null or empty has
    // no file to remove.
    if (!*path || (*path)->empty()) continue;
    const std::string& file_path = **path;
    // The try sits inside the loop so that one failing file doesn't stop the rest. The rows are
    // already gone by now, so a failure is logged as a warning and the deletion still counts as
    // done.
    try {
      if (!storage_) continue;
      if (storage_->delete_file(file_path))
        QN_LOG_INFO("Fichier supprimé via services::StorageService: {}", file_path);
      else
        QN_LOG_WARNING("Erreur suppression fichier {}: suppression refusée par le stockage", file_path);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Erreur suppression fichier {}: {}", file_path, e.what());
    }
  }
  services::audit::log_action(s, actor.user_id, "delete_bilan",
                    {.resource_type = "bilan", .resource_id = bilan_id, .details = "Suppression définitive bilan",
                     .cabinet_id = cabinet_id},
                    actor.ctx);
  drop_caches(cabinet_id, /*patients_list=*/true, /*dashboard=*/true);
  return true;
}

BilanService::TemplateFieldIndex BilanService::template_fields_for(sql::Session& s, std::int64_t user_id,
                                                                   std::int64_t cabinet_id,
                                                                   const std::string& type_bilan) {
  // This may create the template and commit, so callers run it before their first write; called in
  // the middle of a save, it would commit part of it.
  const auto tpl = services::BilanTemplateService::get_or_create_default_template(s, user_id, cabinet_id, type_bilan);
  TemplateFieldIndex out;
  for (const auto& r : s.query(bilan_service_statements().template_fields, {{"id", tpl.id}})) {
    auto name = r.get<std::string>("technical_name");
    const auto field_id = r.get<std::int64_t>("id");
    // Two fields of one technical name: the later one takes the value.
    auto it = std::find_if(out.fields.begin(), out.fields.end(), [&](const auto& f) { return f.first == name; });
    if (it != out.fields.end())
      it->second = field_id;
    else
      out.fields.emplace_back(std::move(name), field_id);
  }
  return out;
}

void BilanService::save_custom_fields(sql::Session& s, std::int64_t bilan_id, const TemplateFieldIndex& index,
                                      const CustomFields& custom_fields) {
  // Nothing is committed here: create and update do that once the record and these values are both
  // written. The error is logged and thrown again so that their handlers roll back.
  try {
    // One upsert: two saves crossing on one field leave one row, the later value.
    std::vector<std::pair<std::int64_t, ordered_json>> values;
    values.reserve(custom_fields.size());
    for (const auto& [name, value] : custom_fields) {
      auto it = std::find_if(index.fields.begin(), index.fields.end(), [&](const auto& f) { return f.first == name; });
      // A name the template doesn't have is passed over and the other values are still saved.
      if (it == index.fields.end()) continue;
      // A custom value is either one text or a list of texts; the first is stored as a JSON
      // string, the second as a JSON array.
      if (const auto* text = std::get_if<std::string>(&value))
        values.emplace_back(it->second, *text);
      else
        values.emplace_back(it->second, std::get<std::vector<std::string>>(value));
    }
    services::BilanTemplateService::upsert_field_values(s, bilan_id, values, /*skip_unchanged=*/false);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur sauvegarde champs custom bilan {}: {}", bilan_id, e.what());
    throw;
  }
}

void BilanService::drop_caches(std::int64_t cabinet_id, bool patients_list, bool dashboard) const {
  if (!redis_) return;
  // The data is already committed when this runs, so a cache failure is only logged and the
  // caller's save still succeeds.
  try {
    if (patients_list) redis_->invalidate_patients_cache(cabinet_id);
    // The colon after the id closes the number: for practice 7 the pattern is
    // "dashboard_stats:7:*", which doesn't match the keys of practice 70.
    if (dashboard) redis_->delete_cache("dashboard_stats:" + std::to_string(cabinet_id) + ":*");
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Bilans: caches non invalidés: {}", e.what());
  }
}

}  // namespace qn::bilans
