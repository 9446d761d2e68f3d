// Times the practice's data export (every dataset read in pages, written row by row to JSON and to a sheet,
// the stored files copied, the ZIP written) on a seeded practice, and reports the peak resident memory the
// export added. Rows are seeded in bulk by the database itself; files are written to the local storage
// folder (or, with S3_ENDPOINT, to that bucket's stand-in through the storage settings).
//
//   practice_export_bench DATABASE_URL WORK_FOLDER [PATIENTS] [BILANS] [SEANCES] [FILES] [FILE_KB]
//
// Defaults: 20,000 patients, 100,000 assessments, 300,000 billing sessions, 4,000 files of 250 KB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/records/practice_export.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long resident_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Rows 1..n as a derived table `g(i)` on either database.
std::string series(qn::sql::Session& s, long n) {
  if (s.is_postgresql()) return "generate_series(1, " + std::to_string(n) + ") AS g(i)";
  return "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " + std::to_string(n) +
         ") SELECT i FROM r) AS g";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATABASE_URL WORK_FOLDER [PATIENTS] [BILANS] [SEANCES] [FILES] [FILE_KB]\n", argv[0]);
    return 2;
  }
  const long patients = argc > 3 ? std::atol(argv[3]) : 20000;
  const long bilans = argc > 4 ? std::atol(argv[4]) : 100000;
  const long seances = argc > 5 ? std::atol(argv[5]) : 300000;
  const long files = argc > 6 ? std::atol(argv[6]) : 4000;
  const long file_kb = argc > 7 ? std::atol(argv[7]) : 250;
  const std::filesystem::path work = argv[2];
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  std::optional<qn::sql::Session> seeding(db->session());
  qn::sql::Session& s = *seeding;
  qn::sql::sync_schema(s);
  s.commit();

  qn::models::Role::insert_roles(s);
  qn::models::Cabinet c;
  c.nom = "Cabinet banc export " + std::to_string(::getpid());
  c = qn::models::Cabinet::create(s, c);
  qn::models::User u;
  u.cabinet_id = c.id;
  u.username = "export_" + std::to_string(::getpid());
  u.email = u.username + "@exemple.fr";
  u.first_name = "Prénom";
  u.last_name = "Nom";
  u.role_id = qn::models::Role::find_by_name(s, "Praticien").value().id;
  u.password_hash = "x";
  const auto user = qn::models::User::create(s, u).id;
  const std::string cab = std::to_string(c.id), usr = std::to_string(user);
  const auto t_seed = Clock::now();
  s.execute("INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, "
            "updated_at, notes_internes) SELECT " + cab + ", 'NOM' || i, 'Prénom', '1980-01-01', 'F', " +
            (s.is_postgresql() ? "true" : "1") + ", " + usr +
            ", '2026-01-05 10:00:00', '2026-01-05 10:00:00', 'Notes du patient ' || i FROM " + series(s, patients));
  const auto first_patient = s.scalar("SELECT MIN(id) FROM patients WHERE cabinet_id = " + cab)->as_int();
  s.execute("INSERT INTO bilans (cabinet_id, patient_id, orthophoniste_id, date_bilan, date_creation, date_modification, "
            "hidden_by_archive) SELECT " + cab + ", " + std::to_string(first_patient) + " + (i % " +
            std::to_string(patients) + "), " + usr + ", '2026-02-01', '2026-02-01 10:00:00', '2026-02-01 10:00:00', " +
            (s.is_postgresql() ? "false" : "0") + " FROM " + series(s, bilans));
  s.execute("INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, duree_minutes, is_active, created_by, "
            "created_at, updated_at) VALUES (" + cab + ", 'Rééducation', 'seance', 25.50, 30, " +
            (s.is_postgresql() ? "true" : "1") + ", " + usr + ", '2026-01-05 10:00:00', '2026-01-05 10:00:00')");
  const auto acte = s.scalar("SELECT id FROM acte_types WHERE cabinet_id = " + cab)->as_int();
  s.execute("INSERT INTO seances (cabinet_id, patient_id, acte_type_id, orthoptiste_id, date_seance, montant_total, "
            "part_ameli, part_mutuelle, statut, created_at, updated_at) SELECT " + cab + ", " +
            std::to_string(first_patient) + " + (i % " + std::to_string(patients) + "), " + std::to_string(acte) + ", " +
            usr + ", '2026-03-01', 25.50, 15.30, 10.20, 'Payé', '2026-03-01 10:00:00', '2026-03-01 10:00:00' FROM " +
            series(s, seances));
  s.commit();
  const double seed_s = std::chrono::duration<double>(Clock::now() - t_seed).count();

  const auto uploads = work / "uploads";
  std::filesystem::create_directories(uploads);
  const auto cipher = std::make_shared<qn::crypto::SettingsCipher>(std::string(40, 'k'));
  // With S3_ENDPOINT (host:port of an S3-compatible server without TLS, such as s3rver), the files go to a new
  // bucket there: the storage settings row is switched to it, as the back office would.
  const char* s3_endpoint = std::getenv("S3_ENDPOINT");
  std::string bucket;
  if (s3_endpoint && *s3_endpoint) {
    bucket = "bench-export-" + qn::crypto::hex_lower(qn::crypto::random_bytes(4));
    qn::s3::Client({s3_endpoint, bucket, "S3RVER", "S3RVER", "us-east-1", false}).create_bucket();
    auto row = qn::models::ParametresGlobauxStockage::get_parametres(s);
    row.storage_type = "s3";
    row.s3_endpoint = s3_endpoint;
    row.s3_bucket = bucket;
    row.s3_access_key = "S3RVER";
    row.set_s3_secret_key(*cipher, "S3RVER");
    row.s3_use_ssl = false;
    row.s3_path_prefix = "";
    row.save(s, *cipher);
    s.commit();
  }
  auto storage = std::make_shared<qn::services::StorageService>(
      db, cipher, qn::services::StorageOptions{.upload_folder = uploads});
  // Stored scans and PDFs are compressed already: each file's bytes are pseudo-random, so DEFLATE gains
  // nothing on them, as on the real ones (a file of one repeated byte would compress a thousandfold).
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  qn::crypto::Bytes content(static_cast<std::size_t>(file_kb) * 1024);
  for (long i = 0; i < files; ++i) {
    for (auto& b : content) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<std::uint8_t>(state >> 24);
    }
    // A PDF's signature: without it the export takes the file for an enciphered one and, with no key, skips it.
    std::memcpy(content.data(), "%PDF-1.7\n", 9);
    const std::string path = cab + "/cabinet/patients/" + std::to_string(i) + "/scan_" + std::to_string(i) + ".pdf";
    if (!storage->save_file(content, path)) {
      std::fprintf(stderr, "file %s not stored\n", path.c_str());
      return 1;
    }
    s.execute("INSERT INTO patient_files (cabinet_id, patient_id, uploaded_by_id, filename, storage_path, file_type, "
              "created_at) VALUES (:c, :p, :u, 'scan.pdf', :s, 'pdf', '2026-01-05 10:00:00')",
              {{"c", c.id}, {"p", first_patient + i % patients}, {"u", user}, {"s", path}});
  }
  s.commit();
  seeding.reset();
  std::printf("%s: seeded %ld patients, %ld assessments, %ld billing sessions in %.1f s; %ld files of %ld KB on %s\n",
              db->backend() == qn::sql::Backend::postgresql ? "PostgreSQL" : "SQLite", patients, bilans, seances,
              seed_s, files, file_kb, bucket.empty() ? "the local disk" : ("s3rver, bucket " + bucket).c_str());

  // The peak from here on is the export's.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long idle_kb = resident_kb("VmRSS:");
  qn::services::PracticeExportOptions options;
  options.export_folder = work / "exports";
  qn::services::RGPDExportService service(c.id, db, storage, options);
  const auto t0 = Clock::now();
  const auto archive = service.generate_export();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak_kb = resident_kb("VmHWM:");
  const auto& st = service.stats();
  const long records = st.patients + st.bilans + st.seances_comptables;
  const double mb_in = static_cast<double>(files) * static_cast<double>(file_kb) / 1024.0;
  std::printf("export: %.2f s, %ld records (%.0f records/s), %ld of %ld files %.0f MB (%.1f MB/s), archive %.0f MB\n",
              secs, records, static_cast<double>(records) / secs, static_cast<long>(st.fichiers_s3), files, mb_in,
              mb_in / secs, static_cast<double>(std::filesystem::file_size(archive)) / 1048576.0);
  if (st.fichiers_s3 != files) {
    std::fprintf(stderr, "only %ld of %ld files were archived\n", static_cast<long>(st.fichiers_s3), files);
    return 1;
  }
  std::printf("resident memory: %ld MB before, peak %ld MB during the export (+%ld MB)\n", idle_kb / 1024, peak_kb / 1024,
              (peak_kb - idle_kb) / 1024);
  std::filesystem::remove(archive);
  return 0;
}
