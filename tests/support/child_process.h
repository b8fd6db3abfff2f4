// A program of this build run as a child process for a test: standard output
// on a pipe read line by line with a time limit, standard error into a file,
// standard input /dev/null or, when asked for, a pipe the test writes to.
// The destructor stops it (SIGTERM, then SIGKILL if it lingers), so no test
// leaves a process behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

class ChildProcess {
 public:
  enum class Input { None, Pipe };

  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& stderr_file,
               Input input = Input::None) {
    // The file is emptied here as well as in the child: posix_spawn may
    // return before the child has run its file actions (qemu-user runs the
    // spawn's vfork as a fork), and a test reading it then would take an
    // earlier run's output for this one's.
    if (const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        fd >= 0)
      ::close(fd);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int in[2] = {-1, -1};
    if (input == Input::Pipe && pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == Input::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
    if (in[0] >= 0) ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(stdout_);
      if (stdin_ >= 0) ::close(stdin_);
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Wait(std::chrono::seconds(10));
    }
    ::close(stdout_);
    CloseInput();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output; nullopt at its end or after the limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Everything left on standard output until the program closes it.
  std::string ReadRest(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string all;
    while (auto line = ReadLine(limit)) all += *line + "\n";
    return all + buffer_;
  }

  // Writes `text` to the program's standard input (Input::Pipe only); false
  // when it cannot, a program that has gone included.
  bool Type(const std::string& text) {
    if (stdin_ < 0) return false;
    ::signal(SIGPIPE, SIG_IGN);  // a gone reader is an error here, not the test's end
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(stdin_, text.data() + at, text.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Ends the program's standard input, as Ctrl-D at a terminal.
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  void Signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }

  // Whether the child has not ended yet (an ended child's status is kept
  // for Wait).
  bool Running() {
    if (pid_ <= 0) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == 0) return true;
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return false;
  }

  // The exit status, -signal when a signal ended it; after `limit` the child
  // is killed and the result is -SIGKILL.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    while (::waitpid(pid_, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return status_;
  }

  // The running child's process id; -1 once it has been waited for.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stdin_ = -1;
  int status_ = -1;
  std::string buffer_;
};

}  // namespace e2e
