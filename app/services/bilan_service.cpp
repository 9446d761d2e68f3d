/*
 * Keeps the values of an assessment record in a vector that runs parallel to a list of field
 * names, and turns them into JSON. The name lists come mostly from the column order of
 * `models::Bilan`, so that order decides which fields a DTO has. Each DTO class builds its list
 * once, on first use, and hands it down to `BilanFieldValues`, which keeps only a pointer to it.
 * Reads and writes by name then go through one look-up that rejects unknown names.
 */
#include "app/services/bilan_service.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::services {

namespace {

using nlohmann::ordered_json;

// The record's columns from `first` to `last`, both included, in the record's order.
void append_bilan_columns(std::vector<std::string>& out, std::string_view first, std::string_view last) {
  // Held in a local for the whole call, because `columns` and the iterators below point into it.
  const auto table = models::Bilan::fields().table();
  const auto& columns = table.columns;
  // A column that is renamed or removed in the model raises an error here instead of silently
  // changing the range.
  const auto at = [&](std::string_view name) {
    auto it = std::find_if(columns.begin(), columns.end(), [&](const sql::Column& c) { return c.name == name; });
    if (it == columns.end()) throw std::logic_error("bilan: colonne inconnue " + std::string(name));
    return it;
  };
  const auto begin = at(first), end = at(last);
  // Equal ends are allowed and give a single column.
  if (end < begin) throw std::logic_error("bilan: plage de colonnes inversée");
  // `end` is a real column, not the past-the-end position, so `<=` includes it and the loop stops
  // at `columns.end()` at the latest.
  for (auto it = begin; it <= end; ++it) out.push_back(it->name);
}

// The order here becomes the key order of `to_dict`. A column added to the model between two of
// these bounds joins every DTO by itself; one added outside them must be named by hand, as
// `type_bilan` and `statut` are.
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

// Takes the list by value, so the shared base list passed in stays unchanged.
std::vector<std::string> with_fields(std::vector<std::string> out, std::initializer_list<std::string_view> extra) {
  for (auto name : extra) out.emplace_back(name);
  return out;
}

// The record's date columns, whose values show as "YYYY-MM-DD".
bool is_bilan_date_column(std::string_view name) {
  // Collected from the model on the first call only; later calls just search the list.
  static const std::vector<std::string> dates = [] {
    std::vector<std::string> out;
    for (const auto& c : models::Bilan::fields().table().columns)
      if (c.type == sql::ColumnType::date) out.push_back(c.name);
    return out;
  }();
  return std::find(dates.begin(), dates.end(), name) != dates.end();
}

// Maps each stored type to its JSON counterpart: null to null, a timestamp to ISO text, the rest
// as they are. The name matters only for timestamps: in a date column the first ten characters are
// kept, such as 2024-03-05, while other columns keep the time of day. The explicit return type
// lets the branches return different types.
ordered_json value_json(std::string_view name, const sql::Value& v) {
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

}  // namespace

// ---- transfer records

BilanFieldValues::BilanFieldValues(const std::vector<std::string>& names) : names_(&names), values_(names.size()) {}

// The position found serves both vectors, which have the same length from construction on. Since
// `names_` points to a list owned elsewhere, that list must outlive the object; the function-local
// statics behind `fields()` do. An unknown name throws, so callers unsure of a name ask
// `has_field` first.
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

// Null values are left out, so a field never set and one set to null look the same to the reader.
// Keys follow the name list, and a record without values gives an empty object rather than null.
ordered_json BilanFieldValues::to_dict() const {
  ordered_json out = ordered_json::object();
  for (std::size_t i = 0; i < names_->size(); ++i)
    if (!values_[i].is_null()) out[(*names_)[i]] = value_json((*names_)[i], values_[i]);
  return out;
}

// Built on the first call rather than at program start, so the model's column table is not needed
// during static initialisation. If a column bound is wrong, the exception surfaces here, and the
// next call tries again.
const std::vector<std::string>& BilanBaseDTO::fields() {
  static const std::vector<std::string> names = base_field_names();
  return names;
}

BilanBaseDTO::BilanBaseDTO() : BilanBaseDTO(fields()) {}

// Derived classes pass their longer list through here. It must contain `statut`, or `set` throws;
// lists built by extending the base list do.
BilanBaseDTO::BilanBaseDTO(const std::vector<std::string>& names) : BilanFieldValues(names) {
  set("statut", "brouillon");
}

const std::vector<std::string>& BilanCreateDTO::fields() {
  static const std::vector<std::string> names =
      with_fields(BilanBaseDTO::fields(), {"patient_id", "cabinet_id", "assessment_type_id", "orthophoniste_id",
                                           "resultat_dem_test", "resultat_pvse", "resultat_tvps", "resultat_mvpt4",
                                           "resultat_dtvp", "images_tests"});
  return names;
}

// `fields()` is this class's own list, which hides the base's, so the value vector also has room
// for the added names.
BilanCreateDTO::BilanCreateDTO() : BilanBaseDTO(fields()) {}

const std::vector<std::string>& BilanDetailDTO::fields() {
  static const std::vector<std::string> names = with_fields(
      BilanBaseDTO::fields(),
      {"id", "date_creation", "date_modification", "is_visible", "cabinet_id", "patient_id", "orthophoniste_id",
       "resultat_dem_test", "resultat_pvse", "resultat_tvps", "resultat_mvpt4", "resultat_dtvp", "images_tests",
       "rapport_ia_genere", "rapport_ia_onlyoffice_json", "rapport_ia_docx_path"});
  return names;
}

// These defaults are not null, so `to_dict` shows them even on a fresh object: the ids as 0,
// `is_visible` as true, along with the base's `statut`. The other fields stay absent until set.
BilanDetailDTO::BilanDetailDTO() : BilanBaseDTO(fields()) {
  set("id", 0);
  set("is_visible", true);
  set("cabinet_id", 0);
  set("patient_id", 0);
  set("orthophoniste_id", 0);
}

BilanDetailDTO BilanDetailDTO::from_model(sql::Session&, const models::Bilan&) {
  throw BilanServiceError("pas encore disponible", 501);
}

// A type without an entry in the label table is shown under its technical name.
std::string BilanListDTO::type_label() const {
  for (const auto& [technical, label] : models::TYPE_BILAN_LABELS)
    if (technical == type_bilan) return std::string(label);
  return type_bilan;
}

ordered_json BilanListDTO::to_dict() const { throw BilanServiceError("pas encore disponible", 501); }

// ---- the service

BilanService::BilanService(std::shared_ptr<RedisService> redis, std::shared_ptr<StorageService> storage)
    : redis_(std::move(redis)), storage_(std::move(storage)) {}

std::optional<BilanDetailDTO> BilanService::get_by_id(sql::Session&, std::int64_t, std::int64_t) const {
  throw BilanServiceError("pas encore disponible", 501);
}

std::optional<models::Bilan> BilanService::get_model_by_id(sql::Session&, std::int64_t, std::int64_t) const {
  throw BilanServiceError("pas encore disponible", 501);
}

BilanListPage BilanService::list(sql::Session&, const data_sharing::Viewer&, std::int64_t,
                                 const BilanListQuery&) const {
  throw BilanServiceError("pas encore disponible", 501);
}

models::Bilan BilanService::create(sql::Session&, const BilanCreateDTO&, std::int64_t, const Actor&) const {
  throw BilanServiceError("pas encore disponible", 501);
}

models::Bilan BilanService::update(sql::Session&, std::int64_t, const BilanUpdateDTO&, std::int64_t,
                                   const Actor&) const {
  throw BilanServiceError("pas encore disponible", 501);
}

bool BilanService::delete_bilan(sql::Session&, std::int64_t, std::int64_t, const Actor&) const {
  throw BilanServiceError("pas encore disponible", 501);
}

BilanService::TemplateFieldIndex BilanService::template_fields_for(sql::Session&, std::int64_t, std::int64_t,
                                                                   const std::string&) {
  throw BilanServiceError("pas encore disponible", 501);
}

void BilanService::save_custom_fields(sql::Session&, std::int64_t, const TemplateFieldIndex&, const CustomFields&) {
  throw BilanServiceError("pas encore disponible", 501);
}

void BilanService::drop_caches(std::int64_t, bool, bool) const {}

}  // namespace qn::services
