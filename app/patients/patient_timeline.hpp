// What the patient page shows of one patient besides the record itself: the visible assessments and
// rehabilitation sessions, the billing sessions (controls apart), the documents and the received files,
// merged into one timeline, newest first. One query per source, whatever the number of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
}
namespace qn::services::data_sharing {
struct Viewer;
}

namespace qn::patients::patient_timeline {

// "Non définie" without a duration; "45 min"; "1h", "1h05".
std::string format_duration(std::optional<std::int64_t> minutes);
// "45.00" for 4500 cents.
std::string format_cents(std::int64_t cents);

struct PatientPageData {
  nlohmann::ordered_json bilans = nlohmann::ordered_json::array();
  nlohmann::ordered_json seances_reeducation = nlohmann::ordered_json::array();
  nlohmann::ordered_json controles = nlohmann::ordered_json::array();
  nlohmann::ordered_json seances_comptables = nlohmann::ordered_json::array();
  nlohmann::ordered_json progress_data = nlohmann::ordered_json::object();
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();
  nlohmann::ordered_json uploaded_files = nlohmann::ordered_json::array();
  nlohmann::ordered_json timeline_events = nlohmann::ordered_json::array();
};

// Which of the timeline's pages the viewer's rights open: an event whose page would refuse him carries
// an empty link, so that the page shows it without one.
struct LinkRights {
  bool bilans = true;        // the assessment's page (assessments read)
  bool reeducation = true;   // the rehabilitation session's form (assessments update)
  bool comptabilite = true;  // the billing session's form (accounting update)
  bool documents = true;     // the document's printout and the received file (documents read)
  // Set for a practitioner, who changes only the sessions that are his own.
  std::optional<std::int64_t> own_sessions_of;
};

// Everything of the patient within the practice; assessments, rehabilitation and billing sessions are
// limited to the owners the viewer may see under the sharing grants.
PatientPageData load(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer, std::int64_t patient_id,
                     std::int64_t cabinet_id, const LinkRights& rights = {});

}  // namespace qn::patients::patient_timeline
