// The packaged desktop program: the window, or with --self-test (anywhere among the arguments) the
// self-test without any window.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/self_test.hpp"
#include "desktop/shell/shell.hpp"
#include "launcher/memory_return.hpp"

namespace {

// A program started without a console may have no standard output or error; writes to them must not fail.
void ensure_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) continue;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_streams();
  qn::launcher::bound_kept_memory();  // before the web engine and the back end start their threads
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--self-test") == 0)
      return qn::desktop::run_self_test({.web_view_check = qn::desktop::check_web_view});
  return qn::desktop::run_shell(argc, argv);
}
