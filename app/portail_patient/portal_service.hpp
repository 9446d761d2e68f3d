// The patient portal's rules: the two sign-ins (a link token; an account's address and password, with
// the account's lock-out), the account made from a link, the patient's assessments and billing sessions
// as the portal shows them, and the certificate of care of one session. The clock is replaceable, so
// that lock-outs and the idle limit can be tested at any instant.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/base/request_context.hpp"
#include "app/models/patient.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct PatientExternalToken;
}
namespace qn::services {
class AttestationService;
class Connections;
class StorageService;
}  // namespace qn::services

namespace qn::portail_patient {

using Clock = std::function<sql::Timestamp()>;
using RequestContext = services::audit::RequestContext;

class PortalService {
 public:
  // A portal sign-in left unused this long is over.
  static constexpr int kIdleMinutes = 30;

  explicit PortalService(std::shared_ptr<services::StorageService> storage, Clock clock = {});
  ~PortalService();

  sql::Timestamp now() const;
  void set_clock(Clock clock);

  // The active patient of that practice, or nothing (missing, archived, another practice's).
  std::optional<models::Patient> active_patient(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id) const;

  // The patient a valid link token of this practice names, when that patient is active; the token is not
  // used up. Writes the audit row of the sign-in (committed).
  std::optional<models::Patient> token_sign_in(sql::Session& s, std::int64_t cabinet_id, std::string_view token,
                                               const RequestContext& ctx) const;

  enum class PasswordResult { signed_in, locked, refused };
  struct PasswordSignIn {
    PasswordResult result = PasswordResult::refused;
    std::optional<models::Patient> patient;
  };
  // The practice's active account of that address: a locked one is refused before any password check;
  // otherwise the password is checked (against the decoy hash when there is no account, so that the time
  // taken tells nothing), a failure counted (the fifth locks), a success recorded with its audit row.
  // Commits. The account read, the connection goes back to the pool for the hashing
  // (services::release_unless_pending); the writes take one again from `connections`.
  PasswordSignIn password_sign_in(services::Connections& connections, std::int64_t cabinet_id,
                                  std::string_view email, std::string_view password, const RequestContext& ctx) const;

  // The account of the link's patient with the address of the record and that password, and the audit
  // row, in one commit; the link stays usable for the self-completion form. Refuses (http::UserError) an
  // address another account of the practice holds.
  void create_account(sql::Session& s, const models::Patient& patient, std::string_view password,
                      const RequestContext& ctx) const;
  static bool has_account(sql::Session& s, std::int64_t patient_id);

  // The patient's assessments of his practice, latest assessment date first, at most `limit` (none: all),
  // each with what the pages show: id, date_bilan, type, statut, praticien. One statement.
  nlohmann::ordered_json bilans(sql::Session& s, const models::Patient& patient, std::optional<int> limit) const;
  // The patient's billing sessions of his practice, latest first, each in the billing session's
  // dictionary form, at most `limit` (none: all). One statement.
  nlohmann::ordered_json seances(sql::Session& s, const models::Patient& patient, std::optional<int> limit) const;

  // Whether the assessment is the patient's, in his practice.
  static bool owns_bilan(sql::Session& s, const models::Patient& patient, std::int64_t bilan_id);
  // Whether the billing session is the patient's, in the patient's practice.
  static bool owns_seance(sql::Session& s, const models::Patient& patient, std::int64_t seance_id);

  struct Certificate {
    std::string pdf;
    std::string filename;
  };
  // The certificate of care of a billing session the patient owns (owns_seance), with its download audit
  // row (committed).
  Certificate certificate(sql::Session& s, const models::Patient& patient, std::int64_t seance_id,
                          const RequestContext& ctx) const;

  // An audit row of the portal: no user, hence no practice; commits.
  static void audit(sql::Session& s, const std::string& action, const std::string& resource, std::int64_t id,
                    const std::string& details, const RequestContext& ctx);

 private:
  std::unique_ptr<services::AttestationService> attestations_;
  Clock clock_;
};

}  // namespace qn::portail_patient
