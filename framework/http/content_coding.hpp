// Content codings of the answers held in memory: gzip and brotli compression, and the choice of a
// coding from a request's Accept-Encoding.
#pragma once

#include <string>
#include <string_view>

namespace qn::http {

enum class ContentCoding { identity, gzip, br };

// The Content-Encoding token of a coding ("" for identity).
std::string_view coding_token(ContentCoding coding);

// The coding to answer with from an Accept-Encoding value (several header lines joined by commas), among
// identity and the compressed copies at hand. q-values decide (`gzip;q=0` refuses gzip, `*` stands for
// the codings not named); on equal weights brotli wins over gzip, and a compressed copy over identity.
// No header or an empty one: identity.
ContentCoding negotiate_coding(std::string_view accept_encoding, bool br_available, bool gzip_available);

// gzip (RFC 1952) of `data`, level 1-9.
std::string gzip_compress(std::string_view data, int level);
// Brotli of `data`, quality 0-11, tuned for text.
std::string brotli_compress(std::string_view data, int quality);

}  // namespace qn::http
