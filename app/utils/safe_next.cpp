/*
 * Keeps post-form redirects on this site: "/a?b=1" passes, while "//host" and "/\host", which
 * browsers take for another host, fail.
 */
#include "app/utils/safe_next.hpp"

namespace qn::utils {

bool is_safe_next(std::string_view next) {
  if (next.size() < 1 || next[0] != '/') return false;
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
  for (unsigned char c : next)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace qn::utils
