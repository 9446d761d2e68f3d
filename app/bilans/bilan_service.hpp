// BilanService (one shared instance, App::bilans): the business rules of the assessment record. Lists
// read a few columns with the patient's and the author's names by join, the sharing condition in the
// query; creation, change and deletion each run in one unit of work of the caller's session, commit,
// then write their audit row and drop the practice's cached lists. Refusals are BilanServiceError and
// its subclasses, whose French messages pages show unchanged; a database's own text goes to the log only.
//
// The transfer records carry the assessment's values by field name. Their field lists are taken from
// the record's field list (app/models/bilan.cpp), so a column is spelled once; a value left unset is null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/user_error.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
}
namespace qn::services {
struct Actor;
class RedisService;
class StorageService;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::bilans {

struct BilanServiceError : http::UserError {
  explicit BilanServiceError(std::string text, int status = 400) : http::UserError(std::move(text), status) {}
};
// "Patient {id} introuvable" (creation) or "Bilan {id} introuvable" (change, deletion).
struct BilanNotFoundError : BilanServiceError {
  explicit BilanNotFoundError(std::string text) : BilanServiceError(std::move(text), 404) {}
};
// "Accès refusé au bilan {id}": the assessment belongs to another practice.
struct BilanPermissionError : BilanServiceError {
  explicit BilanPermissionError(std::string text) : BilanServiceError(std::move(text), 403) {}
};

// The columns of the assessment table that list queries read.
inline constexpr std::string_view BILAN_LIST_COLUMNS[] = {"id",         "date_bilan",       "assessment_type_id",
                                                          "statut",     "patient_id",       "orthophoniste_id",
                                                          "is_visible", "cabinet_id"};

// The light record of list pages.
struct BilanListDTO {
  std::int64_t id = 0;
  sql::Timestamp date_bilan{};
  std::string type_bilan;  // technical name
  std::string statut;
  std::int64_t patient_id = 0;
  std::int64_t orthophoniste_id = 0;
  bool is_visible = true;
  std::int64_t cabinet_id = 0;
  std::optional<sql::Timestamp> date_creation;
  std::optional<sql::Timestamp> date_modification;
  std::optional<std::string> patient_nom;
  std::optional<std::string> patient_prenom;
  std::optional<std::string> orthophoniste_nom;
  std::optional<std::string> orthophoniste_prenom;

  struct Author {
    std::optional<std::string> nom;
    std::optional<std::string> prenom;
  };
  // What templates written against the full record read as `bilan.orthophoniste`.
  Author orthophoniste() const { return {orthophoniste_nom, orthophoniste_prenom}; }
  // The label of the three built-in kinds, else the technical name itself.
  std::string type_label() const;

  // Fields in order (dates as ISO text), then `orthophoniste` {nom, prenom} and `type_label`.
  nlohmann::ordered_json to_dict() const;
};

// A value of a template field: a text, or the texts of a multi-choice field.
using CustomFieldValue = std::variant<std::string, std::vector<std::string>>;
using CustomFields = std::vector<std::pair<std::string, CustomFieldValue>>;

// Values by field name over one fixed list of fields. Values are the data layer's (text, whole
// number, decimal, boolean, time stamp; a date as a time stamp or "YYYY-MM-DD"); null is unset.
class BilanFieldValues {
 public:
  const std::vector<std::string>& field_names() const { return *names_; }
  bool has_field(std::string_view name) const;
  // Sets the field (a null value unsets it); std::invalid_argument for a name that is none of the list.
  void set(std::string_view name, sql::Value value);
  // The field's value, null when unset; std::invalid_argument for a name that is none of the list.
  const sql::Value& get(std::string_view name) const;
  // Every field that holds a value, in field order: false, zero and the empty text are given; dates as
  // "YYYY-MM-DD", times as ISO text.
  nlohmann::ordered_json to_dict() const;

 protected:
  explicit BilanFieldValues(const std::vector<std::string>& names);

 private:
  std::size_t index_of(std::string_view name) const;
  const std::vector<std::string>* names_;
  std::vector<sql::Value> values_;
};

// Every business field of an assessment: type_bilan (the type's technical name), the dates and
// prescription, statut ("brouillon" unless set), and the clinical columns in the record's order.
class BilanBaseDTO : public BilanFieldValues {
 public:
  BilanBaseDTO();
  static const std::vector<std::string>& fields();

 protected:
  explicit BilanBaseDTO(const std::vector<std::string>& names);
};

// The base fields, then patient_id, cabinet_id, assessment_type_id, orthophoniste_id and the stored
// paths of the result files (resultat_dem_test, resultat_pvse, resultat_tvps, resultat_mvpt4,
// resultat_dtvp, images_tests); the custom values beside them.
class BilanCreateDTO : public BilanBaseDTO {
 public:
  BilanCreateDTO();
  static const std::vector<std::string>& fields();

  CustomFields custom_fields;
};
using BilanUpdateDTO = BilanCreateDTO;

// The base fields, then id, the two times, is_visible, the practice, patient and author, the result
// files and the AI report (text, editor JSON, stored DOCX path).
class BilanDetailDTO : public BilanBaseDTO {
 public:
  BilanDetailDTO();
  static const std::vector<std::string>& fields();
  // Each field from the record's column of that name; type_bilan resolved through the practice's type.
  static BilanDetailDTO from_model(sql::Session& s, const models::Bilan& b);
};

struct BilanListQuery {
  std::optional<std::int64_t> patient_id;
  int page = 1;  // from 1; a page past the end has no rows
  int per_page = 20;
  std::optional<std::string> status;
  bool include_hidden = false;
  // A non-empty list keeps those authors; else `practitioner_id` keeps that author's; else no author filter.
  std::optional<std::int64_t> practitioner_id;
  std::vector<std::int64_t> practitioner_ids;
};

// A row of a list that shows every assessment at once: only what such a page prints.
struct BilanListLine {
  std::int64_t id = 0;
  sql::Timestamp date_bilan{};
  std::string type_bilan;  // technical name, as BilanListDTO
  std::string statut;
  std::int64_t patient_id = 0;
  std::optional<std::string> patient_nom;
  std::optional<std::string> patient_prenom;
  std::optional<std::string> orthophoniste_nom;
  std::optional<std::string> orthophoniste_prenom;

  std::string type_label() const;  // as BilanListDTO's
};

struct BilanListPage {
  std::vector<BilanListDTO> items;
  std::int64_t total = 0;
};

class BilanService {
 public:
  // Either may be null: no cache drop; no file removal.
  BilanService(std::shared_ptr<services::RedisService> redis, std::shared_ptr<services::StorageService> storage);

  // Nothing when no assessment has that id; BilanPermissionError when it belongs to another practice.
  std::optional<BilanDetailDTO> get_by_id(sql::Session& s, std::int64_t bilan_id, std::int64_t cabinet_id) const;
  std::optional<models::Bilan> get_model_by_id(sql::Session& s, std::int64_t bilan_id, std::int64_t cabinet_id) const;

  // The practice's assessments that the viewer may see (their authors' sharing grants of "bilans"),
  // filtered as the query says, newest creation first: one query for the page and one for the total.
  BilanListPage list(sql::Session& s, const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                     const BilanListQuery& query = {}) const;
  // The same rows and order in light records, without the count query.
  std::vector<BilanListLine> list_lines(sql::Session& s, const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                        const BilanListQuery& query = {}) const;

  // Files the assessment under `cabinet_id` and the actor as author, whatever the record says, with its
  // custom values, in one unit of work; audit "create_bilan"; drops the practice's cached patient lists.
  // BilanNotFoundError "Patient {id} introuvable" when the patient is not in the practice. A failing
  // custom-value step rolls the whole creation back and propagates.
  models::Bilan create(sql::Session& s, const BilanCreateDTO& data, std::int64_t cabinet_id,
                       const services::Actor& actor) const;
  // Sets every given value (the practice and the author stay; a patient must be of the practice) and the
  // custom values, commits; audit "update_bilan"; drops the practice's cached dashboard figures.
  models::Bilan update(sql::Session& s, std::int64_t bilan_id, const BilanUpdateDTO& data, std::int64_t cabinet_id,
                       const services::Actor& actor) const;
  // One unit of work: e-mail log rows and the billing session lose their link, the custom values and the
  // record go, commit. Then the stored files are removed (a failure is logged), audit "delete_bilan",
  // cached patient lists and dashboard figures dropped. A refused deletion leaves record and files.
  bool delete_bilan(sql::Session& s, std::int64_t bilan_id, std::int64_t cabinet_id, const services::Actor& actor) const;

  // The custom-value step of create and update, in the caller's unit of work (no commit): each name of
  // the author's default template of the record's type (a field enabled or not) gets its value, lists as
  // JSON; other names are skipped. Creating the missing template commits: callers resolve it first
  // (template_fields_for) before changing anything.
  struct TemplateFieldIndex {
    std::vector<std::pair<std::string, std::int64_t>> fields;  // technical name, field id
  };
  static TemplateFieldIndex template_fields_for(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                                const std::string& type_bilan);
  static void save_custom_fields(sql::Session& s, std::int64_t bilan_id, const TemplateFieldIndex& index,
                                 const CustomFields& custom_fields);

 private:
  struct ListFilter;
  ListFilter list_filter(sql::Session& s, const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                         const BilanListQuery& query) const;
  void drop_caches(std::int64_t cabinet_id, bool patients_list, bool dashboard) const;

  std::shared_ptr<services::RedisService> redis_;
  std::shared_ptr<services::StorageService> storage_;
};

}  // namespace qn::bilans
