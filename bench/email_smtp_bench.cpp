// One mail after another on one thread, as the e-mail service sends it: the log row written and
// committed, the message with a PDF attachment written, one SMTP connection with STARTTLS and a login to
// the test relay, the row marked sent. Prints mails per second and the latency of one mail.
//
//   email_smtp_bench DATABASE_URL STARTTLS_PORT CA_FILE [MAILS] [PDF_BYTES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/models/cabinet.hpp"
#include "app/models/email.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "framework/mail/mime.hpp"
#include "framework/mail/smtp.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Finds the benchmark's practice by its name, or creates it with one user, so that repeated runs
// on one database share the same practice. The inner join means a practice without a user counts
// as not found. Returns the practice's id, then the user's.
std::pair<std::int64_t, std::int64_t> ensure_practice(qn::sql::Session& s) {
  if (auto row = s.query_one("SELECT c.id AS cabinet, u.id AS user_id FROM cabinets c JOIN users u ON u.cabinet_id = c.id "
                             "WHERE c.nom = 'Cabinet banc mail'"))
    return {row->get<std::int64_t>("cabinet"), row->get<std::int64_t>("user_id")};
  qn::models::Cabinet c;
  c.nom = "Cabinet banc mail";
  const auto cabinet = qn::models::Cabinet::create(s, c).id;
  // The roles must be there before the lookup below, whose value() throws when "Praticien" is not
  // found.
  qn::models::Role::insert_roles(s);
  qn::models::User u;
  u.cabinet_id = cabinet;
  u.username = "praticien";
  u.email = "praticien@exemple.fr";
  u.first_name = "Prénom";
  u.last_name = "Nom";
  u.role_id = qn::models::Role::find_by_name(s, "Praticien").value().id;
  u.password_hash = "x";
  const auto user = qn::models::User::create(s, u).id;
  s.commit();
  return {cabinet, user};
}

// A PDF-shaped attachment of about `size` bytes: header, binary body, trailer.
std::string pdf_of(std::size_t size) {
  // The bytes above 127 in the second line are the customary PDF sign of binary content. Header
  // and trailer are written whatever the size asked for; the trailer comes on top, so 100,000
  // gives a string of 100,007 bytes.
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\n";
  // A xorshift generator with a fixed seed: each run attaches the same bytes, and they have no
  // pattern that would compress well. The seed must not be zero, as the three steps below would
  // then give zero forever.
  std::uint32_t x = 2463534242u;
  while (pdf.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    pdf += static_cast<char>(x & 0xff);
  }
  return pdf + "\n%%EOF\n";
}

// Takes the vector by value so that sorting leaves the caller's order alone. The index is rounded
// down, without interpolation: for 300 values and p = 0.95, 0.95 × 299 = 284.05 gives index 284,
// the 285th smallest. The vector must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DATABASE_URL STARTTLS_PORT CA_FILE [MAILS] [PDF_BYTES]\n", argv[0]);
    return 2;
  }
  const int mails = argc > 4 ? std::atoi(argv[4]) : 300;
  const std::size_t pdf_bytes = argc > 5 ? static_cast<std::size_t>(std::atol(argv[5])) : 100'000;
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  auto s = db->session();
  // Brings the schema up to date before ensure_practice, whose first query already needs the
  // practices and users tables.
  qn::sql::sync_schema(s);
  const auto [cabinet, user] = ensure_practice(s);

  qn::mail::SmtpOptions options;
  options.host = "localhost";
  options.port = std::atoi(argv[2]);
  options.security = qn::mail::Security::starttls;
  options.extra_ca_file = argv[3];
  const auto credentials = qn::mail::Credentials::password("relay-user", "relay-password");
  // Built once, outside the timed loop, so generating the bytes does not weigh on the latencies.
  const std::string pdf = pdf_of(pdf_bytes);

  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(mails));
  int failures = 0;
  // Sends count mails one after the other. The flag only decides whether latencies are kept:
  // failures are counted in the warm-up too.
  const auto run = [&](int count, bool measured) {
    for (int i = 0; i < count; ++i) {
      // Started before the message is built, so a latency covers the message, the log row and its
      // commit, the SMTP exchange and the final status.
      const auto started = Clock::now();
      qn::mail::Message m{{"Cabinet banc mail", "cabinet@exemple.fr"},
                          {"discard-bench@exemple.fr"},
                          "Compte rendu de bilan n°" + std::to_string(i),
                          "<p>Bonjour,</p><p>Veuillez trouver ci-joint le compte rendu.</p>",
                          std::nullopt,
                          {{"compte-rendu.pdf", pdf, "application/pdf"}}};
      qn::models::EmailLog row;
      row.cabinet_id = cabinet;
      row.destinataire_email = m.to.front();
      row.sujet = m.subject;
      row.corps_message = m.html_body;
      row.type_email = "bilan";
      row.created_by = user;
      row = qn::models::EmailLog::create(s, row);
      // Committed before sending, so the row outlives a failed send and no transaction stays open
      // during the SMTP exchange.
      s.commit();
      // Only SMTP errors are turned into a failed row and a count; another exception leaves the
      // loop and ends the benchmark.
      try {
        qn::mail::send_message(options, credentials, m.from.address, m.to, qn::mail::write_message(m));
        row.marquer_envoye(s);
      } catch (const qn::mail::SmtpError& e) {
        row.marquer_echec(s, e.what());
        // Only the first error is printed, so that a relay that is down does not fill standard
        // error with the same message.
        if (++failures == 1) std::fprintf(stderr, "échec : %s\n", e.what());
      }
      if (measured) latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
  };
  run(10, false);  // warm-up: connections, statements, the TLS library
  // A separate clock for the whole measured run, from which the mails per second are worked out;
  // failed mails count in that rate and in the percentiles.
  const auto started = Clock::now();
  run(mails, true);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%s: %d mails (PDF %zu bytes, STARTTLS + login + log row) in %.2f s: %.1f mails/s; "
              "per mail median %.2f ms, p95 %.2f ms; %d failures\n",
              db->backend() == qn::sql::Backend::postgresql ? "postgresql" : "sqlite", mails, pdf.size(), seconds,
              mails / seconds, percentile(latencies, 0.5), percentile(latencies, 0.95), failures);
  // One failure, even during the warm-up, makes the exit status 1, so a calling script can discard
  // the figures.
  return failures ? 1 : 0;
}
