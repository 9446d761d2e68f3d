// The rules of the orthoptic follow-up: creating a dossier, saving its document under the version
// counter with the carry-over of edited session rows, adding a session together with its rehabilitation
// and billing sessions, objectives, archive, change of protocol and deletion. Each operation answers the
// JSON the page reads with its status; a refusal the user can act on is an http::UserError, after the
// unit of work was rolled back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
}
namespace qn::models {
class SecureFieldCipher;
struct DossierOrthoptie;
struct Patient;
}  // namespace qn::models

namespace qn::orthoptie {

using Json = nlohmann::ordered_json;

// What an operation answers: its status and body (a conflict is an answer, not a refusal).
struct Outcome {
  int status = 200;
  Json body;
};

struct CreateDossierInput {
  std::int64_t patient_id = 0;
  std::string type_protocole;
  // The body's fields checked in order; raises UserError 400 with the page's texts.
  static CreateDossierInput from_json(const Json& body);
};

class OrthoptieService {
 public:
  // Without a cipher (an installation without a key store) no document can be read or written: every
  // dossier with content is locked, and none can be created. A write that moves billing sessions drops
  // the practice's billing caches in `cache` (may be null) after its commit.
  explicit OrthoptieService(std::shared_ptr<const models::SecureFieldCipher> cipher,
                            std::shared_ptr<services::RedisService> cache = {});

  const models::SecureFieldCipher& cipher() const { return *cipher_; }

  // The page's dossiers (documents read; the locked-dossier error raised as a UserError) and the
  // rehabilitation acts offered by the add-session form.
  Json dossiers_for_page(sql::Session& s, const models::Patient& patient, std::int64_t cabinet_id) const;
  static Json acts_for_page(sql::Session& s, std::int64_t cabinet_id);

  Outcome create(sql::Session& s, const services::Actor& actor, const CreateDossierInput& in) const;
  // `dossier` was read under its row lock. `body` is the request's JSON, null when absent or malformed.
  Outcome save(sql::Session& s, const services::Actor& actor, models::DossierOrthoptie& dossier,
               const Json& body) const;
  Outcome add_seance(sql::Session& s, const services::Actor& actor, models::DossierOrthoptie& dossier,
                     const Json& body) const;
  Outcome add_objectif(sql::Session& s, models::DossierOrthoptie& dossier, const Json& body) const;
  Outcome archive(sql::Session& s, const services::Actor& actor, models::DossierOrthoptie& dossier) const;
  Outcome update_type(sql::Session& s, const services::Actor& actor, models::DossierOrthoptie& dossier,
                      const Json& body) const;
  Outcome remove(sql::Session& s, const services::Actor& actor, models::DossierOrthoptie& dossier) const;

  // Checks the posted document's session rows against the stored ones and carries each change over to
  // the linked rehabilitation and billing sessions, under their row locks, without committing. Refuses
  // with http::UserError 400 before changing anything. Answers whether a billing session was moved or removed.
  bool sync_rows(sql::Session& s, const models::DossierOrthoptie& dossier, const Json& new_data) const;

 private:
  std::shared_ptr<const models::SecureFieldCipher> cipher_;
  std::shared_ptr<services::RedisService> cache_;
};

// The select columns of a protocol's session table hold exercise lists: {id, options} in column order.
Json exercices_by_protocole(const std::string& code);

}  // namespace qn::orthoptie
