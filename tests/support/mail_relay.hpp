// The test mail relay that scripts/test starts (tests/fakes/smtp-relay.mjs): its ports, its authority, and
// what it received. A test that needs it skips when the variables are missing (run through scripts/test).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qn::sql {
class Session;
}
namespace qn::crypto {
class SettingsCipher;
}

namespace qn::test {

struct MailRelay {
  int plain_port = 0;       // no STARTTLS offered
  int starttls_port = 0;
  int tls_port = 0;         // implicit TLS
  int other_name_port = 0;  // implicit TLS, certificate for another host name
  std::string ca_file;      // the relay's authority, trusted only when given
  std::string received_dir;

  // Login accepted by PLAIN and LOGIN; XOAUTH2 accepts kGoodToken for any user.
  static constexpr const char* kUser = "relay-user";
  static constexpr const char* kPassword = "relay-password";
  static constexpr const char* kGoodToken = "good-token";

  // From the environment, or nothing.
  static std::optional<MailRelay> from_env();

  // An address of its own for one test ("prefix-<random>@exemple.fr"): runs on both databases share the
  // relay. A prefix "refuse" makes the relay refuse it, "discard" makes it keep nothing.
  static std::string unique_address(const std::string& prefix = "patient");
  // What the relay kept for that recipient (see the relay's header), or a JSON null.
  nlohmann::json received(const std::string& address) const;
  // The bytes of one of its attachments (kept in base64).
  static std::string attachment_content(const nlohmann::json& attachment);

  // The practice's SMTP account on the STARTTLS listener, sender "Cabinet Principal <cabinet@exemple.fr>";
  // saved and committed.
  void serve_practice(sql::Session& s, const crypto::SettingsCipher& cipher, std::int64_t cabinet_id) const;
};

}  // namespace qn::test
