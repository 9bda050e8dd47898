#include "tool_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "verbs.hpp"
#include "zarnith/error.hpp"

namespace zarnith::tool {
namespace {

// The error number of the first failed write to standard output; 0 while none failed.
int stdout_errno = 0;

void remember_stdout_failure() {
  // A stream can fail without setting errno (a short write it does not explain).
  if (stdout_errno == 0) stdout_errno = errno != 0 ? errno : EIO;
}

}  // namespace

void reserve_standard_descriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is `fd`, since those below it are open. Should
    // it fail, there is nothing left to do about it.
    (void)::open("/dev/null", O_RDONLY);
  }
}

bool write_out(std::string_view text) {
  if (stdout_errno != 0) return false;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) remember_stdout_failure();
  return stdout_errno == 0;
}

void write_err(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stderr); }

int finish_output(std::string_view verb, int status) {
  errno = 0;
  if (stdout_errno == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) remember_stdout_failure();
  if (stdout_errno == 0) return status;
  print_err("zarnith{}{}: cannot write standard output: {}\n", verb.empty() ? "" : " ", verb,
            DbError(IoError::from_errno(stdout_errno)).display());
  return status == kExitOk ? kExitEngineError : status;
}

}  // namespace zarnith::tool
