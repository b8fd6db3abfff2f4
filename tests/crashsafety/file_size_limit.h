// A full disk for the time an object lives: SIGXFSZ ignored (so a write past
// the limit fails with EFBIG, as on a full disk, instead of ending the
// process) and a file size limit on this process, inherited by the children
// started meanwhile. Both are put back as they were at the end.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace roomshell {

namespace crashsafety_test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace crashsafety_test

}  // namespace roomshell
