/*
 * Turns raw backtrace addresses in a crash report into function names, source lines and file
 * names, using libdwfl and the memory map stored in the same report. SymbolizeCrashReport finds
 * the backtrace and map in the text, builds one Symbols from them and rewrites just the frame
 * lines. SymbolizeFrames names addresses of the running process by composing a small report of its
 * own and passing it through the same function. The parsing helpers hand out string_views into the
 * report, so that text must outlive them.
 */
#include "crash/crash_report_symbolizer.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/atomic_file.h"

namespace crash {

namespace {

// The views exclude the newline, and a final newline adds no empty line: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view ValueOf(const std::vector<std::string_view>& lines, std::string_view label) {
  for (std::string_view line : lines) {
    if (line.starts_with(label)) return line.substr(label.size());
  }
  return {};
}

// __cxa_demangle returns a malloc'd buffer, hence free as the deleter; a name it rejects, such as
// a plain C symbol, is kept as is.
std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// The last two components of a source path: enough to find the file, short
// enough to read.
std::string ShortPath(std::string_view path) {
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::string(path);
  const size_t before = path.rfind('/', last - 1);
  return std::string(before == std::string_view::npos ? path : path.substr(before + 1));
}

std::string Hex(const unsigned char* bytes, int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < length; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

struct DwflDeleter {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};

class Symbols {
 public:
  // Any early return leaves ready_ false, and Describe then answers "(no memory map)" for each
  // address.
  Symbols(std::string_view maps, std::string_view executable, std::string_view build_id)
      : executable_(executable), build_id_(build_id) {
    // Static because the session keeps a pointer to this table.
    static const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf,
                                              dwfl_standard_find_debuginfo, nullptr, nullptr};
    dwfl_.reset(dwfl_begin(&kCallbacks));
    if (!dwfl_ || maps.empty()) return;
    // fmemopen takes a writable buffer, while the view's bytes are const; the copy must last until
    // fclose.
    std::string copy(maps);
    FILE* stream = fmemopen(copy.data(), copy.size(), "r");
    if (stream == nullptr) return;
    dwfl_report_begin(dwfl_.get());
    const int rc = dwfl_linux_proc_maps_report(dwfl_.get(), stream);
    std::fclose(stream);
    dwfl_report_end(dwfl_.get(), nullptr, nullptr);
    ready_ = rc == 0;
  }

  // What follows the address on a frame's line.
  std::string Describe(uint64_t address) {
    if (!ready_) return "(no memory map)";
    Dwfl_Module* module = dwfl_addrmodule(dwfl_.get(), address);
    if (module == nullptr) return "(outside every mapped file)";
    const char* path =
        dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string file = path != nullptr ? path : "?";
    const std::string base = file.substr(file.rfind('/') + 1);
    Dwarf_Addr bias = 0;
    if (dwfl_module_getelf(module, &bias) == nullptr) return "(file unreadable) [" + base + "]";
    // In a rebuilt executable the old addresses would fall on the wrong functions, so a differing
    // build id stops the lookup. With no recorded id, "none", or no id in the file, the lookup
    // goes ahead.
    if (!executable_.empty() && file == executable_ && !build_id_.empty() && build_id_ != "none") {
      const unsigned char* bits = nullptr;
      GElf_Addr vaddr = 0;
      const int length = dwfl_module_build_id(module, &bits, &vaddr);
      if (length > 0 && Hex(bits, length) != build_id_) {
        return "(executable changed since the crash) [" + base + "]";
      }
    }
    std::string text;
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name =
        dwfl_module_addrinfo(module, address, &offset, &sym, nullptr, nullptr, nullptr);
    if (name != nullptr) {
      char off[32];
      std::snprintf(off, sizeof off, "+0x%llx", static_cast<unsigned long long>(offset));
      text = Demangled(name) + off;
    } else {
      text = "??";
    }
    if (Dwfl_Line* line = dwfl_module_getsrc(module, address)) {
      int number = 0;
      const char* source = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
      if (source != nullptr && number > 0) {
        text += " (" + ShortPath(source) + ":" + std::to_string(number) + ")";
      }
    }
    return text + " [" + base + "]";
  }

 private:
  std::unique_ptr<Dwfl, DwflDeleter> dwfl_;
  std::string executable_;
  std::string build_id_;
  bool ready_ = false;
};

struct RawLine {
  int number = 0;
  uint64_t address = 0;
  std::string_view mark;  // how the walk found it: "", "(scanned)" or "(frame pointer)"
};

// "#N 0xADDR", or "#N 0xADDR (how)": a frame not named yet.
std::optional<RawLine> RawFrame(std::string_view line) {
  if (!line.starts_with("#")) return std::nullopt;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string number(line.substr(1, space - 1));
  std::string_view rest = line.substr(space + 1);
  std::string_view mark;
  // Any other text after the address means the frame was described earlier, even by "(no memory
  // map)", so it does not count as raw.
  if (const size_t gap = rest.find(' '); gap != std::string_view::npos) {
    mark = rest.substr(gap + 1);
    rest = rest.substr(0, gap);
    if (mark != "(scanned)" && mark != "(frame pointer)") return std::nullopt;
  }
  const std::string address(rest);
  if (!address.starts_with("0x")) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(address.c_str() + 2, &end, 16);
  if (end == nullptr || *end != '\0') return std::nullopt;
  char* number_end = nullptr;
  const long n = std::strtol(number.c_str(), &number_end, 10);
  if (number_end == nullptr || *number_end != '\0' || n < 0) return std::nullopt;
  return RawLine{static_cast<int>(n), static_cast<uint64_t>(value), mark};
}

}  // namespace

// Returns the text unchanged when there is no backtrace, no frame, or a frame that is not raw; a
// second run therefore changes nothing.
std::string SymbolizeCrashReport(std::string_view report) {
  const std::vector<std::string_view> lines = Lines(report);
  size_t backtrace = lines.size(), maps_begin = lines.size(), maps_end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (backtrace == lines.size() && lines[i].starts_with("backtrace (")) backtrace = i;
    if (maps_begin == lines.size() && lines[i] == "memory map:") maps_begin = i;
    // The end marker counts only after the start marker. Without it maps_end stays at lines.size()
    // and no map is used, so a map cut short is not parsed.
    if (maps_begin != lines.size() && lines[i] == "end of memory map") {
      maps_end = i;
      break;
    }
  }
  if (backtrace == lines.size()) return std::string(report);
  std::vector<size_t> frames;
  for (size_t i = backtrace + 1; i < lines.size() && lines[i].starts_with("#"); ++i) {
    if (!RawFrame(lines[i])) return std::string(report);  // symbolized already
    frames.push_back(i);
  }
  if (frames.empty()) return std::string(report);

  std::string maps;
  if (maps_end != lines.size()) {
    for (size_t i = maps_begin + 1; i < maps_end; ++i) {
      maps += lines[i];
      maps += '\n';
    }
  }
  Symbols symbols(maps, ValueOf(lines, "executable: "), ValueOf(lines, "build-id: "));
  std::string out;
  out.reserve(report.size() + frames.size() * 96);
  size_t next_frame = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (next_frame < frames.size() && frames[next_frame] == i) {
      const RawLine frame = *RawFrame(lines[i]);
      std::string_view head = lines[i];
      // Takes off the mark and the space before it, to be put back after the description: "#2
      // 0x7f10 (scanned)" becomes "#2 0x7f10 name+0x8 [app] (scanned)".
      if (!frame.mark.empty()) head.remove_suffix(frame.mark.size() + 1);
      out += head;
      out += ' ';
      // Frames above 0 hold return addresses, which point just past the call. One less lands
      // inside the call, so 0x1000 is looked up as 0xfff and a call at a function's end is not
      // credited to the next function. Frame 0 is looked up as it stands.
      out += symbols.Describe(frame.number == 0 ? frame.address : frame.address - 1);
      if (!frame.mark.empty()) {
        out += ' ';
        out += frame.mark;
      }
      ++next_frame;
    } else {
      out += lines[i];
    }
    // Keeps the report's ending: the last line gets a newline only if the input had one.
    if (i + 1 < lines.size() || report.ends_with('\n')) out += '\n';
  }
  return out;
}

std::string SymbolizeFrames(const std::vector<uintptr_t>& frames) {
  if (frames.empty()) return {};
  std::string report = "backtrace (thread 0):\n";
  // The longest line, with a 20-digit index and 16 hex digits, needs 42 bytes with its terminator.
  char line[48];
  for (size_t i = 0; i < frames.size(); ++i) {
    std::snprintf(line, sizeof line, "#%zu 0x%016llx\n", i,
                  static_cast<unsigned long long>(frames[i]));
    report += line;
  }
  report += "memory map:\n";
  try {
    report += common::ReadFile("/proc/self/maps");
  } catch (const std::exception&) {
    // Without the map the frames stay unnamed.
  }
  report += "end of memory map\n";
  const std::string named = SymbolizeCrashReport(report);
  std::string out;
  for (const std::string_view l : Lines(named)) {
    if (l.starts_with("#")) {
      out += l;
      out += '\n';
    }
  }
  return out;
}

}  // namespace crash
