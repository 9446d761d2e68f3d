// Object storage in tests: the S3-compatible server that scripts/test starts on loopback, a bucket of a
// test's own on it, and the practice-wide storage settings switched to that bucket.
#pragma once

#include <string>
#include <string_view>

namespace qn::crypto {
class SettingsCipher;
}
namespace qn::sql {
class Session;
}

namespace qn::test {

// The server's address (QN_TEST_S3_ENDPOINT), empty when it is not set: the test then skips.
std::string s3_endpoint();

// Creates a bucket named `name_prefix` and random hex on the server, and sets the storage settings row to
// it (type "s3", the server's key, no TLS, `path_prefix` before every key), saved through `s`; answers
// the bucket's name. The server accepts any secret and checks no signature.
std::string switch_storage_to_new_bucket(sql::Session& s, const crypto::SettingsCipher& cipher,
                                         const std::string& endpoint, std::string_view name_prefix,
                                         const std::string& path_prefix);

}  // namespace qn::test
