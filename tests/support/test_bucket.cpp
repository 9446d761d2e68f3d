/*
 * Points the storage settings at a new bucket on the test server. The bucket is created first,
 * then the settings row is loaded, given the same endpoint, name and key pair, and saved.
 */
#include "tests/support/test_bucket.hpp"

#include <chrono>
#include <cstdlib>

#include "app/models/parametres_globaux.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"

namespace qn::test {

std::string s3_endpoint() {
  const char* endpoint = std::getenv("QN_TEST_S3_ENDPOINT");
  return endpoint ? endpoint : "";
}

std::string switch_storage_to_new_bucket(sql::Session& s, const crypto::SettingsCipher& cipher,
                                         const std::string& endpoint, std::string_view name_prefix,
                                         const std::string& path_prefix) {
  // Six random bytes add twelve hex digits, so tests sharing the server get separate buckets. They
  // are lower case because S3 bucket names allow no capitals.
  const std::string bucket = std::string(name_prefix) + crypto::hex_lower(crypto::random_bytes(6));
  const std::string access_key = "S3RVER", secret = "secret-du-seau";
  s3::ClientOptions options;
  // A sleep that returns at once: waits the client makes through it cost the test no time.
  options.sleep = [](std::chrono::milliseconds) {};
  s3::Client(s3::Config{endpoint, bucket, access_key, secret, "us-east-1", false}, options).create_bucket();
  auto row = models::ParametresGlobauxStockage::get_parametres(s);
  row.storage_type = "s3";
  row.s3_endpoint = endpoint;
  row.s3_bucket = bucket;
  row.s3_access_key = access_key;
  row.set_s3_secret_key(cipher, secret);
  row.s3_use_ssl = false;
  row.s3_path_prefix = path_prefix;
  row.save(s, cipher);
  return bucket;
}

}  // namespace qn::test
