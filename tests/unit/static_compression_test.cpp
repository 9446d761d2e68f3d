// Static files held in memory or read at each answer: the coding chosen from Accept-Encoding, Vary, nosniff, per-coding tags and 304.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"

namespace {

using namespace qn::http;
namespace fs = std::filesystem;

// Failures come back as a marker text, so a comparison with the expected body fails and shows the
// reason. The output is limited to 1 MiB, far above the files used here.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is zlib's largest window; adding 16 makes it expect a gzip header and trailer instead of
  // the zlib ones.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2>";
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A single call has all the input and room for all the output, so a whole stream ends with
  // Z_STREAM_END. A truncated one gives another code and the marker text.
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not a whole gzip stream>";
}

std::string unbrotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  // Goes in as the room available and comes out as the decoded length, used to cut the buffer.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "<not a brotli stream>";
  out.resize(size);
  return out;
}

// Undoes the coding the answer declares, not the one requested, so a body that does not match its
// own header fails the comparison.
std::string decode(const TestResponse& res) {
  const std::string coding = res.header("Content-Encoding");
  if (coding == "gzip") return gunzip(res.body);
  if (coding == "br") return unbrotli(res.body);
  return res.body;
}

// A style sheet that compresses well, an image whose bytes would compress too (so that only its type keeps
// it whole), and a text too short for any copy to be smaller.
class StaticCoding : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running at the same time out of each
  // other's files.
  StaticCoding() : root(fs::temp_directory_path() / ("qn-static-coding-" + std::to_string(::getpid()))) {
    fs::create_directories(root / "css");
    // The same text is kept in css and written to disk, so answers can be compared with it. The
    // first rule is .icone-0::before{content:"\f100"}.
    for (int i = 0; i < 200; ++i) css += ".icone-" + std::to_string(i) + "::before{content:\"\\f" + std::to_string(100 + i) + "\"}\n";
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the application starts.
    std::ofstream(root / "css" / "icones.css") << css;
    std::ofstream(root / "logo.png") << "\x89PNG\r\n\x1a\n" + std::string(4000, '\0');
    std::ofstream(root / "court.txt") << "x";
    // The application is built after the files are written: those present at start-up can be
    // served compressed, and one added later is sent whole.
    WebAppOptions o;
    o.static_root = root;
    app = std::make_unique<WebApp>(o);
  }
  ~StaticCoding() override { fs::remove_all(root); }
  TestResponse get(const std::string& url, Headers headers) {
    // A new client for each request, on the same application, so no client state passes from one
    // request to the next.
    TestClient client(*app);
    return client.get(url, std::move(headers));
  }
  // The tag of the style sheet in one coding.
  std::string etag_for(const char* accept_encoding) {
    return get("/static/css/icones.css", {{"Accept-Encoding", accept_encoding}}).header("ETag");
  }
  fs::path root;
  std::string css;
  std::unique_ptr<WebApp> app;
};

struct CodingCase {
  const char* name;
  const char* url;
  std::vector<const char*> accept_encoding;  // one entry per header line
  const char* coding;                         // Content-Encoding served, "" for none
  bool varies;
};

// Joins the fixture to the table of cases; each case runs with its own folder and application.
class Negotiation : public StaticCoding, public ::testing::WithParamInterface<CodingCase> {};

TEST_P(Negotiation, Table) {
  const auto& c = GetParam();
  Headers h;
  // An empty list sends no header at all, while a list holding "" sends an empty one; two entries
  // make two header lines.
  for (const char* v : c.accept_encoding) h.add("Accept-Encoding", v);
  auto res = get(c.url, h);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Encoding"), c.coding);
  // Tells an absent header from one present with an empty value, which the comparison above may
  // not.
  EXPECT_EQ(res.has_header("Content-Encoding"), *c.coding != '\0');
  EXPECT_EQ(res.header("Vary"), c.varies ? "Accept-Encoding" : "");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  // Every coding reads back to the file, and only a real compression is sent.
  const std::string original = std::string_view(c.url).ends_with(".css") ? css : get(c.url, {}).body;
  EXPECT_EQ(decode(res), original);
  // The case's expected coding decides whether the size is compared; a one-byte text is expected
  // whole, as no coding could shrink it.
  if (*c.coding) {
    EXPECT_LT(res.body.size(), original.size());
  }
}

// At equal weights br wins over gzip; otherwise the higher weight does, so "br;q=0.5, gzip;q=0.9"
// gives gzip. A coding named explicitly overrides the star: "*;q=0, gzip;q=0.1" still gives gzip.
// Weights that are out of range or not numbers, such as 2 and abc, count as refusals. The image
// expects no Vary because its answer does not depend on the header, while the short text keeps
// Vary although it is sent whole.
INSTANTIATE_TEST_SUITE_P(AcceptEncoding, Negotiation, ::testing::Values(
    CodingCase{"no_header", "/static/css/icones.css", {}, "", true},
    CodingCase{"empty_header", "/static/css/icones.css", {""}, "", true},
    CodingCase{"gzip", "/static/css/icones.css", {"gzip"}, "gzip", true},
    CodingCase{"browser_list_prefers_br", "/static/css/icones.css", {"gzip, deflate, br, zstd"}, "br", true},
    CodingCase{"higher_weight_wins", "/static/css/icones.css", {"br;q=0.5, gzip;q=0.9"}, "gzip", true},
    CodingCase{"gzip_refused", "/static/css/icones.css", {"gzip;q=0"}, "", true},
    CodingCase{"gzip_refused_with_decimals", "/static/css/icones.css", {"gzip;q=0.000, deflate"}, "", true},
    CodingCase{"br_refused", "/static/css/icones.css", {"br;q=0, gzip"}, "gzip", true},
    CodingCase{"star", "/static/css/icones.css", {"*"}, "br", true},
    CodingCase{"star_refused_but_gzip_named", "/static/css/icones.css", {"*;q=0, gzip;q=0.1"}, "gzip", true},
    CodingCase{"identity_preferred", "/static/css/icones.css", {"identity, gzip;q=0.5"}, "", true},
    CodingCase{"x_gzip_alias", "/static/css/icones.css", {"x-gzip"}, "gzip", true},
    CodingCase{"case_and_blanks", "/static/css/icones.css", {" GZIP ; Q=1.0 "}, "gzip", true},
    CodingCase{"malformed_weights_refuse", "/static/css/icones.css", {"br;q=2, gzip;q=abc"}, "", true},
    CodingCase{"unknown_coding_only", "/static/css/icones.css", {"deflate"}, "", true},
    CodingCase{"several_header_lines", "/static/css/icones.css", {"gzip;q=0", "br"}, "br", true},
    CodingCase{"png_never_compressed", "/static/logo.png", {"br, gzip"}, "", false},
    CodingCase{"text_too_short_to_shrink", "/static/court.txt", {"br, gzip"}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaticCoding, EachCodingHasItsOwnTagAndRevalidatesWithIt) {
  const std::string identity = etag_for(""), gzip = etag_for("gzip"), br = etag_for("br");
  EXPECT_NE(identity, gzip);
  EXPECT_NE(identity, br);
  EXPECT_NE(gzip, br);
  // Each coding is paired with its own tag; the 304 must repeat that tag and keep Vary and
  // nosniff, with no body.
  const std::vector<std::pair<std::string, std::string>> tags = {{"", identity}, {"gzip", gzip}, {"br", br}};
  for (const auto& [coding, tag] : tags) {
    auto res = get("/static/css/icones.css", {{"Accept-Encoding", coding}, {"If-None-Match", tag}});
    EXPECT_EQ(res.status, 304) << coding;
    EXPECT_TRUE(res.body.empty()) << coding;
    EXPECT_EQ(res.header("ETag"), tag) << coding;
    EXPECT_EQ(res.header("Vary"), "Accept-Encoding") << coding;
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << coding;
  }
  // The tag of another coding does not revalidate: the client would keep a body it cannot use.
  auto other = get("/static/css/icones.css", {{"Accept-Encoding", "br"}, {"If-None-Match", gzip}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("Content-Encoding"), "br");
  // A weak form of the tag and a tag inside a list revalidate too.
  EXPECT_EQ(get("/static/css/icones.css", {{"Accept-Encoding", "br"}, {"If-None-Match", "W/" + br}}).status, 304);
  EXPECT_EQ(get("/static/css/icones.css", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"autre\", " + br}}).status, 304);
  // The made-up tag alone does not match, so the 304 for the list came from the br tag in it.
  EXPECT_EQ(get("/static/css/icones.css", {{"If-None-Match", "\"autre\""}}).status, 200);
}

// Not held (the local runtime): each file read again at each answer, whole, under the tag the held layer
// gives it; a file gone since the start is not found.
TEST_F(StaticCoding, FilesNotHeldAreReadAtEachAnswerUnderTheSameTag) {
  WebAppOptions o;
  o.static_root = root;
  o.compress_static = false;
  // A second application over the same folder, so both ways of serving are compared on identical
  // files.
  WebApp unheld(o);
  TestClient client(unheld);
  for (const char* url : {"/static/css/icones.css", "/static/logo.png", "/static/court.txt"}) {
    // Asked without Accept-Encoding, so the body and tag are those of the uncompressed file.
    const auto held = get(url, {});
    const auto res = client.get(url, {{"Accept-Encoding", "br, gzip"}});
    ASSERT_EQ(res.status, 200) << url;
    EXPECT_EQ(res.body, held.body) << url;
    EXPECT_FALSE(res.has_header("Content-Encoding")) << url;
    for (const char* name : {"ETag", "Content-Type", "Last-Modified", "Cache-Control", "X-Content-Type-Options"})
      EXPECT_EQ(res.header(name), held.header(name)) << url << " " << name;
    // A tag given by one application revalidates on the other, so a client's cached copy stays
    // usable when the setting changes.
    EXPECT_EQ(client.get(url, {{"If-None-Match", held.header("ETag")}}).status, 304) << url;
  }
  // Changed after both applications started: the next answer must show the new text, which a copy
  // held in memory would not.
  std::ofstream(root / "court.txt", std::ios::trunc) << "changé";
  EXPECT_EQ(client.get("/static/court.txt", {}).body, "changé");
  fs::remove(root / "court.txt");
  EXPECT_EQ(client.get("/static/court.txt", {}).status, 404);
}

TEST_F(StaticCoding, FilesAddedAfterStartUpAreSentWholeWithNosniff) {
  // Written after the fixture built the application, so no compressed copy was prepared at
  // start-up; both codings are offered and the body still comes whole.
  std::ofstream(root / "css" / "tardif.css") << css;
  auto res = get("/static/css/tardif.css", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, css);
  EXPECT_FALSE(res.has_header("Content-Encoding"));
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
