#include "tools/release/proto_layout.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"

extern char** environ;

namespace roomshell::release {

namespace fs = std::filesystem;

namespace {

// A private temporary folder, removed with what is in it.
class ScratchDir {
 public:
  // mkdtemp overwrites the X characters in place, so `path` is taken from the buffer afterwards.
  // When it fails the constructor throws, and the destructor does not run.
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "roomshell-protoc-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw common::IOException("cannot make a temporary folder for protoc");
    path = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path path;
};

// Runs argv[0] with stdin from /dev/null and stdout and stderr into
// `output`; its exit status, or -1 when it ended by a signal.
int Run(std::vector<std::string> argv, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after descriptor 1 is opened, since actions run in order and stderr must share the file,
  // not the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The pointers refer to the strings of `argv`, a by-value parameter, so they stay valid through
  // the spawn. The list must end with a null pointer.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw common::IOException("cannot run " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw common::IOException("cannot wait for " + argv[0]);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// protoc's lines joined into one, so a failure stays one line of the log.
std::string OneLine(const std::string& text) {
  // Blank lines vanish and trailing spaces and carriage returns are cut: "a:\r\n\nb \n" becomes
  // "a:; b".
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    while (!part.empty() && (part.back() == '\r' || part.back() == ' ')) part.pop_back();
    if (!part.empty()) line += (line.empty() ? "" : "; ") + part;
    at = end + 1;
  }
  return line;
}

}  // namespace

fs::path DefaultProtoc() { return ROOMSHELL_PROTOC; }

common::Bytes CompileProto(const fs::path& protoc, const fs::path& root,
                           const std::string& relative) {
  // protoc matches an input file to --proto_path by its textual prefix, so both arguments are
  // built from this one base.
  const fs::path base = fs::weakly_canonical(fs::absolute(root));
  ScratchDir scratch;
  const fs::path out = scratch.path / "set.pb";
  const fs::path messages = scratch.path / "protoc.txt";
  const int status = Run({protoc.string(), "--proto_path=" + base.string(), "--include_imports",
                          "--descriptor_set_out=" + out.string(), (base / relative).string()},
                         messages);
  if (status != 0) {
    // A child that printed nothing, for instance one killed by a signal, is reported by its
    // status, -1 in that case.
    std::string text = fs::exists(messages) ? OneLine(common::ReadFile(messages)) : std::string();
    if (text.empty()) text = "protoc ended with status " + std::to_string(status);
    throw common::InvalidDataException("protoc cannot compile " + relative + ": " + text);
  }
  const std::string set = common::ReadFile(out);
  return common::Bytes(set.begin(), set.end());
}

LayoutRule ProtoLayoutRule(fs::path protoc) {
  return CompiledProtoRule(
      [protoc = std::move(protoc)](const fs::path& root, const std::string& relative) {
        return CompileProto(protoc, root, relative);
      });
}

}  // namespace roomshell::release
