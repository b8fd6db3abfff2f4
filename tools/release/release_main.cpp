// roomshell-release: makes and inspects the releases the client accepts.
// Every command that reads a release runs the client's own code on it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_manifest.h"
#include "startup/script_api_stubs.h"
#include "tools/release/package_writer.h"
#include "tools/release/release_builder.h"
#include "tools/release/release_keys.h"
#include "tools/release/release_layout.h"
#include "tools/release/release_signer.h"
#include "tools/release/serve.h"

namespace roomshell::release {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIntro = R"(usage: roomshell-release COMMAND [ARGS] [--help]

Makes signed, encrypted releases and inspects them with the client's own code.
)";

// The text starts with a line break, which prints as the blank line between it and the command
// descriptions before it.
constexpr const char* kReleaseFormat = R"(
RELEASE.json:
  {"platform": "Android",
   "sequence": 7,                    1 to 2^53-1, higher than every earlier release
   "channel_url": "https://cdn.example.com/game",
   "init": {"Android": {"version": "1.0.0"}, "voice_upload_url": "..."},
   "modules": [{"path": "base/base_script", "version": "1.0.0",
                "source": "modules/base_script"}]}
  Module paths begin "base/" or "extend/"; "base/base_script" is required.
  "source" folders are relative to RELEASE.json.

Module source folder:
  lua/...      .lua files only; packed into the nested "lua_pack" under their
               names relative to lua/ (lua/game/main.lua -> game/main.lua)
  assets/<bundle>/...
               every subfolder of assets/ is one asset bundle, packed as
               <module path>/bundles/<bundle>.bundle; its files are the
               assets, named by their path inside the bundle folder, of a
               kind told by the extension: .wav audio clip, .png .jpg .jpeg
               texture, .prefab prefab (JSON object tree), .ttf .otf .fnt
               font, anything else text. An optional bundle.json in the
               bundle folder sets {"preload_audio": false} (clips load their
               samples on demand) and {"paths": {"<file>": "<logical path>"}}.
               Files directly in assets/ are an error.
  anything else  a resource file named <module path>/<relative path>
  Names beginning with "." are skipped.
  A module with assets/ also gets <module path>/asset_config.bytes: one
  record per asset (name, logical path, bundle path), by default the logical
  path <module path>/<bundle>/<file>. A logical path used twice is an error.
)";

// Main's two catch blocks and Kind carry out what this text promises; change them together.
constexpr const char* kExits = R"(
A usage error (an unknown command or option, a missing or bad value) prints
"error: usage: <message>" last on stderr and exits 2. Every other failure
prints "error: <kind>: <message>" last on stderr (kind: data, crypto or
other) and exits 1.
)";

// Main catches this type ahead of std::exception, which is what gives a usage error exit code 2
// instead of 1.
struct UsageError : common::Exception {
  using common::Exception::Exception;
};

// Positional arguments and --name VALUE options of one command.
struct Arguments {
  std::vector<std::string> positional;
  // Keyed by the name without its dashes. An option given twice keeps the last value.
  std::map<std::string, std::string> options;
  bool help = false;

  // ParseArguments has already refused a command line that lacks an option marked required, so
  // this throws only when a command asks for one its table row does not mark. The reference points
  // into options and lives as long as the Arguments object.
  const std::string& Required(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) throw UsageError("missing --" + name);
    return it->second;
  }
  // An option given with an empty value counts as present; only one that was not given yields
  // nullopt.
  std::optional<std::string> Optional(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  // ParseArguments also calls this, to enforce the count for commands that take a file.
  const std::string& Only() const {
    if (positional.size() != 1) throw UsageError("expected exactly one file argument");
    return positional[0];
  }
};

// One option of a command: --name VALUE.
struct OptionSpec {
  // Without the leading dashes, as ParseArguments compares it after cutting them off.
  std::string name;
  std::string value;  // what the help calls the value
  // The default lets a table row leave it out: {"out", "FILE"} is an optional --out.
  bool required = false;
};

// The command line after the command; throws UsageError for an option the
// command does not take, a required one missing, or a file argument too many
// or too few.
Arguments ParseArguments(int argc, char** argv, int first, const std::vector<OptionSpec>& allowed,
                         bool takes_file) {
  Arguments args;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Parsing goes on after --help, so an unknown option later on the line is still an error.
    if (a == "--help" || a == "-h") {
      args.help = true;
    } else if (a.starts_with("--")) {
      // Only the two dashes are cut off, so the form --out=x looks for an option named "out=x" and
      // is refused as unknown.
      std::string name = a.substr(2);
      if (std::none_of(allowed.begin(), allowed.end(),
                       [&](const OptionSpec& o) { return o.name == name; })) {
        throw UsageError("unknown option " + a);
      }
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      // Takes the next argument whatever it looks like and steps over it. Thus "--length -1"
      // works, and in "--out --help" the word --help is the value of --out, not a request for
      // help.
      args.options[name] = argv[++i];
    } else {
      // An argument with a single dash other than -h also lands here and counts as a file
      // argument.
      args.positional.push_back(a);
    }
  }
  // Comes before the checks below, so "build --help" works without a file or any of the required
  // options.
  if (args.help) return args;
  for (const OptionSpec& o : allowed) {
    if (o.required && !args.options.contains(o.name)) throw UsageError("missing --" + o.name);
  }
  if (takes_file) {
    // Called only for its exception; the command fetches the file name itself later.
    args.Only();
  } else if (!args.positional.empty()) {
    throw UsageError("unexpected argument " + args.positional[0]);
  }
  return args;
}

// The whole text must be the number. from_chars stops at the first character that does not fit, so
// "12x" fails the end test, while "" and 3000000000 fail with an error code. Leading spaces and a
// plus sign are refused too.
int32_t ParseInt32(const std::string& text, const char* what) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(std::string(what) + " must be a 32-bit integer");
  }
  return v;
}

common::Bytes ReadBytes(const std::string& file) {
  std::string text = common::ReadFile(file);
  return common::Bytes(text.begin(), text.end());
}

int Keygen(const Arguments& args) {
  const fs::path dir = args.Required("out");
  // WriteKeySet refuses a folder that is not empty anyway; looking first saves generating an RSA
  // key in vain and names the file that is in the way.
  for (const char* name : {"release-keys.json", "signing-key.pem"}) {
    if (fs::exists(dir / name)) {
      throw common::IOException((dir / name).string() + " exists; a key set is never replaced");
    }
  }
  // Filled by GenerateReleaseKeys with the private key, which goes to WriteKeySet and is not
  // printed.
  std::string pem;
  ReleaseKeys keys = GenerateReleaseKeys(pem);
  WriteKeySet(dir, keys, pem);
  std::cout << "key id " << keys.key_id << ": " << (dir / "release-keys.json").string() << ", "
            << (dir / "signing-key.pem").string() << "\n";
  return 0;
}

int Build(const Arguments& args) {
  const auto description = ReleaseDescription::Load(args.Only());
  const auto keys = ReleaseKeys::Load(args.Required("keys"));
  const auto signer = ReleaseSigner::FromPem(common::ReadFile(args.Required("signing-key")));
  // ReleaseLayout adds the assets and .proto rules that BuildRelease's default layout lacks. Any
  // failure throws before something is written to the output folder.
  const auto built = BuildRelease(description, keys, signer, ReleaseLayout(), /*check_lua=*/true);
  // Must stay between the two calls around it: it needs the finished payload to compare, and
  // WriteRelease replaces the manifest it compares with.
  CheckOutputSequence(built, description, keys, args.Required("out"));
  WriteRelease(built, description.platform, args.Required("out"));
  for (const auto& m : built.modules) {
    std::cout << m.description.path << " " << m.description.version << " " << m.url << " "
              << m.package.size() << "\n";
  }
  return 0;
}

int Bundle(const Arguments& args) { return RunBundleCommand(args.Only(), args.Required("out")); }

int Sign(const Arguments& args) {
  const auto signer = ReleaseSigner::FromPem(common::ReadFile(args.Required("signing-key")));
  // The file is signed byte for byte without being parsed, so even a line break at its end is part
  // of the signed payload.
  const std::string envelope = signer.Envelope(ReadBytes(args.Only()));
  if (auto out = args.Optional("out")) {
    common::AtomicReplace(*out, envelope);
  } else {
    // No line break is added, so redirected output holds the same bytes that --out would write.
    std::cout << envelope;
  }
  return 0;
}

int Verify(const Arguments& args) {
  const auto keys = ReleaseKeys::Load(args.Required("keys"));
  const std::string platform = args.Optional("platform").value_or("Android");
  // Parse throws for an envelope it does not accept, so the JSON below is printed only for one
  // that passed, and Main turns the exception into exit code 1.
  const auto manifest = SecureReleaseManifest::Parse(common::ReadFile(args.Only()), platform,
                                                     keys.modulus, keys.exponent);
  common::Json modules = common::Json::Array();
  for (const auto& [path, m] : manifest->Modules) {
    common::Json entry = common::Json::OrderedObject();
    entry.Set("path", m.Path)
        .Set("version", m.Version)
        .Set("url", m.Url)
        .Set("sha256", m.Sha256)
        .Set("size", m.Size);
    modules.Push(std::move(entry));
  }
  common::Json out = common::Json::OrderedObject();
  // The manifest keeps init as JSON text. It is parsed again here so that it prints as a nested
  // value and not as one quoted string.
  out.Set("sequence", manifest->Sequence)
      .Set("platform", manifest->Platform)
      .Set("channel_url", manifest->ChannelUrl)
      .Set("payload_hash", manifest->PayloadHash)
      .Set("init", common::Json::Parse(manifest->InitJson))
      .Set("modules", std::move(modules));
  std::cout << out.Write() << "\n";
  return 0;
}

int Serve(const Arguments& args) {
  // Only validates, so that a bad port is reported as a usage error; RunServeCommand gets the
  // original text. "8443" and "0" pass, "80a" fails the end test, and "-1" and "70000" fail the
  // range test.
  if (auto port = args.Optional("port")) {
    int number = -1;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (ec != std::errc() || end != port->data() + port->size() || number < 0 || number > 65535)
      throw UsageError("--port must be a number from 0 to 65535");
  }
  return RunServeCommand(args.Only(), args.Optional("port"), args.Optional("tls-dir"),
                         args.Optional("host"));
}

int Decrypt(const Arguments& args) {
  const auto keys = ReleaseKeys::Load(args.Required("keys"));
  // Decrypt throws when the package does not authenticate under these keys, so the output file is
  // written only after that has succeeded.
  const common::Bytes plain = SecureReleaseCrypto::Decrypt(
      ReadBytes(args.Only()), keys.key_id, keys.encryption_key, keys.authentication_key);
  common::AtomicReplace(args.Required("out"), common::AsText(plain));
  return 0;
}

int Index(const Arguments& args) {
  const common::Bytes pack = ReadBytes(args.Only());
  const int32_t start = ParseInt32(args.Optional("start").value_or("0"), "--start");
  const int32_t length = ParseInt32(args.Optional("length").value_or("-1"), "--length");
  // The lines are gathered first and printed after the loop, so a pack table that fails to read
  // leaves no partial list on standard output.
  std::string out;
  for (const auto& e : SecureReleaseCrypto::Index(pack, start, length)) {
    common::Json line = common::Json::OrderedObject();
    line.Set("name", e.Name).Set("offset", e.Offset).Set("length", e.Length);
    // Appends to out, so the lines of earlier entries stay.
    line.WriteTo(out);
    out += '\n';
  }
  std::cout << out;
  return 0;
}

// Writes the script API's annotation files into DIR. A .lua file that an
// earlier run wrote and the bindings no longer have goes.
int Stubs(const Arguments& args) {
  const fs::path dir = args.Required("out");
  const std::map<std::string, std::string> stubs = ScriptApiStubs();
  // An existing folder is fine: a repeated run updates it in place.
  fs::create_directories(dir);
  // The current files are written before old ones are cleared, so a failure while writing removes
  // nothing.
  for (const auto& [name, text] : stubs) common::AtomicReplace(dir / name, text);
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Leaves alone whatever is not a .lua file and the files just written.
    if (entry.path().extension() != ".lua" || stubs.contains(name)) continue;
    // The header marks a file as generated. A .lua file someone wrote by hand in DIR does not
    // begin with it and is kept, even though its name is not in stubs.
    if (common::ReadFile(entry.path()).starts_with(lua::kLuaLsStubsHeader))
      fs::remove(entry.path());
  }
  std::cout << stubs.size() << " annotation files in " << dir.string() << "\n";
  return 0;
}

// One row of the command table. Lookup, argument parsing, the synopsis and the help text all work
// from it, so a new command needs just its function and a row.
struct Command {
  const char* verb;
  // The result becomes the exit code of the process; failures are thrown, not returned.
  int (*run)(const Arguments&);
  // When not empty, ParseArguments demands exactly one file argument; when empty, it refuses any.
  const char* operand;  // what the one file argument is; "" for none
  // Must name every option that run reads: ParseArguments rejects one that is not listed, so the
  // user could never set it.
  std::vector<OptionSpec> options;
  const char* description;
  bool release_format = false;  // its help also describes RELEASE.json
};

const std::vector<Command>& Commands() {
  // Built on the first call and kept until the program ends, which is why FindCommand may hand out
  // pointers into it.
  static const std::vector<Command> commands = {
      {"keygen",
       Keygen,
       "",
       {{"out", "DIR", true}},
       R"(      Writes a new key set: DIR/release-keys.json (the key file the client is
      built with, see ROOMSHELL_RELEASE_KEYS) and DIR/signing-key.pem (the
      RSA-3072 signing key), both mode 0600, in a folder DIR of mode 0700
      that must not exist yet (or be empty). The set is written beside DIR
      and renamed into place whole: a failed run leaves nothing behind.
      Existing key files are never replaced.
)"},
      {"build",
       Build,
       "RELEASE.json",
       {{"keys", "FILE", true}, {"signing-key", "FILE", true}, {"out", "DIR", true}},
       R"(      Packs, encrypts and signs the release that RELEASE.json describes, checks
      it with the client's parser and decryption, and writes
        DIR/packs/<module path>.pack           every module's pack
        DIR/channel/<platform>/bootstrap.signed
        DIR/channel/<platform>/<sha256>.enc    every module's package
        DIR/install/secure/bootstrap.signed    the copy installed with the client
        DIR/install/secure/<platform>/<sha256>.enc   every base/ module
)",
       true},
      {"bundle",
       Bundle,
       "FOLDER",
       {{"out", "FILE", true}},
       R"(      Builds one asset bundle from the files of FOLDER (the same rules as a
      bundle folder under a module's assets/, below) and lists its entries.
)",
       true},
      {"sign",
       Sign,
       "PAYLOAD",
       {{"signing-key", "FILE", true}, {"out", "FILE"}},
       R"(      Prints (or writes) the signed envelope of the exact bytes of PAYLOAD.
)"},
      {"verify",
       Verify,
       "ENVELOPE",
       {{"keys", "FILE", true}, {"platform", "WORD"}},
       R"(      Parses ENVELOPE as the client does (platform word default "Android") and
      prints one JSON object: sequence, platform, channel_url, payload_hash,
      init, and modules (path, version, url, sha256, size).
)"},
      {"decrypt",
       Decrypt,
       "PACKAGE",
       {{"keys", "FILE", true}, {"out", "FILE", true}},
       R"(      Authenticates and decrypts a module package as the client does.
)"},
      {"index",
       Index,
       "PACK",
       {{"start", "N"}, {"length", "N"}},
       R"(      Reads a pack table as the client does; one JSON line per entry (name,
      offset, length). --start and --length select a nested pack.
)"},
      {"stubs",
       Stubs,
       "",
       {{"out", "DIR", true}},
       R"(      Writes the annotation files of the script API for the Lua language server
      (lua-language-server's "---@meta" files, one per top-level table) into
      DIR, as the shell's bindings declare the classes, members and types;
      docs/lua-stubs/ holds them. Add DIR to the workspace's library paths.
)"},
      {"serve",
       Serve,
       "DIR",
       {{"port", "N"}, {"tls-dir", "D"}, {"host", "ADDR"}},
       R"(      Serves the channel folder DIR (DIR/channel of build) over HTTPS until
      SIGINT or SIGTERM, on 127.0.0.1 unless --host says otherwise, on port N
      (default 0: any free port). Prints the port first, then the URL and the
      CA file to pass to roomshell --ca-file. D (default DIR-tls beside DIR)
      holds server.pem/server.key; without them a certificate for 127.0.0.1
      and localhost is made there, signed by a local CA (ca.pem, ca.key).
)"},
  };
  return commands;
}

// "build RELEASE.json --keys FILE ... [--out FILE]", from the command's table.
std::string Synopsis(const Command& c) {
  // For sign this gives "sign PAYLOAD --signing-key FILE [--out FILE]": options follow in table
  // order, with brackets around those that may be left out.
  std::string text = c.verb;
  if (*c.operand != '\0') text += std::string(" ") + c.operand;
  for (const OptionSpec& o : c.options) {
    const std::string option = "--" + o.name + " " + o.value;
    text += o.required ? " " + option : " [" + option + "]";
  }
  return text;
}

std::string Help() {
  std::string text = std::string(kIntro) + "\ncommands:\n";
  // Adds no break after a description, so each one in the table has to end with its own.
  for (const Command& c : Commands()) text += "  " + Synopsis(c) + "\n" + c.description;
  return text + kReleaseFormat + kExits;
}

// Unlike Help, describes a single command, and adds the RELEASE.json section only where the row
// asks for it.
std::string CommandHelp(const Command& c) {
  return "usage: roomshell-release " + Synopsis(c) + " [--help]\n\n" + c.description +
         (c.release_format ? kReleaseFormat : "") + kExits;
}

const Command* FindCommand(const std::string& verb) {
  for (const Command& c : Commands()) {
    // Compares the characters, not the pointers, and only in full: "ver" does not find verify.
    if (verb == c.verb) return &c;
  }
  return nullptr;
}

// A class derived from one of the two is reported as its base. Whatever matches neither, including
// standard library exceptions, is "other".
const char* Kind(const std::exception& e) {
  if (dynamic_cast<const common::InvalidDataException*>(&e)) return "data";
  if (dynamic_cast<const common::CryptographicException*>(&e)) return "crypto";
  return "other";
}

}  // namespace

int Main(int argc, char** argv) {
  // Declared outside the try block so that the usage handler can see it: null there means the
  // error came before a command was found.
  const Command* command = nullptr;
  try {
    if (argc < 2) {
      // Running without a command is an error, so the help goes to stderr with exit code 2; when
      // asked for, it goes to stdout with 0.
      std::cerr << Help();
      return 2;
    }
    const std::string verb = argv[1];
    if (verb == "--help" || verb == "-h") {
      std::cout << Help();
      return 0;
    }
    command = FindCommand(verb);
    if (command == nullptr) throw UsageError("unknown command " + verb);
    // Starts at 2, after the program name and the command word.
    Arguments args = ParseArguments(argc, argv, 2, command->options, *command->operand != '\0');
    if (args.help) {
      std::cout << CommandHelp(*command);
      return 0;
    }
    return command->run(args);
  } catch (const UsageError& e) {
    // Flushed so that output already produced appears ahead of the error when both streams go to
    // the same place.
    std::cout.flush();
    std::cerr << "usage: roomshell-release "
              << (command ? Synopsis(*command) + " [--help]"
                          : std::string("COMMAND [ARGS] [--help]"))
              << "\nerror: usage: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << Kind(e) << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace roomshell::release

// The entry point has to be in the global namespace, so it only forwards and passes on the exit
// code.
int main(int argc, char** argv) { return roomshell::release::Main(argc, argv); }
