// Prescription and certificate DOCX files written per second on one thread: laid out, packaged and written
// to a file in a temporary folder, as the document pages do; the in-memory package alone is shown beside.
// Usage: document_docx_bench [seconds per measure, 3 by default]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/documents/document_docx_service.hpp"
#include "framework/docx/document.hpp"

namespace {

using namespace qn;
using Clock = std::chrono::steady_clock;

// Runs once() in batches until the time is up and prints the averages. once() returns the size in
// bytes of what it produced; the sizes are summed, so the printed size is a mean over the calls.
// That mean is an integer division by count, so seconds has to be positive for at least one batch
// to run.
template <typename F>
void measure(const char* label, double seconds, F&& once) {
  once();  // warm up
  long count = 0;
  std::size_t bytes = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    // Fifty calls for each reading of the clock keep the cost of Clock::now() out of the figure.
    // The deadline is only checked between batches, so a measure can overrun by up to one batch.
    for (int i = 0; i < 50; ++i) bytes += once();
    count += 50;
  }
  // Read again after the loop because the last batch ends past the deadline; rates are divided by
  // this real time, not by the seconds asked for.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-34s %8.0f a second  (%.0f us each, %zu bytes each, %ld in %.1f s)\n", label, count / elapsed,
              elapsed * 1e6 / count, bytes / count, count, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  models::ParametresOrthoptiste settings;
  settings.cabinet_id = 1;
  settings.prenom = "Claire";
  settings.nom = "Martin";
  settings.adresse = "12 rue des Lilas\n75011 Paris";
  settings.telephone = "01 23 45 67 89";
  settings.numero_rpps = "10101010101";
  settings.ville_signature_defaut = "Paris";
  models::Patient patient;
  patient.prenom = "Élodie";
  patient.nom = "Durand";
  patient.date_naissance = std::chrono::sys_days{std::chrono::year{1990} / 4 / 3};
  models::Document ordonnance;
  ordonnance.id = 1;
  ordonnance.cabinet_id = 1;
  ordonnance.patient_id = 1;
  ordonnance.type_document = "ordonnance";
  ordonnance.date_document = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14};
  // A prescription's content is a JSON array of lines. The sample mixes two key pairs, acte with
  // posologie and designation with dosage, and leaves one posologie empty.
  ordonnance.contenu =
      R"([{"acte": "Bilan orthoptique", "posologie": ""}, {"acte": "Séances de rééducation orthoptique",)"
      R"( "posologie": "10 séances, 2 par semaine"}, {"designation": "Rééducation de la convergence",)"
      R"( "dosage": "À renouveler si nécessaire"}])";
  // Copied to keep the same practice, patient and date; only the id, the type and the content
  // change. The content here is plain text with a line break, not JSON.
  models::Document attestation = ordonnance;
  attestation.id = 2;
  attestation.type_document = "attestation";
  attestation.contenu =
      "Je soussigné(e) Claire Martin, certifie que Élodie Durand s'est présenté(e) à mon cabinet le 14/12/2026 "
      "pour une consultation.\nAttestation remise en main propre pour servir et valoir ce que de droit.";

  // The process id in the name keeps two runs at the same time from sharing a folder, and lets the
  // removal at the end touch only this run's files.
  const auto dir = std::filesystem::temp_directory_path() / ("qn-docx-bench-" + std::to_string(::getpid()));
  documents::DocumentDocxService service(nullptr, nullptr);
  std::printf("DOCX writing on one thread, %.0f s per measure\n", seconds);
  // The in-memory measures call the layout functions directly and stop at the package's bytes,
  // without the service or the disk.
  measure("prescription, in memory", seconds, [&] {
    return documents::document_docx::ordonnance(ordonnance, &patient, &settings, "Orthoptie").to_bytes().size();
  });
  measure("certificate, in memory", seconds, [&] {
    return documents::document_docx::attestation(attestation, &patient, &settings, "Orthoptie").to_bytes().size();
  });
  // Neither folder of this path is created here. Each call writes to the same path, so the files
  // do not pile up during a measure.
  const auto file = dir / "emis" / "document.docx";
  // A failed write ends the program with status 1, so no rate is printed that counts missing
  // files. Asking for the file's size is part of the time measured.
  auto written = [&](const models::Document& d) {
    if (!service.generate_document_docx(d, &patient, &settings, file)) std::exit(1);
    return static_cast<std::size_t>(std::filesystem::file_size(file));
  };
  measure("prescription, to a file", seconds, [&] { return written(ordonnance); });
  measure("certificate, to a file", seconds, [&] { return written(attestation); });
  std::filesystem::remove_all(dir);
  return 0;
}
