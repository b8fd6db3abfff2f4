/*
 * Recovers a thread's call frames from its registers, reading memory only inside ranges taken from
 * the process's map text. Parse has to come first, since Find, and through it Read, sees only the
 * ranges it stored. Walk then takes one step per frame, trying call frame information, then the
 * frame pointer, then a scan of the stack. CfiStep finds the entry for a pc through LookUp,
 * FindFde and ReadCie, runs its instructions into a Rules row with Execute, and applies that row
 * to the registers. Fixed arrays and step limits bound the work when the data is damaged.
 */
#include "crash/stack_walker.h"

#include <elf.h>
#include <link.h>
#include <sys/ucontext.h>

#include <cstring>

namespace crash {

namespace {

#if defined(__x86_64__)
// DWARF's numbers for rsp and rbp, which differ from the 4 and 5 of the instruction encoding. They
// index Registers, as the unwinding rules do.
constexpr int kSp = 7;
constexpr int kFp = 6;
constexpr uintptr_t kPcMask = ~uintptr_t{0};
#elif defined(__aarch64__)
// DWARF gives sp column 31 and x29, the frame pointer, column 29.
constexpr int kSp = 31;
constexpr int kFp = 29;
// Return addresses may carry a pointer authentication code above bit 47.
constexpr uintptr_t kPcMask = (uintptr_t{1} << 48) - 1;
#else
// FromContext gives no registers on other processors; these values keep the shared code compiling.
constexpr int kSp = 0;
constexpr int kFp = 0;
constexpr uintptr_t kPcMask = ~uintptr_t{0};
#endif

// With 8-byte words a scan covers at most 128 KiB of stack for one frame.
constexpr int kMaxScanWords = 16384;
// Each level is a whole Rules copy on Execute's own stack, so raising this costs stack space.
constexpr int kMaxStates = 8;       // DW_CFA_remember_state nesting
constexpr int kMaxCfaSteps = 4096;  // instructions of one CIE or FDE
constexpr int kMaxOps = 64;         // operations of one DWARF expression

// --- Reading the map's text ---------------------------------------------------

uint64_t HexField(const char*& at, const char* end) {
  // Stops at the first character that is not a hex digit and leaves `at` on it: "7f3a-" gives
  // 0x7f3a and stops at the '-'. No digits give 0.
  uint64_t value = 0;
  while (at < end) {
    const char c = *at;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value << 4 | static_cast<uint64_t>(digit);
    ++at;
  }
  return value;
}

uint64_t DecField(const char*& at, const char* end) {
  uint64_t value = 0;
  while (at < end && *at >= '0' && *at <= '9')
    value = value * 10 + static_cast<uint64_t>(*at++ - '0');
  return value;
}

void Spaces(const char*& at, const char* end) {
  while (at < end && *at == ' ') ++at;
}

bool StartsWith(const char* at, const char* end, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // The length is compared first so that memcmp does not read past `end`.
  return static_cast<size_t>(end - at) >= n && std::memcmp(at, prefix, n) == 0;
}

}  // namespace

// Takes lines of the form "begin-end perms offset major:minor inode path". For "7f1000-7f3000 r-xp
// 1000 08:01 1234 /lib/x.so" the range is executable, with offset 0x1000, device 0x800001 and
// inode 1234. Lines after kMaxRanges stored ranges are not read.
void MappedMemory::Parse(const char* text, size_t length) {
  count_ = 0;
  const char* at = text;
  const char* const end = text + length;
  while (at < end && count_ < kMaxRanges) {
    const char* line_end = at;
    while (line_end < end && *line_end != '\n') ++line_end;
    Range r;
    // The fields are read no further than this line's end, so a short line gives zeros rather than
    // parts of the next one, and the test on begin and end drops it if its range is empty.
    const char* p = at;
    r.begin = HexField(p, line_end);
    if (p < line_end && *p == '-') ++p;
    r.end = HexField(p, line_end);
    Spaces(p, line_end);
    if (line_end - p >= 4) {
      r.readable = p[0] == 'r';
      r.executable = p[2] == 'x';
      p += 4;
    }
    Spaces(p, line_end);
    r.offset = HexField(p, line_end);
    Spaces(p, line_end);
    const uint64_t major = HexField(p, line_end);
    if (p < line_end && *p == ':') ++p;
    const uint64_t minor = HexField(p, line_end);
    r.device = static_cast<uint32_t>(major << 20 | minor);
    Spaces(p, line_end);
    // The inode is decimal, unlike the other numbers of the line.
    r.inode = DecField(p, line_end);
    Spaces(p, line_end);
    if (StartsWith(p, line_end, "[vvar") || StartsWith(p, line_end, "/dev/")) {
      r.readable = false;  // reading parts of these faults
    } else if (p < line_end && *p == '[' && !StartsWith(p, line_end, "[stack") &&
               !StartsWith(p, line_end, "[heap")) {
      // A bracketed mapping such as [vdso] has no file behind it but can hold a whole ELF image;
      // ObjectStart then takes the range itself as the object's start.
      r.special = true;
    }
    // Keeps the table sorted and free of overlaps, which the binary search in Find depends on.
    // Empty ranges and ones out of order are left out.
    if (r.end > r.begin && (count_ == 0 || r.begin >= ranges_[count_ - 1].end)) {
      ranges_[count_++] = r;
    }
    at = line_end < end ? line_end + 1 : end;
  }
}

const MappedMemory::Range* MappedMemory::Find(uintptr_t address) const {
  // Searches for the first range that ends above the address. That range may also begin above it:
  // with 0x1000-0x2000 and 0x3000-0x4000, the address 0x2800 lands on the second, and the test
  // after the loop rejects it. An end address is not part of its range.
  int low = 0, high = count_;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (ranges_[mid].end <= address) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < count_ && ranges_[low].begin <= address && address < ranges_[low].end) {
    return &ranges_[low];
  }
  return nullptr;
}

// Byte by byte through volatile loads: no library copy, and no sanitizer
// checks on memory the program never meant to read (the stack's unused
// words, its red zones).
__attribute__((no_sanitize("address", "thread", "undefined"))) bool MappedMemory::Read(
    uintptr_t address, void* out, size_t n) const {
  auto* dest = static_cast<unsigned char*>(out);
  while (n > 0) {
    const Range* r = Find(address);
    if (r == nullptr || !r->readable) return false;
    // A read may cross from one range into an adjoining one, so each stretch is looked up anew: 8
    // bytes starting 3 before a range's end are read as 3 and 5. On failure `out` may be partly
    // filled.
    const size_t take = static_cast<size_t>(r->end - address) < n ? r->end - address : n;
    const auto* from = reinterpret_cast<const volatile unsigned char*>(address);
    for (size_t i = 0; i < take; ++i) dest[i] = from[i];
    dest += take;
    address += take;
    n -= take;
  }
  return true;
}

bool MappedMemory::IsCode(uintptr_t address) const {
  const Range* r = Find(address);
  return r != nullptr && r->executable;
}

bool MappedMemory::FollowsCall(uintptr_t address) const {
  // The call ends just before a return address, so the byte before is what has to be code, even
  // where the address itself starts another range.
  if (!IsCode(address - 1)) return false;
#if defined(__x86_64__)
  unsigned char b[8] = {};  // b[8 - k] is the byte at address - k
  for (int k = 1; k <= 8; ++k) {
    // Read nearest byte first. The shortest call has 2 bytes, so less than that means no call;
    // bytes further back that cannot be read stay 0, which matches none of the opcodes tested
    // below.
    if (!Read(address - static_cast<uintptr_t>(k), b[8 - k])) {
      if (k <= 2) return false;
      break;
    }
  }
  auto at = [&b](int k) { return b[8 - k]; };
  // One opcode byte and a 4-byte displacement put the opcode 5 bytes back.
  if (at(5) == 0xE8) return true;  // call rel32
  // call r/m64 (FF /2): how long the instruction is from its ModRM byte.
  auto length = [](unsigned char modrm, unsigned char sib) {
    // `rm` 4 means a SIB byte follows, `mod` 1 an 8-bit and `mod` 2 a 32-bit displacement; `mod` 0
    // with `rm` 5 is a 32-bit displacement alone. The results count from the FF byte: FF D0 gives
    // 2, and FF 15 with its displacement gives 6.
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) return 2;
    if (mod == 0) {
      if (rm == 5) return 6;
      if (rm == 4) return (sib & 7) == 5 ? 7 : 3;
      return 2;
    }
    if (mod == 1) return rm == 4 ? 4 : 3;
    return rm == 4 ? 7 : 6;
  };
  // Instructions cannot be decoded backwards, so each length is tried, and a match counts only if
  // the ModRM byte found there asks for exactly that length.
  for (int k = 2; k <= 7; ++k) {
    const unsigned char modrm = at(k - 1);
    if (at(k) != 0xFF || ((modrm >> 3) & 7) != 2) continue;
    // With k = 2 there is no SIB byte, and at(0) would index past the end of `b`.
    const unsigned char sib = k >= 3 ? at(k - 2) : 0;
    if (length(modrm, sib) == k) return true;
  }
  // The same behind a REX prefix.
  for (int k = 3; k <= 8; ++k) {
    const unsigned char modrm = at(k - 2);
    // The prefix, 0x40 to 0x4F, makes the instruction one byte longer: 41 FF D4 matches at k = 3
    // with a length of 2 behind the prefix.
    if ((at(k) & 0xF0) != 0x40 || at(k - 1) != 0xFF || ((modrm >> 3) & 7) != 2) continue;
    const unsigned char sib = k >= 4 ? at(k - 3) : 0;
    if (length(modrm, sib) == k - 1) return true;
  }
  return false;
#elif defined(__aarch64__)
  uint32_t insn = 0;
  if (!Read(address - 4, insn)) return false;
  // Instructions are 4 bytes each, so one word decides. The masks drop the branch offset or the
  // register number and keep the opcode.
  return (insn & 0xFC000000u) == 0x94000000u ||  // bl
         (insn & 0xFFFFFC1Fu) == 0xD63F0000u ||  // blr
         (insn & 0xFEFFF800u) == 0xD63F0800u;    // blraa, blrab and the like
#else
  return true;
#endif
}

// Finds the range that maps offset 0 of the same file, where the ELF header is; an object is
// usually mapped as several neighbouring ranges.
const MappedMemory::Range* MappedMemory::ObjectStart(const Range& range) const {
  if (range.special) return &range;
  // Anonymous memory has no file, so no header to look for.
  if (range.inode == 0) return nullptr;
  const Range* r = &range;
  // Ranges of other files or without one are stepped over, not taken as the end of the search. The
  // limit of 64 counts the range itself.
  for (int back = 0; back < 64 && r >= ranges_; ++back, --r) {
    if (r->inode == range.inode && r->device == range.device && r->offset == 0) return r;
  }
  return nullptr;
}

// --- Call frame information -----------------------------------------------

namespace {

// Reads fields one after another from the walked memory. A failure stays in `ok_`, so a caller can
// read several fields and test ok() once, but it must do so before it relies on the values.
class Cursor {
 public:
  Cursor(const MappedMemory& memory, uintptr_t at) : memory_(memory), at_(at) {}

  uintptr_t at() const { return at_; }
  void Seek(uintptr_t at) { at_ = at; }
  bool ok() const { return ok_; }

  template <class T>
  T Fixed() {
    T value{};
    if (!memory_.Read(at_, value)) ok_ = false;
    at_ += sizeof(T);
    return value;
  }
  uint8_t U8() { return Fixed<uint8_t>(); }
  // Seven bits a byte, lowest first, with the top bit set while more follow: 90 01 gives 0x10 + (1
  // << 7) = 144.
  uint64_t Uleb() {
    uint64_t value = 0;
    for (int shift = 0; ok_; shift += 7) {
      const uint8_t byte = U8();
      // Shifting a 64-bit value by 64 or more is undefined in C++, so the excess bits are dropped.
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
      // Ends a damaged number whose continuation bits go on and on.
      if (shift > 70) ok_ = false;
    }
    return value;
  }
  int64_t Sleb() {
    uint64_t value = 0;
    int shift = 0;
    uint8_t byte = 0;
    do {
      byte = U8();
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if (shift > 70) ok_ = false;
    } while ((byte & 0x80) != 0 && ok_);
    // Bit 6 of the last byte is the sign and is copied upwards: 78 is 0x78 - 0x80 = -8.
    if (shift < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
  }
  // A pointer in the DW_EH_PE encoding `encoding`; `data` is the base of
  // data-relative values.
  uintptr_t Encoded(uint8_t encoding, uintptr_t data = 0) {
    if (encoding == 0xFF) return 0;  // omitted
    // Taken before the value is read, because a pc-relative pointer counts from the address of its
    // own field.
    const uintptr_t where = at_;
    uint64_t value = 0;
    // The low four bits give the stored format. Signed formats are widened through int64_t so that
    // a negative offset wraps correctly when the base is added.
    switch (encoding & 0x0F) {
      case 0x00:
        value = Fixed<uint64_t>();
        break;
      case 0x01:
        value = Uleb();
        break;
      case 0x02:
        value = Fixed<uint16_t>();
        break;
      case 0x03:
        value = Fixed<uint32_t>();
        break;
      case 0x04:
        value = Fixed<uint64_t>();
        break;
      case 0x09:
        value = static_cast<uint64_t>(Sleb());
        break;
      case 0x0A:
        value = static_cast<uint64_t>(static_cast<int64_t>(Fixed<int16_t>()));
        break;
      case 0x0B:
        value = static_cast<uint64_t>(static_cast<int64_t>(Fixed<int32_t>()));
        break;
      case 0x0C:
        value = Fixed<uint64_t>();
        break;
      default:
        ok_ = false;
        return 0;
    }
    // These bits choose the base. With encoding 0x1B, a field at 0x5000 that holds -0x100 gives
    // 0x4F00.
    switch (encoding & 0x70) {
      case 0x00:
        break;
      case 0x10:
        value += where;
        break;
      case 0x30:
        value += data;
        break;
      default:
        ok_ = false;
        return 0;
    }
    // An indirect value is the address where the pointer is stored, so one more read is needed.
    if ((encoding & 0x80) != 0) {
      uint64_t target = 0;
      if (!memory_.Read(static_cast<uintptr_t>(value), target)) ok_ = false;
      value = target;
    }
    return static_cast<uintptr_t>(value);
  }

 private:
  const MappedMemory& memory_;
  uintptr_t at_;
  bool ok_ = true;
};

// How a register's value in the caller is recovered. The CFA is the frame's fixed reference
// address: kOffset loads from CFA + value, while kValOffset takes that sum itself as the
// register's value. The two expression kinds differ in the same way.
enum class RuleKind : uint8_t {
  kSame,  // also what a column without a rule keeps
  kUndefined,
  kOffset,
  kValOffset,
  kRegister,
  kExpression,
  kValExpression,
};

struct Rule {
  RuleKind kind = RuleKind::kSame;
  int64_t value = 0;    // offset, register number
  uintptr_t block = 0;  // an expression's bytes
  uint64_t block_size = 0;
};

// One row of the unwinding table: how to get the CFA and then each register. A `cfa_block` other
// than 0 takes precedence over register and offset, so the instructions that name a CFA register
// also clear it.
struct Rules {
  uint64_t cfa_register = 0;
  int64_t cfa_offset = 0;
  uintptr_t cfa_block = 0;  // set for a CFA given by an expression
  uint64_t cfa_block_size = 0;
  Rule column[StackWalker::kColumns];
};

// What many FDEs share. Code advances are multiplied by `code_align`, factored offsets by
// `data_align`.
struct Cie {
  uint64_t code_align = 1;
  int64_t data_align = 1;
  // The column that holds the return address, 16 on x86-64 and normally 30 on AArch64.
  uint64_t return_column = 0;
  uint8_t fde_encoding = 0;
  bool augmented = false;  // "z": FDEs have augmentation data
  bool signal_frame = false;
  uintptr_t instructions = 0;
  uintptr_t end = 0;
};

// The length field of a CIE or FDE; returns the end of the entry, 0 when
// it is a terminator or unreadable.
uintptr_t EntryEnd(Cursor& c) {
  uint64_t length = c.Fixed<uint32_t>();
  // This value announces a 64-bit length in the next 8 bytes.
  if (length == 0xFFFFFFFFu) length = c.Fixed<uint64_t>();
  // The bound of 1 GiB refuses garbage lengths. The end counts from behind the length field: a
  // length of 0x14 at 0x1000 ends at 0x1018.
  if (!c.ok() || length == 0 || length > (uint64_t{1} << 30)) return 0;
  return c.at() + length;
}

bool ReadCie(const MappedMemory& memory, uintptr_t at, Cie& cie) {
  Cursor c(memory, at);
  cie.end = EntryEnd(c);
  if (cie.end == 0) return false;
  // In .eh_frame this field is 0 for a CIE; in an FDE it is the distance back to its CIE.
  if (c.Fixed<uint32_t>() != 0) return false;  // not a CIE
  const uint8_t version = c.U8();
  if (version != 1 && version != 3 && version != 4) return false;
  char augmentation[16];
  size_t n = 0;
  for (;;) {
    const char ch = static_cast<char>(c.U8());
    // A string that would fill the array is refused, so the loop over the letters below finds a
    // terminator.
    if (!c.ok() || n + 1 == sizeof augmentation) return false;
    augmentation[n++] = ch;
    if (ch == '\0') break;
  }
  if (version == 4) {
    // Version 4 states the address size, which has to match this process's pointers.
    if (c.U8() != sizeof(void*)) return false;
    c.U8();  // segment selector size
  }
  cie.code_align = c.Uleb();
  cie.data_align = c.Sleb();
  cie.return_column = version == 1 ? c.U8() : c.Uleb();
  uintptr_t data_end = 0;
  for (size_t i = 0; augmentation[i] != '\0'; ++i) {
    const char ch = augmentation[i];
    if (ch == 'z' && i == 0) {
      cie.augmented = true;
      const uint64_t size = c.Uleb();
      // Where the augmentation data ends, counted from behind its size field; this allows letters
      // not handled here to be skipped.
      data_end = c.at() + size;
    } else if (ch == 'L') {
      c.U8();
    } else if (ch == 'P') {
      const uint8_t encoding = c.U8();
      // The personality routine is not needed; it is decoded only to move past it.
      c.Encoded(encoding);
    } else if (ch == 'R') {
      cie.fde_encoding = c.U8();
    } else if (ch == 'S') {
      cie.signal_frame = true;
    } else if (ch == 'B' || ch == 'G') {
      // branch target identification, memory tagging: nothing to read
    } else if (cie.augmented) {
      break;  // the rest of the data is skipped by its size
    } else {
      // Without the 'z' size there is no telling how much data an unknown letter has.
      return false;
    }
  }
  if (cie.augmented) c.Seek(data_end);
  cie.instructions = c.at();
  return c.ok() && cie.instructions <= cie.end;
}

// Where the FDE covering `pc` is, through the object's .eh_frame_hdr.
uintptr_t FindFde(const MappedMemory& memory, const MappedMemory::Range& range,
                  const MappedMemory::Range* start, uintptr_t pc) {
  (void)range;
  // Works from the loaded image alone: ELF header, program headers, then the sorted table in
  // .eh_frame_hdr. The entry found is the nearest one at or before `pc` and may end before it,
  // which LookUp checks.
  if (start == nullptr) return 0;
  ElfW(Ehdr) header;
  if (!memory.Read(start->begin, header)) return 0;
  // The bound on the header count limits the loop when the header is damaged.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phnum > 256) return 0;
  uintptr_t bias = 0, hdr_vaddr = 0;
  bool have_bias = false, have_hdr = false;
  for (int i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) ph;
    if (!memory.Read(start->begin + header.e_phoff + static_cast<uintptr_t>(i) * sizeof ph, ph)) {
      return 0;
    }
    if (ph.p_type == PT_LOAD && !have_bias && ph.p_offset == 0) {
      // `start` maps file offset 0, so the segment with that offset tells how far the object was
      // moved from its linked addresses. A program linked and loaded at 0x400000 gets a bias of 0.
      bias = start->begin - ph.p_vaddr;
      have_bias = true;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      hdr_vaddr = ph.p_vaddr;
      have_hdr = true;
    }
  }
  if (!have_bias || !have_hdr) return 0;
  const uintptr_t hdr = bias + hdr_vaddr;
  Cursor c(memory, hdr);
  const uint8_t version = c.U8();
  const uint8_t frame_encoding = c.U8();
  const uint8_t count_encoding = c.U8();
  const uint8_t table_encoding = c.U8();
  if (!c.ok() || version != 1) return 0;
  // The pointer to .eh_frame is only read past, as the table gives the address of each FDE.
  c.Encoded(frame_encoding, hdr);
  const uint64_t count = c.Encoded(count_encoding, hdr);
  // The binary search needs this one format: 8-byte entries of two signed 32-bit offsets from
  // `hdr`, first the code's start, then its FDE.
  if (!c.ok() || table_encoding != 0x3B || count == 0) return 0;  // datarel sdata4 pairs
  const uintptr_t table = c.at();
  // The last entry that starts at or before pc.
  uint64_t low = 0, high = count;
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    int32_t begin = 0;
    if (!memory.Read(table + mid * 8, begin)) return 0;
    // Keeps entry `high`, if there is one, above pc and entry `low` at or below it. Entry 0 is not
    // tested in the loop, hence the check of `entry[0]` afterwards.
    if (hdr + static_cast<uintptr_t>(static_cast<intptr_t>(begin)) <= pc) {
      low = mid;
    } else {
      high = mid;
    }
  }
  int32_t entry[2];
  if (!memory.Read(table + low * 8, entry)) return 0;
  if (hdr + static_cast<uintptr_t>(static_cast<intptr_t>(entry[0])) > pc) return 0;
  return hdr + static_cast<uintptr_t>(static_cast<intptr_t>(entry[1]));
}

struct Stack {
  uintptr_t value[16];
  int size = 0;
  bool Push(uintptr_t v) {
    if (size == 16) return false;
    value[size++] = v;
    return true;
  }
};

// A DWARF expression of call frame information; `initial` is pushed first
// when `push_initial`.
bool Evaluate(const MappedMemory& memory, uintptr_t block, uint64_t size,
              const StackWalker::Registers& regs, bool push_initial, uintptr_t initial,
              uintptr_t& result) {
  Stack s;
  if (push_initial) s.Push(initial);
  Cursor c(memory, block);
  const uintptr_t end = block + size;
  for (int ops = 0; c.at() < end; ++ops) {
    // An expression with more operations than the limit, or one that runs into unreadable memory,
    // fails as a whole.
    if (ops == kMaxOps || !c.ok()) return false;
    const uint8_t op = c.U8();
    auto pop = [&s](uintptr_t& v) {
      if (s.size == 0) return false;
      v = s.value[--s.size];
      return true;
    };
    uintptr_t a = 0, b = 0;
    if (op >= 0x30 && op <= 0x4F) {  // lit<n>
      // The number is in the opcode: 0x33 pushes 3.
      if (!s.Push(op - 0x30u)) return false;
    } else if (op >= 0x70 && op <= 0x8F) {  // breg<n>
      const int reg = op - 0x70;
      const int64_t offset = c.Sleb();
      // A register whose value was lost makes the expression fail instead of computing with a
      // leftover value.
      if (reg >= StackWalker::kColumns || !regs.known[reg]) return false;
      if (!s.Push(regs.value[reg] + static_cast<uintptr_t>(offset))) return false;
    } else {
      switch (op) {
        case 0x03:  // addr
          if (!s.Push(c.Fixed<uint64_t>())) return false;
          break;
        case 0x06:  // deref
          // The address comes from the walked program and may be anything, so it goes through the
          // checked Read.
          if (!pop(a) || !memory.Read(a, b) || !s.Push(b)) return false;
          break;
        case 0x08:
          if (!s.Push(c.U8())) return false;
          break;
        case 0x09:
          if (!s.Push(static_cast<uintptr_t>(static_cast<int64_t>(c.Fixed<int8_t>()))))
            return false;
          break;
        case 0x0A:
          if (!s.Push(c.Fixed<uint16_t>())) return false;
          break;
        case 0x0B:
          if (!s.Push(static_cast<uintptr_t>(static_cast<int64_t>(c.Fixed<int16_t>()))))
            return false;
          break;
        case 0x0C:
          if (!s.Push(c.Fixed<uint32_t>())) return false;
          break;
        case 0x0D:
          if (!s.Push(static_cast<uintptr_t>(static_cast<int64_t>(c.Fixed<int32_t>()))))
            return false;
          break;
        case 0x0E:
        case 0x0F:
          if (!s.Push(c.Fixed<uint64_t>())) return false;
          break;
        case 0x10:
          if (!s.Push(c.Uleb())) return false;
          break;
        case 0x11:
          if (!s.Push(static_cast<uintptr_t>(c.Sleb()))) return false;
          break;
        case 0x12:  // dup
          if (s.size == 0 || !s.Push(s.value[s.size - 1])) return false;
          break;
        case 0x13:  // drop
          if (!pop(a)) return false;
          break;
        case 0x14:  // over
          if (s.size < 2 || !s.Push(s.value[s.size - 2])) return false;
          break;
        case 0x16:  // swap
          // `a` was the top; pushing it first leaves the former second value on top.
          if (!pop(a) || !pop(b) || !s.Push(a) || !s.Push(b)) return false;
          break;
        case 0x23:  // plus_uconst
          if (!pop(a) || !s.Push(a + c.Uleb())) return false;
          break;
        case 0x92: {  // bregx
          const uint64_t reg = c.Uleb();
          const int64_t offset = c.Sleb();
          if (reg >= StackWalker::kColumns || !regs.known[reg]) return false;
          if (!s.Push(regs.value[reg] + static_cast<uintptr_t>(offset))) return false;
          break;
        }
        case 0x96:  // nop
          break;
        case 0x1A:
        case 0x1C:
        case 0x1E:
        case 0x21:
        case 0x22:
        case 0x24:
        case 0x25:
        case 0x27:
        case 0x29:
        case 0x2A:
        case 0x2B:
        case 0x2C:
        case 0x2D:
        case 0x2E: {
          // The top is the right operand: pushing 8, then 3, then subtracting gives 5.
          if (!pop(b) || !pop(a)) return false;
          // DWARF compares as signed numbers, while the arithmetic above is done unsigned so that
          // it wraps.
          const auto sa = static_cast<intptr_t>(a), sb = static_cast<intptr_t>(b);
          uintptr_t r = 0;
          switch (op) {
            case 0x1A:
              r = a & b;
              break;
            case 0x1C:
              r = a - b;
              break;
            case 0x1E:
              r = a * b;
              break;
            case 0x21:
              r = a | b;
              break;
            case 0x22:
              r = a + b;
              break;
            case 0x24:
              // C++ leaves shifts by 64 or more undefined, so they are given the result 0.
              r = b < 64 ? a << b : 0;
              break;
            case 0x25:
              r = b < 64 ? a >> b : 0;
              break;
            case 0x27:
              r = a ^ b;
              break;
            case 0x29:
              r = sa == sb;
              break;
            case 0x2A:
              r = sa >= sb;
              break;
            case 0x2B:
              r = sa > sb;
              break;
            case 0x2C:
              r = sa <= sb;
              break;
            case 0x2D:
              r = sa < sb;
              break;
            case 0x2E:
              r = sa != sb;
              break;
          }
          if (!s.Push(r)) return false;
          break;
        }
        default:
          // Branches are among the operations refused, so the loop only moves forward.
          return false;
      }
    }
  }
  if (!c.ok() || s.size == 0) return false;
  result = s.value[s.size - 1];
  return true;
}

// Runs call frame instructions from `at` to `end` while the location is at
// or before `target`. `initial` is the state after the CIE's instructions
// (null while running those).
bool Execute(const MappedMemory& memory, uintptr_t at, uintptr_t end, const Cie& cie,
             uintptr_t location, uintptr_t target, const Rules* initial, Rules& rules) {
  Rules saved[kMaxStates];
  int depth = 0;
  Cursor c(memory, at);
  auto column = [&rules](uint64_t reg) -> Rule* {
    // Rules for registers beyond the table, such as vector registers, are dropped, but their
    // operands are still read so that the cursor stays on the next instruction.
    return reg < StackWalker::kColumns ? &rules.column[reg] : nullptr;
  };
  auto set = [&](uint64_t reg, RuleKind kind, int64_t value) {
    if (Rule* r = column(reg)) *r = Rule{kind, value, 0, 0};
  };
  auto restore = [&](uint64_t reg) {
    // Back to the rule the CIE set up. While the CIE itself runs there is none yet, so the default
    // applies.
    if (Rule* r = column(reg)) *r = initial != nullptr ? initial->column[reg] : Rule{};
  };
  for (int steps = 0; c.at() < end; ++steps) {
    if (steps == kMaxCfaSteps || !c.ok()) return false;
    // The top two bits select three short forms that carry their operand in the low six; with both
    // bits clear the whole byte is the opcode.
    const uint8_t op = c.U8();
    const uint8_t low = op & 0x3F;
    switch (op >> 6) {
      case 1:  // advance_loc
        location += low * cie.code_align;
        // The rows are in address order, so the rules gathered so far are the ones for `target`.
        // From 0x1000 with target 0x1005, an advance of 4 goes on, and a further one of 8 stops
        // here.
        if (location > target) return c.ok();
        continue;
      // 0x86 with operand 2 and a `data_align` of -8 says that register 6 is saved at CFA - 16.
      case 2:  // offset
        set(low, RuleKind::kOffset, static_cast<int64_t>(c.Uleb()) * cie.data_align);
        continue;
      case 3:  // restore
        restore(low);
        continue;
      default:
        break;
    }
    switch (op) {
      case 0x00:  // nop
        break;
      case 0x01:  // set_loc
        location = c.Encoded(cie.fde_encoding);
        if (location > target) return c.ok();
        break;
      case 0x02:
      case 0x03:
      case 0x04: {
        const uint64_t delta = op == 0x02   ? c.U8()
                               : op == 0x03 ? c.Fixed<uint16_t>()
                                            : c.Fixed<uint32_t>();
        location += delta * cie.code_align;
        if (location > target) return c.ok();
        break;
      }
      case 0x05: {  // offset_extended
        const uint64_t reg = c.Uleb();
        set(reg, RuleKind::kOffset, static_cast<int64_t>(c.Uleb()) * cie.data_align);
        break;
      }
      case 0x06:  // restore_extended
        restore(c.Uleb());
        break;
      case 0x07:  // undefined
        set(c.Uleb(), RuleKind::kUndefined, 0);
        break;
      case 0x08:  // same_value
        set(c.Uleb(), RuleKind::kSame, 0);
        break;
      case 0x09: {  // register
        const uint64_t reg = c.Uleb();
        set(reg, RuleKind::kRegister, static_cast<int64_t>(c.Uleb()));
        break;
      }
      case 0x0A:  // remember_state
        if (depth == kMaxStates) return false;
        // The copy includes the CFA definition, so restore_state brings that back along with the
        // registers.
        saved[depth++] = rules;
        break;
      case 0x0B:  // restore_state
        if (depth == 0) return false;
        rules = saved[--depth];
        break;
      case 0x0C:  // def_cfa
        rules.cfa_register = c.Uleb();
        // Not multiplied, unlike in the _sf forms below, where the offset is signed and scaled by
        // `data_align`.
        rules.cfa_offset = static_cast<int64_t>(c.Uleb());
        rules.cfa_block = 0;
        break;
      case 0x0D:  // def_cfa_register
        // The offset stays as it was; this is what a function does after copying the stack pointer
        // to its frame pointer.
        rules.cfa_register = c.Uleb();
        rules.cfa_block = 0;
        break;
      case 0x0E:  // def_cfa_offset
        rules.cfa_offset = static_cast<int64_t>(c.Uleb());
        break;
      case 0x0F: {  // def_cfa_expression
        rules.cfa_block_size = c.Uleb();
        // Only the place of the expression is noted. CfiStep evaluates it later, if this row is
        // the one that applies.
        rules.cfa_block = c.at();
        c.Seek(c.at() + rules.cfa_block_size);
        break;
      }
      case 0x10:
      case 0x16: {  // expression, val_expression
        const uint64_t reg = c.Uleb();
        const uint64_t size = c.Uleb();
        if (Rule* r = column(reg)) {
          *r = Rule{op == 0x10 ? RuleKind::kExpression : RuleKind::kValExpression, 0, c.at(), size};
        }
        // Skipped even when the column is not tracked, or the expression's bytes would be run as
        // instructions.
        c.Seek(c.at() + size);
        break;
      }
      case 0x11: {  // offset_extended_sf
        const uint64_t reg = c.Uleb();
        set(reg, RuleKind::kOffset, c.Sleb() * cie.data_align);
        break;
      }
      case 0x12:  // def_cfa_sf
        rules.cfa_register = c.Uleb();
        rules.cfa_offset = c.Sleb() * cie.data_align;
        rules.cfa_block = 0;
        break;
      case 0x13:  // def_cfa_offset_sf
        rules.cfa_offset = c.Sleb() * cie.data_align;
        break;
      case 0x14: {  // val_offset
        const uint64_t reg = c.Uleb();
        set(reg, RuleKind::kValOffset, static_cast<int64_t>(c.Uleb()) * cie.data_align);
        break;
      }
      case 0x15: {  // val_offset_sf
        const uint64_t reg = c.Uleb();
        set(reg, RuleKind::kValOffset, c.Sleb() * cie.data_align);
        break;
      }
      case 0x2D:  // GNU_window_save / AArch64 return address signing: nothing to track
        break;
      case 0x2E:  // GNU_args_size
        c.Uleb();
        break;
      case 0x2F: {  // GNU_negative_offset_extended
        const uint64_t reg = c.Uleb();
        set(reg, RuleKind::kOffset, -static_cast<int64_t>(c.Uleb()) * cie.data_align);
        break;
      }
      default:
        // The operands of an unknown instruction have an unknown length, so nothing behind it can
        // be read.
        return false;
    }
  }
  return c.ok();
}

}  // namespace

// Labels the frames found by the less certain methods; frames from the context or from call frame
// information get no mark.
const char* StackWalker::Mark(How how) {
  switch (how) {
    case How::kFramePointer:
      return "(frame pointer)";
    case How::kScanned:
      return "(scanned)";
    default:
      return "";
  }
}

bool StackWalker::FromContext(const void* ucontext, Registers& out) {
  // Cleared first, so that a failure leaves no registers of an earlier call.
  out = Registers();
  if (ucontext == nullptr) return false;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  // Listed in DWARF's order, which is neither the kernel's nor the encoding's, so that index i is
  // column i: rsp falls on 7, as kSp expects, and column 16 is the return address.
  static constexpr int kFromGreg[17] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                        REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                        REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < 17; ++i) {
    out.value[i] = static_cast<uintptr_t>(uc->uc_mcontext.gregs[kFromGreg[i]]);
    out.known[i] = true;
  }
  out.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  return true;
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    out.value[i] = static_cast<uintptr_t>(uc->uc_mcontext.regs[i]);
    out.known[i] = true;
  }
  out.value[31] = static_cast<uintptr_t>(uc->uc_mcontext.sp);
  out.known[31] = true;
  out.pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  return true;
#else
  (void)uc;
  return false;
#endif
}

namespace {

// The FDE covering `target` and its CIE: where its instructions start and
// end and where the code it covers begins.
struct Fde {
  Cie cie;
  uintptr_t begin = 0;
  uintptr_t instructions = 0;
  uintptr_t end = 0;
};

// Goes from a code address to its FDE and CIE. False covers both missing and damaged information,
// and `out` may then be half filled.
bool LookUp(const MappedMemory& memory, uintptr_t target, Fde& out) {
  const MappedMemory::Range* range = memory.Find(target);
  if (range == nullptr || !range->executable) return false;
  const uintptr_t fde = FindFde(memory, *range, memory.ObjectStart(*range), target);
  if (fde == 0) return false;
  Cursor c(memory, fde);
  out.end = EntryEnd(c);
  if (out.end == 0) return false;
  // The offset counts back from its own field: 0x24 stored at 0x2004 puts the CIE at 0x1FE0.
  const uintptr_t cie_field = c.at();
  const uint32_t cie_offset = c.Fixed<uint32_t>();
  if (!c.ok() || cie_offset == 0) return false;
  if (!ReadCie(memory, cie_field - cie_offset, out.cie)) return false;
  out.begin = c.Encoded(out.cie.fde_encoding);
  // The size has the format of the start address but is no address, so the bits that would add a
  // base are masked off.
  const uintptr_t size = c.Encoded(static_cast<uint8_t>(out.cie.fde_encoding & 0x0F));
  // The table search gives the nearest FDE before the target; an address in a gap between
  // functions is refused here.
  if (!c.ok() || target < out.begin || target - out.begin >= size) return false;
  if (out.cie.augmented) {
    const uint64_t skip = c.Uleb();
    // Language-specific data for exceptions may sit here; the instructions start behind it.
    c.Seek(c.at() + skip);
  }
  out.instructions = c.at();
  // The check on the return column lets CfiStep index its arrays with it without testing again.
  return c.ok() && out.cie.return_column < StackWalker::kColumns;
}

}  // namespace

bool StackWalker::IsSignalReturn(uintptr_t pc) const {
  Fde fde;
  // Uses pc - 1, as CfiStep does for a return address, so the signal frame's information has to
  // cover the byte before the trampoline's entry.
  return LookUp(memory_, pc - 1, fde) && fde.cie.signal_frame;
}

bool StackWalker::CfiStep(const Registers& at, bool exact_pc, Registers& next, bool& signal_frame,
                          bool& outermost) const {
  // A call can be the last instruction of a function, which puts the return address in the next
  // one; one byte back is still inside the call. An interrupted pc is looked up as it is.
  const uintptr_t target = exact_pc ? at.pc : at.pc - 1;
  Fde fde;
  if (!LookUp(memory_, target, fde)) return false;
  const Cie& cie = fde.cie;
  const uintptr_t begin = fde.begin;

  Rules initial;
  // The highest address as target lets the CIE's instructions run to their end. The result is the
  // starting row and also what the restore instructions return to.
  if (!Execute(memory_, cie.instructions, cie.end, cie, begin, ~uintptr_t{0}, nullptr, initial)) {
    return false;
  }
  Rules rules = initial;
  if (!Execute(memory_, fde.instructions, fde.end, cie, begin, target, &initial, rules)) {
    return false;
  }

  uintptr_t cfa = 0;
  if (rules.cfa_block != 0) {
    if (!Evaluate(memory_, rules.cfa_block, rules.cfa_block_size, at, false, 0, cfa)) return false;
  } else {
    if (rules.cfa_register >= kColumns || !at.known[rules.cfa_register]) return false;
    // On x86-64 at a function's first instruction this is rsp + 8, with the return address stored
    // at CFA - 8.
    cfa = at.value[rules.cfa_register] + static_cast<uintptr_t>(rules.cfa_offset);
  }
  // Registers without a rule keep the callee's values. The rules below read from `at` and write to
  // `next`, so the order of the columns does not matter.
  next = at;
  for (int i = 0; i < kColumns; ++i) {
    const Rule& rule = rules.column[i];
    uintptr_t where = 0;
    switch (rule.kind) {
      case RuleKind::kSame:
        break;
      case RuleKind::kUndefined:
        next.known[i] = false;
        break;
      case RuleKind::kOffset:
        // A slot that cannot be read only makes this register unknown; the step as a whole fails
        // only if the return address is lost.
        next.known[i] = memory_.Read(cfa + static_cast<uintptr_t>(rule.value), next.value[i]);
        break;
      case RuleKind::kValOffset:
        next.value[i] = cfa + static_cast<uintptr_t>(rule.value);
        next.known[i] = true;
        break;
      case RuleKind::kRegister:
        if (rule.value >= 0 && rule.value < kColumns) {
          next.value[i] = at.value[rule.value];
          next.known[i] = at.known[rule.value];
        } else {
          next.known[i] = false;
        }
        break;
      case RuleKind::kExpression:
        // The CFA is pushed first, and the result is the address of the saved value. For
        // kValExpression it is the value itself.
        next.known[i] = Evaluate(memory_, rule.block, rule.block_size, at, true, cfa, where) &&
                        memory_.Read(where, next.value[i]);
        break;
      case RuleKind::kValExpression:
        next.known[i] =
            Evaluate(memory_, rule.block, rule.block_size, at, true, cfa, next.value[i]);
        break;
    }
  }
  // An undefined return address marks the first function of a thread. It is reported apart from a
  // failure so that Walk stops there instead of guessing on.
  if (rules.column[cie.return_column].kind == RuleKind::kUndefined) {
    outermost = true;
    return false;
  }
  if (!next.known[cie.return_column]) return false;
  next.pc = next.value[cie.return_column] & kPcMask;
  // The caller's stack pointer is the CFA by definition, so it is set after the loop and overrides
  // what the columns gave.
  next.value[kSp] = cfa;
  next.known[kSp] = true;
  signal_frame = cie.signal_frame;
  return true;
}

// Relies on the frame record that code built with frame pointers keeps: at `fp` the caller's frame
// pointer, and in the next word the return address.
bool StackWalker::FramePointerStep(const Registers& at, Registers& next) const {
  if (!at.known[kFp] || !at.known[kSp]) return false;
  const uintptr_t fp = at.value[kFp], sp = at.value[kSp];
  const MappedMemory::Range* stack = memory_.Find(sp);
  // The record has to lie above the stack pointer, in the same range and aligned; a frame pointer
  // register used for ordinary data mostly fails one of these tests.
  if (stack == nullptr || stack->executable || fp < sp || fp % 16 != 0 ||
      fp + 2 * sizeof(uintptr_t) > stack->end) {
    return false;
  }
  uintptr_t record[2];
  if (!memory_.Read(fp, record)) return false;
  const uintptr_t pc = record[1] & kPcMask;
  // Stacks grow down, so a caller's record lies higher; this keeps a damaged chain from looping.
  // Zero ends the chain and is allowed.
  if ((record[0] != 0 && record[0] <= fp) || !memory_.IsCode(pc) || !memory_.FollowsCall(pc)) {
    return false;
  }
  // Only the two pointers are known from here on. The rest is cleared so that later rules that
  // need it fail instead of using the callee's values.
  next = Registers();
  next.value[kSp] = fp + 2 * sizeof(uintptr_t);
  next.known[kSp] = true;
  next.value[kFp] = record[0];
  next.known[kFp] = record[0] != 0;
  next.pc = pc;
  return true;
}

bool StackWalker::ScanStep(const Registers& at, Registers& next) const {
  if (!at.known[kSp]) return false;
  // Return addresses sit on word boundaries, so the start is rounded down: 0x7f0d becomes 0x7f08.
  const uintptr_t sp = at.value[kSp] & ~(sizeof(uintptr_t) - 1);
  const MappedMemory::Range* stack = memory_.Find(sp);
  if (stack == nullptr || !stack->readable || stack->executable) return false;
  uintptr_t slot = sp;
  for (int words = 0; words < kMaxScanWords && slot + sizeof(uintptr_t) <= stack->end;
       ++words, slot += sizeof(uintptr_t)) {
    uintptr_t word = 0;
    if (!memory_.Read(slot, word)) return false;
    word &= kPcMask;
    // The first word that points behind a call is taken. It may be left over from an earlier call,
    // which is why such a frame is marked as scanned.
    if (word == 0 || !memory_.IsCode(word) || !memory_.FollowsCall(word)) continue;
    next = Registers();
    // Continues behind the slot, so the next scan cannot find the same word again.
    next.value[kSp] = slot + sizeof(uintptr_t);
    next.known[kSp] = true;
    next.pc = word;
    return true;
  }
  return false;
}

// `frames` needs room for `max` entries. The first is the pc of `start` as given; with `max` at 0
// or less nothing is written.
void StackWalker::Walk(const Registers& start, Frame* frames, int max, int& count) const {
  count = 0;
  if (max <= 0) return;
  Registers at = start;
  frames[0] = {at.pc, How::kContext};
  count = 1;
  bool exact = true;  // the first frame's pc is the instruction itself
  while (count < max) {
    Registers next;
    bool signal_frame = false, outermost = false;
    How how = How::kCfi;
    const bool cfi = CfiStep(at, exact, next, signal_frame, outermost);
    // A return address follows a call, except where a signal handler
    // returns to: the kernel's trampoline, which has a signal frame's
    // information.
    const bool sound =
        cfi && memory_.IsCode(next.pc) &&
        (signal_frame || (next.value[kSp] > at.value[kSp] &&
                          (memory_.FollowsCall(next.pc) || IsSignalReturn(next.pc))));
    // An ordinary step has to raise the stack pointer. A signal frame is exempt, as the
    // interrupted code may have been on another stack, at a lower address. A step that fails these
    // tests is replaced by the fallbacks below.
    if (sound) {
      // Behind a signal frame the pc is the interrupted instruction, not a return address, so the
      // next lookup must not step one byte back.
      exact = signal_frame;
    } else if (outermost) {
      // Comes before the fallbacks, which could otherwise invent callers from stale words above
      // the last real frame.
      break;
    } else if (FramePointerStep(at, next)) {
      how = How::kFramePointer;
      exact = false;
    } else if (ScanStep(at, next)) {
      how = How::kScanned;
      exact = false;
    } else {
      break;
    }
    frames[count] = {next.pc, how};
    ++count;
    at = next;
  }
}

}  // namespace crash
