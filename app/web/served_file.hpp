// How a stored file is handed to the browser: the media type, the Content-Disposition and the sandboxing
// policy every page group serving user files answers with. The files come from users, so they are
// served as data: inline only for PDF and common image types, anything else as an attachment.
#pragma once

#include <string>
#include <string_view>

namespace qn::web {

inline constexpr const char* kSandboxPolicy = "sandbox; default-src 'none'";

struct ServedType {
  std::string content_type;
  bool inline_display = false;
};

// The media type a stored name is served with: PDF, PNG, JPEG, GIF and WebP inline, anything else an
// application/octet-stream attachment.
ServedType served_type(std::string_view filename);

// The Content-Disposition value for the name: quotes, backslashes and control characters dropped,
// non-ASCII names given as filename* (UTF-8) beside an ASCII fallback; `extended`: filename* given for an
// ASCII name too (the exports' downloads).
std::string content_disposition(bool inline_display, std::string_view filename, bool extended = false);

}  // namespace qn::web
