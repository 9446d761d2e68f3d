/*
 * Works out from a file's name the header values it is answered with. The extension gives a media
 * type and an inline flag; the second function takes such a flag with the name and builds the
 * disposition. They share no state, so the caller carries the flag across.
 */
#include "app/web/served_file.hpp"

#include <cctype>

#include "framework/http/headers.hpp"

namespace qn::web {

namespace {

// The extension after the last dot; a dot in a folder name leaves a slash in it, which matches no type.
std::string lower_extension(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(filename.substr(dot + 1));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

ServedType served_type(std::string_view filename) {
  const std::string ext = lower_extension(filename);
  if (ext == "pdf") return {"application/pdf", true};
  if (ext == "png") return {"image/png", true};
  if (ext == "jpg" || ext == "jpeg") return {"image/jpeg", true};
  if (ext == "gif") return {"image/gif", true};
  if (ext == "webp") return {"image/webp", true};
  return {"application/octet-stream", false};
}

std::string content_disposition(bool inline_display, std::string_view filename, bool extended) {
  std::string clean;
  bool ascii = true;
  for (unsigned char c : filename) {
    // A quote or backslash would break the quoted string below, and a line break would end the
    // header line.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') continue;
    if (c >= 0x80) ascii = false;
    clean.push_back(static_cast<char>(c));
  }
  std::string out = inline_display ? "inline" : "attachment";
  if (clean.empty()) return out;
  if (ascii && !extended) return out + "; filename=\"" + clean + "\"";
  std::string fallback;
  // Replaced byte by byte, so a two-byte UTF-8 "é.pdf" falls back to "__.pdf".
  for (unsigned char c : clean) fallback.push_back(c >= 0x80 ? '_' : static_cast<char>(c));
  return out + "; filename=\"" + fallback + "\"; filename*=UTF-8''" + http::url_encode(clean);
}

}  // namespace qn::web
