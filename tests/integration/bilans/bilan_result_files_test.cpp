// Assessment result files through the real application: the upload writer enciphering what it stores,
// the serving of stored paths (who may read which, plain and enciphered bytes), the clipboard upload and
// the removal, on the local folder and, where the storage matters, on the S3-compatible server.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bilans/result_files.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/request.hpp"
#include "framework/kv/store.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/test_bucket.hpp"

namespace qn::bilan_files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The lengths are given explicitly because the text contains zero bytes, at which a string built
// from the bare literal would end. The first 8 bytes are the PNG signature.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\rIHDR-fond-d-oeil", 19);
const std::string kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

enum class Backend { local, s3 };

// Fixture for result files: the application with a key store of its own, one assessment in the
// principal practice and one in the neighbouring practice. Tests write files through the routes,
// through the upload writer or straight into the storage, then compare what is stored with what is
// served.
class BilanFiles : public test::AppTest {
 protected:
  void SetUp() override { start_with(Backend::local); }

  // Holds the whole setup so that the parameterised fixture can choose the storage. A skip returns
  // from this function only, but nothing follows the call in SetUp, and GoogleTest then leaves the
  // test body out.
  void start_with(Backend backend) {
    const char* tmp = std::getenv("QN_TEST_TMP");
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("bilan-files-" + crypto::hex_lower(crypto::random_bytes(8)));
    fs::create_directories(root);
    // File keys live in the key store of the server edition: a Redis database of this test's own.
    const char* keystore = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    if (!keystore || !*keystore) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    // The lease is taken before the application starts because its URL is passed in the
    // environment. Being a member, it is held while the test runs.
    lease.emplace(keystore);
    start({.env = {{"ENCRYPTION_REDIS_URL", lease->url()}},
           .configure = [this](config::Config& c) { c.upload_folder = root / "uploads"; }});
    // Clears what an earlier holder of this database may have left. Only sign-ins made by this
    // test then put keys there.
    app->encryption_redis->flushdb();
    cabinet = principal.id;
    praticien = principal.praticien;
    {
      auto s = app->db->session();
      patient = test::make_patient(s, cabinet, praticien, "MARTIN");
      bilan = test::make_bilan(s, cabinet, patient, praticien);
      voisin_patient = test::make_patient(s, voisin.id, voisin.praticien, "VOISIN");
      voisin_bilan = test::make_bilan(s, voisin.id, voisin_patient, voisin.praticien);
      s.commit();
    }
    // Done last, since the switch needs the running application's database, settings cipher and
    // storage.
    if (backend == Backend::s3) use_s3();
  }
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Moves the running application to a new bucket. Checking the storage itself ensures that the S3
  // variant of a test does not go on using the local folder unnoticed.
  void use_s3() {
    const std::string endpoint = test::s3_endpoint();
    if (endpoint.empty()) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
    auto s = app->db->session();
    test::switch_storage_to_new_bucket(s, *app->settings_cipher, endpoint, "qn-", "quillarion/");
    ASSERT_TRUE(app->storage->is_s3_enabled());
  }

  // The praticien's browser, signed in, and the file key the sign-in left in the key store.
  Bytes praticien_key() {
    // Called for its effect: the sign-in places the file key in the key store. Tests that encipher
    // or decipher must therefore call this helper first.
    as(test::login::praticien);
    auto key = app->file_cipher->get_session_key(praticien, cabinet);
    // EXPECT is used because ASSERT cannot return from a function that has a result. A missing key
    // comes back as empty bytes, and the tests that use the key check for 32 bytes before going
    // on.
    EXPECT_TRUE(key.has_value());
    return key.value_or(Bytes{});
  }

  // Gathers the running application's services so that a test can call the upload writer directly,
  // without a form request, yet with the same storage and key store.
  bilans::Deps deps() const {
    bilans::Deps d;
    d.config = app->config.get();
    d.redis = app->redis;
    d.storage = app->storage;
    d.storage_paths = app->storage_paths;
    d.file_cipher = app->file_cipher;
    return d;
  }

  // Puts the bytes in storage as given, with no enciphering on the way. This is how the tests
  // create files that are plain at rest.
  void store(const std::string& path, const Bytes& data) { ASSERT_TRUE(app->storage->save_file(data, path)); }
  // An absent file and an empty one both come back as empty bytes; file_exists is used where the
  // difference matters.
  Bytes stored(const std::string& path) { return app->storage->get_file(path).value_or(Bytes{}); }

  std::string own(const std::string& rest) const { return std::to_string(cabinet) + "/" + rest; }

  // Without an argument, or with 0, it reads the fixture's own assessment. A new session is opened
  // each time, so changes committed by a request are seen.
  models::Bilan row(std::int64_t id = 0) {
    auto s = app->db->session();
    return models::Bilan::find(s, id ? id : bilan).value();
  }

  // Opens the grantor's patients and assessments to the grantee. The grantee's cached grants are
  // dropped after the commit, because a refusal earlier in the test may have left them in the
  // cache.
  void grant(std::int64_t grantor, std::int64_t grantee) {
    auto s = app->db->session();
    s.insert("practitioner_sharing_grants", {{"cabinet_id", cabinet},
                                             {"grantor_id", grantor},
                                             {"grantee_id", grantee},
                                             {"can_access_patients", true},
                                             {"view_patients", true},
                                             {"can_access_bilans", true},
                                             {"view_bilans", true}});
    s.commit();
    services::data_sharing::invalidate_grants_cache(s, app->redis.get(), grantee);
  }

  fs::path root;
  std::optional<test::RedisDatabaseLease> lease;
  std::int64_t cabinet = 0, praticien = 0, patient = 0, bilan = 0, voisin_patient = 0, voisin_bilan = 0;
};

class BilanFilesStorage : public BilanFiles, public ::testing::WithParamInterface<Backend> {
 protected:
  // Replaces the parent's SetUp instead of calling it, since calling both would start the
  // application twice.
  void SetUp() override { start_with(GetParam()); }
};

TEST_P(BilanFilesStorage, UploadIsStoredEncipheredAndServedBackPlain) {
  const Bytes key = praticien_key();
  ASSERT_EQ(key.size(), 32u);
  // The name has spaces and accents on purpose. It must be stored as "Compte_rendu_ete_", then a
  // part the test does not fix, then ".pdf".
  http::UploadedFile file{"resultat_pvse", "Compte rendu été.pdf", "application/pdf", kPdf};
  // The call follows the sign-in above, so a session key is available for this practitioner. The
  // file goes into the practitioner's own folder, under the patient.
  const auto path = bilans::save_uploaded_file(deps(), {praticien, cabinet, true}, &file, "bilans", patient);
  ASSERT_TRUE(path);
  const std::string folder = own("practitioners/" + std::to_string(praticien) + "/patients/" +
                                 std::to_string(patient) + "/bilans/");
  EXPECT_TRUE(path->starts_with(folder + "Compte_rendu_ete_")) << *path;
  EXPECT_TRUE(path->ends_with(".pdf")) << *path;

  const Bytes at_rest = stored(*path);
  // Two checks are needed: the stored bytes differ from the PDF, and they give it back under the
  // user's key. The first alone would also pass for damaged or missing data.
  EXPECT_NE(text_of(at_rest), kPdf);
  EXPECT_EQ(text_of(services::file_cipher::decrypt_stored(at_rest, key)), kPdf);

  // The API route and the page route must serve the same deciphered content, with the same type
  // and an inline disposition.
  for (const std::string& url : {"/bilans/api/serve-file?path=" + *path, "/bilans/uploads/" + *path}) {
    const auto res = as(test::login::praticien).get(url);
    ASSERT_EQ(res.status, 200) << url << " " << res.body;
    EXPECT_EQ(res.body, kPdf) << url;
    EXPECT_EQ(res.header("Content-Type"), "application/pdf");
    // The name offered to the browser is the last segment of the stored path, not the name the
    // user uploaded.
    EXPECT_EQ(res.header("Content-Disposition"),
              "inline; filename=\"" + path->substr(path->rfind('/') + 1) + "\"");
  }
  EXPECT_EQ(as(test::login::praticien).get("/bilans/api/serve-file?path=" + *path).header("Cache-Control"),
            "private, max-age=3600");

  // A writer without a session key stores the bytes as they came.
  const auto plain = bilans::save_uploaded_file(deps(), {principal.admin, cabinet, false}, &file, "bilans", patient);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with(own("cabinet/patients/" + std::to_string(patient) + "/bilans/"))) << *plain;
  EXPECT_EQ(text_of(stored(*plain)), kPdf);
}

TEST_P(BilanFilesStorage, ClipboardImagesAreEncipheredBeforeTheyAreStored) {
  const Bytes key = praticien_key();
  const std::string data = "data:image/png;base64," + crypto::base64_encode(bytes_of(kPng));
  // The request gives no patient. The patient folder in the path comes from the assessment named
  // by bilan_id.
  const auto res = as(test::login::praticien)
                       .post_json("/bilans/api/upload-clipboard-image",
                                  Json{{"image", data}, {"field_name", "resultat_tvps"}, {"bilan_id", bilan}});
  ASSERT_EQ(res.status, 200) << res.body;
  const Json answer = res.json();
  const std::string path = answer["path"];
  EXPECT_EQ(answer["message"], "Image uploadée avec succès");
  EXPECT_TRUE(path.starts_with(own("cabinet/patients/" + std::to_string(patient) + "/bilans/clipboard_"))) << path;
  EXPECT_TRUE(path.ends_with("/" + answer["filename"].get<std::string>()));
  // The upload also records the path on the assessment, in the column that field_name names.
  EXPECT_EQ(row().resultat_tvps, path);
  const Bytes at_rest = stored(path);
  EXPECT_NE(text_of(at_rest), kPng);
  EXPECT_EQ(text_of(services::file_cipher::decrypt_stored(at_rest, key)), kPng);
  EXPECT_EQ(as(test::login::praticien).get("/bilans/api/serve-file?path=" + path).body, kPng);
}

// The generator returns "local" or "s3" as the end of the test name, so a failure shows which
// storage it concerns.
INSTANTIATE_TEST_SUITE_P(Storage, BilanFilesStorage, ::testing::Values(Backend::local, Backend::s3),
                         [](const auto& info) { return info.param == Backend::local ? "local" : "s3"; });

TEST_F(BilanFiles, RefusedUploadsStoreNothing) {
  // The sign-in makes a key available, so the refusals below are due to the files and not to a
  // missing key.
  praticien_key();
  http::UploadedFile exe{"resultat_pvse", "outil.exe", "application/octet-stream", "MZ"};
  http::UploadedFile nameless{"resultat_pvse", "", "application/pdf", kPdf};
  // A refusal is an empty result and not an exception. It covers an extension that is not
  // accepted, an empty file name and a missing file.
  EXPECT_EQ(bilans::save_uploaded_file(deps(), {praticien, cabinet, true}, &exe, "bilans", patient), std::nullopt);
  EXPECT_EQ(bilans::save_uploaded_file(deps(), {praticien, cabinet, true}, &nameless, "bilans", patient), std::nullopt);
  EXPECT_EQ(bilans::save_uploaded_file(deps(), {praticien, cabinet, true}, nullptr, "bilans", patient), std::nullopt);
  // The whole local storage must be empty, which also rules out a file written before its refusal.
  EXPECT_TRUE(app->storage->list_all_local_files().empty());
}

struct ServeCase {
  const char* label;
  std::string url;
  int status;
  std::string error;  // the JSON error of serve-file; empty for the page route and successes
};

// Paths of practice C for a user of C; the neighbour's practice is V.
TEST_F(BilanFiles, WhoMayReadWhichStoredPath) {
  const std::string c = std::to_string(cabinet), v = std::to_string(voisin.id);
  const auto colleague = add_user(cabinet, "praticien2", "Praticien");
  const std::string mine = own("cabinet/patients/" + std::to_string(patient) + "/bilans/x_ab12cd34.png");
  // This file belongs to the same practice but lies in the colleague's own folder, so being of the
  // practice is not enough to read it.
  const std::string theirs = own("practitioners/" + std::to_string(colleague) + "/bilans/y_ab12cd34.png");
  const std::string neighbour = v + "/cabinet/x.png";
  store(mine, bytes_of(kPng));
  store(theirs, bytes_of(kPng));
  // The neighbour's file really exists. Its refusals therefore come from the access rule, and the
  // climbing path would reach a real file if it were resolved.
  store(neighbour, bytes_of(kPng));
  const std::string api = "/bilans/api/serve-file?path=";

  // The same path can be refused differently by the two routes: climbing gives 400 on the API and
  // 403 on the page. A file absent from the user's own practice gives 404, but a neighbour's gives
  // 403.
  const std::vector<ServeCase> before_grant{
      {"no path", "/bilans/api/serve-file", 400, "Chemin de fichier requis"},
      {"practice alone", api + c, 400, "Chemin invalide"},
      {"not a practice", api + "abc/x.png", 400, "Chemin invalide"},
      {"climbing", api + c + "/../" + neighbour, 400, "Chemin invalide"},
      {"backslash", api + c + "/cabinet\\x.png", 400, "Chemin invalide"},
      {"neighbour", api + neighbour, 403, "Accès refusé"},
      {"own", api + mine, 200, ""},
      {"absent", api + own("cabinet/absent.png"), 404, "Fichier introuvable"},
      {"colleague's folder", api + theirs, 403, "Accès refusé"},
      {"page: climbing", "/bilans/uploads/" + c + "/../" + neighbour, 403, ""},
      {"page: neighbour", "/bilans/uploads/" + neighbour, 403, ""},
      {"page: own", "/bilans/uploads/" + mine, 200, ""},
      {"page: colleague's folder", "/bilans/uploads/" + theirs, 403, ""},
  };
  for (const auto& row : before_grant) {
    const auto res = as(test::login::praticien).get(row.url);
    EXPECT_EQ(res.status, row.status) << row.label << ": " << res.body;
    // The page route answers with HTML, so its rows leave the error empty and are checked by
    // status. Its message is looked for once, after the loop.
    if (!row.error.empty()) {
      EXPECT_EQ(res.json()["error"], row.error) << row.label;
    }
    if (row.status == 200) {
      EXPECT_EQ(res.body, kPng) << row.label;
    }
  }
  EXPECT_NE(as(test::login::praticien).get("/bilans/uploads/" + neighbour).body.find("Accès non autorisé à ce fichier"),
            std::string::npos);

  // The colleague is the grantor here. The grant must open the folder on both routes, for the same
  // two addresses refused above.
  grant(colleague, praticien);
  EXPECT_EQ(as(test::login::praticien).get(api + theirs).status, 200);
  EXPECT_EQ(as(test::login::praticien).get("/bilans/uploads/" + theirs).status, 200);
}

// at_rest is what the storage holds and served is what the reader must receive. They are equal for
// plain files and differ for the enciphered one.
struct BytesCase {
  const char* label;
  std::string name;
  Bytes at_rest;
  std::string served;
};

TEST_F(BilanFiles, StoredBytesAreDecipheredOnlyWhenTheyAre) {
  const Bytes key = praticien_key();
  ASSERT_EQ(key.size(), 32u);
  // Builds stored bytes the way the application can read them back: the content is enciphered
  // under the user's key and its parts joined into one block.
  const auto enciphered = [&](const std::string& s) {
    return services::file_cipher::join(services::file_cipher::encrypt_content(bytes_of(s), key));
  };
  // Plain bytes that do not decipher under the user's key (most do not: the pad check refuses them).
  std::string plain_text;
  // Some plain text could pass the pad check by chance and be served altered. The number in the
  // sentence changes until deciphering fails, so the case does not depend on the random key of the
  // run.
  for (int i = 0;; ++i) {
    plain_text = "Observations de la séance numéro " + std::to_string(i) + " : RAS.";
    try {
      services::file_cipher::decrypt_stored(bytes_of(plain_text), key);
    } catch (const services::file_cipher::FileDecryptError&) {
      break;
    }
  }
  // Kept in a variable because the end of the test compares the served bytes with exactly this
  // ciphertext.
  const Bytes enciphered_png = enciphered(kPng);
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  jpeg += std::string(60, 'j');
  // Content decides, not the extension: "d.png" is deciphered, while "e.pdf" holds ten bytes that
  // are no PDF and comes back untouched.
  const std::vector<BytesCase> cases{
      {"plain PNG", "a.png", bytes_of(kPng), kPng},
      {"plain JPEG", "b.jpg", bytes_of(jpeg), jpeg},
      {"plain PDF", "c.pdf", bytes_of(kPdf), kPdf},
      {"enciphered PNG", "d.png", enciphered_png, kPng},
      {"ten bytes", "e.pdf", bytes_of("0123456789"), "0123456789"},
      {"plain text that does not decipher", "f.txt", bytes_of(plain_text), plain_text},
  };
  for (const auto& c : cases) {
    const std::string path = own("cabinet/patients/" + std::to_string(patient) + "/bilans/" + c.name);
    store(path, c.at_rest);
    const auto res = as(test::login::praticien).get("/bilans/api/serve-file?path=" + path);
    ASSERT_EQ(res.status, 200) << c.label;
    EXPECT_EQ(res.body, c.served) << c.label;
  }
  // Not an image nor a PDF: never shown inline.
  const auto text = as(test::login::praticien)
                        .get("/bilans/api/serve-file?path=" +
                             own("cabinet/patients/" + std::to_string(patient) + "/bilans/f.txt"));
  EXPECT_EQ(text.header("Content-Disposition"), "attachment; filename=\"f.txt\"");

  // Once the key has gone, the enciphered file comes as stored.
  app->file_cipher->clear_session_key(praticien);
  if (app->key_manager) app->key_manager->cleanup_user_logout(praticien);
  const auto res = as(test::login::praticien)
                       .get("/bilans/api/serve-file?path=" +
                            own("cabinet/patients/" + std::to_string(patient) + "/bilans/d.png"));
  // A missing key is not an error for the reader: the answer is 200 with the ciphertext.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, text_of(enciphered_png));
}

struct ClipboardCase {
  const char* label;
  Json body;
  int status;
  std::string error;
};

TEST_F(BilanFiles, ClipboardFormatsAndRefusals) {
  praticien_key();
  const auto colleague = add_user(cabinet, "praticien2", "Praticien");
  std::int64_t colleague_bilan = 0;
  {
    auto s = app->db->session();
    // The colleague's assessment is about the same patient, so its refusal depends on who wrote it
    // and not on the patient.
    colleague_bilan = test::make_bilan(s, cabinet, patient, colleague);
    s.commit();
  }
  // Builds the data address a browser sends for a pasted image. The format is free, which lets the
  // table try types that are refused.
  const auto image = [](const std::string& format, const std::string& content) {
    return "data:image/" + format + ";base64," + crypto::base64_encode(bytes_of(content));
  };
  // Identifiers are accepted as numbers or as numeric text, as the last two cases show, while "x"
  // counts as no patient. Undecodable base64 is the one refusal answered with 500 instead of a 4xx
  // status.
  const std::vector<ClipboardCase> cases{
      {"no image", {{"field_name", "resultat_pvse"}, {"bilan_id", bilan}}, 400, "Données manquantes"},
      {"no field", {{"image", image("png", kPng)}, {"bilan_id", bilan}}, 400, "Données manquantes"},
      {"another practice's assessment",
       {{"image", image("png", kPng)}, {"field_name", "resultat_pvse"}, {"bilan_id", voisin_bilan}}, 404,
       "Bilan introuvable"},
      {"a colleague's unshared assessment",
       {{"image", image("png", kPng)}, {"field_name", "resultat_pvse"}, {"bilan_id", colleague_bilan}}, 403,
       "Accès refusé"},
      {"no patient", {{"image", image("png", kPng)}, {"field_name", "resultat_pvse"}}, 400,
       "patient_id requis pour organiser les fichiers"},
      {"patient id not a number", {{"image", image("png", kPng)}, {"field_name", "resultat_pvse"}, {"patient_id", "x"}},
       400, "patient_id requis pour organiser les fichiers"},
      {"another practice's patient",
       {{"image", image("png", kPng)}, {"field_name", "resultat_pvse"}, {"patient_id", voisin_patient}}, 404,
       "Patient introuvable"},
      {"template field without assessment",
       {{"image", image("png", kPng)}, {"field_name", "custom_photo"}, {"patient_id", patient}}, 400,
       "Bilan requis pour les champs dynamiques"},
      {"no such template field", {{"image", image("png", kPng)}, {"field_name", "custom_absent"}, {"bilan_id", bilan}},
       400, "Champ non valide ou non trouvé dans le template"},
      {"not a data address", {{"image", "iVBORw0KGgo="}, {"field_name", "resultat_pvse"}, {"bilan_id", bilan}}, 400,
       "Format de données image invalide"},
      {"svg", {{"image", image("svg+xml", "<svg/>")}, {"field_name", "resultat_pvse"}, {"bilan_id", bilan}}, 400,
       "Format d'image non supporté"},
      {"bad base64", {{"image", "data:image/png;base64,@@@@"}, {"field_name", "resultat_pvse"}, {"bilan_id", bilan}},
       500, "Erreur lors de l'upload"},
      {"gif for a patient alone", {{"image", image("gif", "GIF89a-pixels")}, {"field_name", "resultat_pvse"},
                                   {"patient_id", std::to_string(patient)}},
       200, ""},
      {"webp into the assessment", {{"image", image("webp", "RIFF----WEBP")}, {"field_name", "resultat_dtvp"},
                                    {"bilan_id", std::to_string(bilan)}},
       200, ""},
  };
  for (const auto& c : cases) {
    const auto res = as(test::login::praticien).post_json("/bilans/api/upload-clipboard-image", c.body);
    EXPECT_EQ(res.status, c.status) << c.label << ": " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.json()["error"], c.error) << c.label;
    }
  }
  const auto after = row();
  // Several refused cases also named this column on this assessment, so its being empty shows that
  // they wrote nothing there either.
  EXPECT_EQ(after.resultat_pvse, std::nullopt);  // the patient-only upload touched no assessment
  ASSERT_TRUE(after.resultat_dtvp);
  EXPECT_TRUE(after.resultat_dtvp->ends_with(".webp")) << *after.resultat_dtvp;
  EXPECT_EQ(row(colleague_bilan).resultat_pvse, std::nullopt);
}

TEST_F(BilanFiles, ClipboardIntoATemplateImageFieldAndItsRemoval) {
  praticien_key();
  std::int64_t field_id = 0;
  {
    auto s = app->db->session();
    const auto tmpl = services::BilanTemplateService::get_template_for_bilan(s, bilan, cabinet);
    ASSERT_TRUE(tmpl);
    models::BilanTemplateField f;
    // The field is added to the first tab of the template that applies to this assessment, which
    // is where the upload route must find it.
    f.tab_id = tmpl->tabs(s).front().id;
    f.field_type = "image";
    f.label = "Fond d'œil";
    f.technical_name = "fond_oeil";
    f.order = 10000;
    field_id = models::BilanTemplateField::create(s, f).id;
    s.commit();
  }
  // Tells two states apart: no result means there is no value row, while an empty text means a row
  // without text. The check after the removal relies on this, as the row itself must be gone.
  const auto value_of = [&]() -> std::optional<std::string> {
    auto s = app->db->session();
    const auto r = s.query_one("SELECT value_text FROM bilan_field_values WHERE bilan_id = :b AND field_id = :f",
                               {{"b", bilan}, {"f", field_id}});
    if (!r) return std::nullopt;
    return r->opt<std::string>("value_text").value_or("");
  };
  const std::string data = "data:image/png;base64," + crypto::base64_encode(bytes_of(kPng));
  std::string first;
  // The field can be named with or without the "custom_" prefix. Both uploads must reach the same
  // value row, so the second replaces the first.
  for (const char* name : {"custom_fond_oeil", "fond_oeil"}) {
    const auto res = as(test::login::praticien)
                         .post_json("/bilans/api/upload-clipboard-image",
                                    Json{{"image", data}, {"field_name", name}, {"bilan_id", bilan}});
    ASSERT_EQ(res.status, 200) << name << ": " << res.body;
    EXPECT_EQ(value_of(), res.json()["path"].get<std::string>()) << name;
    // Only the first path is kept, so that the test can check that its file was deleted by the
    // second upload.
    if (first.empty()) first = *value_of();
  }
  // The second paste replaced the first file.
  EXPECT_FALSE(app->storage->file_exists(first));
  // The file must exist at this point, otherwise its absence after the removal would prove
  // nothing.
  const std::string second = *value_of();
  ASSERT_TRUE(app->storage->file_exists(second));

  const auto removed = as(test::login::praticien)
                           .post_json("/bilans/api/remove-file", Json{{"field_name", "custom_fond_oeil"}, {"bilan_id", bilan}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Removal deletes both the value row and the stored file.
  EXPECT_EQ(value_of(), std::nullopt);
  EXPECT_FALSE(app->storage->file_exists(second));
}

struct RemovalCase {
  const char* label;
  Json body;
  int status;
  std::string error;
};

TEST_F(BilanFiles, RemovalOfAResultFile) {
  praticien_key();
  const auto colleague = add_user(cabinet, "praticien2", "Praticien");
  std::int64_t colleague_bilan = 0;
  const std::string file = own("cabinet/patients/" + std::to_string(patient) + "/bilans/mvpt_ab12cd34.pdf");
  // A path under the neighbour's practice, recorded below on an assessment of this practice, to
  // see how far a removal reaches.
  const std::string outside = std::to_string(voisin.id) + "/cabinet/autre.pdf";
  store(file, bytes_of(kPdf));
  store(outside, bytes_of(kPdf));
  {
    auto s = app->db->session();
    colleague_bilan = test::make_bilan(s, cabinet, patient, colleague);
    // The modification date is emptied here so that finding one at the end shows that a removal
    // set it.
    s.update("bilans", bilan, {{"resultat_mvpt4", file}, {"resultat_pvse", outside}, {"date_modification", sql::Value()}});
    // The colleague's assessment names a real file, so the refusal below has something to protect:
    // both the column and the file are checked afterwards.
    s.update("bilans", colleague_bilan, {{"resultat_mvpt4", file}});
    s.commit();
  }
  const std::vector<RemovalCase> refusals{
      {"no field", {{"bilan_id", bilan}}, 400, "Données manquantes"},
      {"no assessment", {{"field_name", "resultat_mvpt4"}}, 400, "Bilan ID requis"},
      {"another practice's", {{"field_name", "resultat_mvpt4"}, {"bilan_id", voisin_bilan}}, 404, "Bilan introuvable"},
      {"a colleague's unshared", {{"field_name", "resultat_mvpt4"}, {"bilan_id", colleague_bilan}}, 403, "Accès refusé"},
      {"no such field", {{"field_name", "resultat_davis"}, {"bilan_id", bilan}}, 400, "Champ non valide"},
  };
  // The refusals run before the successful removals, while the file still exists. Its presence
  // after this loop shows that none of them deleted it.
  for (const auto& c : refusals) {
    const auto res = as(test::login::praticien).post_json("/bilans/api/remove-file", c.body);
    EXPECT_EQ(res.status, c.status) << c.label << ": " << res.body;
    EXPECT_EQ(res.json()["error"], c.error) << c.label;
  }
  EXPECT_EQ(row(colleague_bilan).resultat_mvpt4, file);
  ASSERT_TRUE(app->storage->file_exists(file));

  // These fields hold an own file, another practice's file and nothing. Each removal answers with
  // the same success, so the caller cannot tell from it whether a file was deleted.
  for (const char* field : {"resultat_mvpt4", "resultat_pvse", "resultat_dtvp"}) {
    const auto res = as(test::login::praticien)
                         .post_json("/bilans/api/remove-file", Json{{"field_name", field}, {"bilan_id", bilan}});
    ASSERT_EQ(res.status, 200) << field << ": " << res.body;
    EXPECT_EQ(res.json()["message"], "Fichier supprimé avec succès");
  }
  const auto after = row();
  EXPECT_EQ(after.resultat_mvpt4, std::nullopt);
  EXPECT_EQ(after.resultat_pvse, std::nullopt);
  EXPECT_TRUE(after.date_modification.has_value());
  EXPECT_FALSE(app->storage->file_exists(file));
  // A stored text naming another practice's file empties the column and leaves that file alone.
  EXPECT_TRUE(app->storage->file_exists(outside));
}

}  // namespace
}  // namespace qn::bilan_files
