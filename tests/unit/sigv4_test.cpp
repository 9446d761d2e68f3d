// Request signing of version 4 against the published known answers: the AWS Signature Version 4 test
// suite (service "service", 2015-08-30) and the S3 examples of the S3 API reference (2013-05-24).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/crypto/crypto.hpp"
#include "framework/s3/sigv4.hpp"

namespace {

using qn::s3::Pairs;

struct KnownAnswer {
  const char* name;
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;
  std::string body;
  std::string payload_hash;  // empty: the SHA-256 of the body
  const char* signed_headers;
  const char* signature;
};

std::ostream& operator<<(std::ostream& os, const KnownAnswer& k) { return os << k.name; }

const qn::s3::SigningKey kSuiteKey{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
const qn::s3::SigningKey kS3Key{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};

Pairs suite_headers(Pairs more = {}) {
  Pairs h{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

std::string hash_of(const std::string& body) { return qn::crypto::hex_lower(qn::crypto::sha256(qn::crypto::to_bytes(body))); }

qn::s3::Signature sign(const KnownAnswer& k, const qn::s3::SigningKey& key, const char* date) {
  return qn::s3::sign({k.method, k.path, k.query, k.headers, k.payload_hash.empty() ? hash_of(k.body) : k.payload_hash},
                      key, date);
}

class SigV4Suite : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(SigV4Suite, MatchesThePublishedAuthorization) {
  const KnownAnswer& k = GetParam();
  const auto sig = sign(k, kSuiteKey, "20150830T123600Z");
  EXPECT_EQ(sig.signature, k.signature);
  EXPECT_EQ(sig.authorization, std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                                           "SignedHeaders=") + k.signed_headers + ", Signature=" + k.signature);
}

INSTANTIATE_TEST_SUITE_P(
    Aws, SigV4Suite,
    ::testing::Values(
        KnownAnswer{"get_vanilla", "GET", "/", {}, suite_headers(), "", "", "host;x-amz-date",
                    "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        KnownAnswer{"post_vanilla", "POST", "/", {}, suite_headers(), "", "", "host;x-amz-date",
                    "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        KnownAnswer{"get_vanilla_query_order_key_case", "GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
                    suite_headers(), "", "", "host;x-amz-date",
                    "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        KnownAnswer{"get_vanilla_empty_query_key", "GET", "/", {{"Param1", "value1"}}, suite_headers(), "", "",
                    "host;x-amz-date", "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        KnownAnswer{"get_vanilla_query_unreserved",
                    "GET",
                    "/",
                    {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
                      "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
                    suite_headers(),
                    "",
                    "",
                    "host;x-amz-date",
                    "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        KnownAnswer{"get_vanilla_utf8_query", "GET", "/", {{"\xe1\x88\xb4", "bar"}}, suite_headers(), "", "",
                    "host;x-amz-date", "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        KnownAnswer{"get_unreserved", "GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {},
                    suite_headers(), "", "", "host;x-amz-date",
                    "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        KnownAnswer{"get_utf8", "GET", "/\xe1\x88\xb4", {}, suite_headers(), "", "", "host;x-amz-date",
                    "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        KnownAnswer{"get_header_key_duplicate", "GET", "/", {},
                    suite_headers({{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}), "",
                    "", "host;my-header1;x-amz-date", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        KnownAnswer{"get_header_value_trim", "GET", "/", {},
                    suite_headers({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}), "", "",
                    "host;my-header1;my-header2;x-amz-date",
                    "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        KnownAnswer{"post_header_value_case", "POST", "/", {}, suite_headers({{"My-Header1", "VALUE1"}}), "", "",
                    "host;my-header1;x-amz-date", "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
        KnownAnswer{"post_vanilla_query_nonunreserved",
                    "POST",
                    "/",
                    {{"@#$%^", ""}, {"+", "/,?><`\";:\\|][{}"}},
                    suite_headers(),
                    "",
                    "",
                    "host;x-amz-date",
                    "66c82657c86e26fb25238d0e69f011edc4c6df5ae71119d7cb98ed9b87393c1e"},
        KnownAnswer{"post_x_www_form_urlencoded", "POST", "/", {},
                    suite_headers({{"Content-Type", "application/x-www-form-urlencoded"}}), "Param1=value1", "",
                    "content-type;host;x-amz-date", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"}),
    [](const auto& info) { return std::string(info.param.name); });

class SigV4S3Examples : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(SigV4S3Examples, MatchesThePublishedSignature) {
  const KnownAnswer& k = GetParam();
  const auto sig = sign(k, kS3Key, "20130524T000000Z");
  EXPECT_EQ(sig.signed_headers, k.signed_headers);
  EXPECT_EQ(sig.signature, k.signature);
}

Pairs s3_headers(Pairs more = {}) {
  Pairs h{{"Host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-content-sha256", qn::s3::kEmptyPayloadHash}};
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

const std::string kWelcome = "Welcome to Amazon S3.";

INSTANTIATE_TEST_SUITE_P(
    S3, SigV4S3Examples,
    ::testing::Values(
        KnownAnswer{"get_object_range", "GET", "/test.txt", {}, s3_headers({{"Range", "bytes=0-9"}}), "", "",
                    "host;range;x-amz-content-sha256;x-amz-date",
                    "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        KnownAnswer{"put_object",
                    "PUT",
                    "/test$file.text",
                    {},
                    {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                     {"x-amz-date", "20130524T000000Z"},
                     {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                     {"x-amz-content-sha256", hash_of(kWelcome)}},
                    kWelcome,
                    "",
                    "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                    "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        KnownAnswer{"get_bucket_lifecycle", "GET", "/", {{"lifecycle", ""}}, s3_headers(), "", "",
                    "host;x-amz-content-sha256;x-amz-date",
                    "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        KnownAnswer{"list_objects", "GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, s3_headers(), "", "",
                    "host;x-amz-content-sha256;x-amz-date",
                    "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}),
    [](const auto& info) { return std::string(info.param.name); });

// The intermediate texts of the GetObject example, as the reference prints them.
TEST(SigV4, GetObjectExampleCanonicalRequestAndStringToSign) {
  const auto sig = qn::s3::sign(
      {"GET", "/test.txt", {}, s3_headers({{"Range", "bytes=0-9"}}), qn::s3::kEmptyPayloadHash}, kS3Key, "20130524T000000Z");
  EXPECT_EQ(sig.canonical_request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

// Object keys keep their "/" in the path and have every other reserved byte encoded once.
TEST(SigV4, UriEncodingOfKeysAndQueryValues) {
  EXPECT_EQ(qn::s3::uri_encode("7/cabinet/config/logo (1).png", true), "7/cabinet/config/logo%20%281%29.png");
  EXPECT_EQ(qn::s3::uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(qn::s3::uri_encode("é", true), "%C3%A9");
}

}  // namespace
