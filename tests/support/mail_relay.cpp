/*
 * Finds the relay through environment variables, makes recipient addresses, points a practice's
 * mail settings at the relay and reads back what arrived. The ports and the folder come from
 * from_env(), so a test calls it first. It then sends to an address and looks up that same
 * address, which is turned into the name of a JSON file.
 */
#include "tests/support/mail_relay.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/models/email.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/sql/database.hpp"

namespace qn::test {

namespace {

std::optional<std::string> relay_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as missing, so std::stoi below never gets one.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<MailRelay> MailRelay::from_env() {
  const auto plain = relay_env("QN_TEST_SMTP_PLAIN_PORT"), starttls = relay_env("QN_TEST_SMTP_STARTTLS_PORT"),
             tls = relay_env("QN_TEST_SMTP_TLS_PORT"), other = relay_env("QN_TEST_SMTP_OTHER_NAME_PORT"),
             ca = relay_env("QN_TEST_SMTP_CA_FILE"), received = relay_env("QN_TEST_SMTP_RECEIVED");
  // All or nothing: one missing variable means no relay.
  if (!plain || !starttls || !tls || !other || !ca || !received) return std::nullopt;
  return MailRelay{std::stoi(*plain), std::stoi(*starttls), std::stoi(*tls), std::stoi(*other), *ca, *received};
}

std::string MailRelay::unique_address(const std::string& prefix) {
  return prefix + "-" + crypto::hex_lower(crypto::random_bytes(6)) + "@exemple.fr";
}

nlohmann::json MailRelay::received(const std::string& address) const {
  std::string name;
  for (char c : address) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name += (std::isalnum(static_cast<unsigned char>(l)) || l == '@' || l == '.' || l == '_' || l == '+' || l == '-') ? l : '_';
  }
  std::ifstream in(received_dir + "/" + name + ".json");
  // No file gives a JSON null; a file that is not valid JSON makes parse throw.
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::string MailRelay::attachment_content(const nlohmann::json& attachment) {
  const auto bytes = crypto::base64_decode(attachment.value("content", std::string()));
  // Missing content and undecodable content both come back as empty text.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void MailRelay::serve_practice(sql::Session& s, const crypto::SettingsCipher& cipher, std::int64_t cabinet_id) const {
  auto p = models::ParametresEmail::get_parametres(s, cabinet_id);
  p.mail_server = "localhost";
  p.mail_port = starttls_port;
  p.mail_use_tls = true;
  p.mail_use_ssl = false;
  p.mail_username = kUser;
  p.set_password(cipher, kPassword);
  p.mail_default_sender = "Cabinet Principal <cabinet@exemple.fr>";
  p.save(s);
}

}  // namespace qn::test
