// Writes one crash report from inside a signal handler: system calls, hand-made number
// formatting and static tables only.
#include "support/postkit/crash_report.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace postkit::crashreport {
namespace {

// ---------------------------------------------------------------------------
// Text output: a fixed buffer flushed to a file descriptor, or (fd < 0) a
// bounded string builder that drops what does not fit.

class Out {
  public:
    Out(char* buffer, size_t capacity, int fd) : buf_(buffer), cap_(capacity), fd_(fd) {}
    // Flushing here is what gets the tail of a report written: WriteCrashReport never flushes
    // itself and also leaves early when it finds no stack. For a string builder it does nothing.
    ~Out() { flush(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    Out& c(char ch) {
        // One byte stays free for the terminator, so a buffer of capacity N holds N - 1
        // characters; the 512-byte description keeps at most 511. A descriptor-backed buffer is
        // emptied at that point and goes on, while a string builder drops the character.
        if (len_ + 1 >= cap_) {
            if (fd_ < 0)
                return *this;
            flush();
        }
        buf_[len_++] = ch;
        // Terminating after each character keeps the built string valid at every moment, so the
        // caller can read it without a closing call.
        if (fd_ < 0)
            buf_[len_] = '\0';
        return *this;
    }
    Out& s(const char* text) {
        while (text && *text)
            c(*text++);
        return *this;
    }
    // "%-Ns" (pad only) or "%-N.Ns" (pad and cut).
    Out& left(const char* text, size_t width, bool cut) {
        // Without cut, a text longer than width is printed whole and gets no padding, so the
        // columns after it shift. "abc" with width 5 gives "abc" and two blanks.
        size_t n = 0;
        for (; text[n] && (!cut || n < width); ++n)
            c(text[n]);
        for (; n < width; ++n)
            c(' ');
        return *this;
    }
    Out& dec(uint64_t value, int width = 0, char pad = ' ') {
        // A 64-bit value has at most 20 decimal digits, so 24 is enough. They are produced from
        // the lowest up and printed in reverse; the do-while makes 0 print as one digit. With
        // width 2 and pad '0', 7 becomes "07".
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = n; i < width; ++i)
            c(pad);
        while (n > 0)
            c(digits[--n]);
        return *this;
    }
    Out& sdec(int64_t value) {
        if (value < 0) {
            // Adding 1 before negating keeps the lowest int64_t in range, since its magnitude does
            // not fit the signed type; the 1 is put back after the conversion to unsigned. For -5
            // this is -(-4) + 1 = 5.
            c('-');
            return dec(static_cast<uint64_t>(-(value + 1)) + 1);
        }
        return dec(static_cast<uint64_t>(value));
    }
    // Zero-padded hexadecimal ("%0*lX", or lower case for "%lx").
    Out& hex(uint64_t value, int width = 0, bool upper = true) {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char digits[20];
        int n = 0;
        do {
            digits[n++] = set[value & 0xF];
            value >>= 4;
        } while (value != 0);
        for (int i = n; i < width; ++i)
            c('0');
        while (n > 0)
            c(digits[--n]);
        return *this;
    }
    Out& addr(uint64_t value) { return hex(value, 16); }
    void flush() {
        if (fd_ < 0)
            return;
        size_t done = 0;
        while (done < len_) {
            // write may accept part of the data or be interrupted by another signal, so the loop
            // goes on from what was taken. On any other error the rest of the buffer is given up,
            // and the report carries on with an empty buffer instead of looping.
            ssize_t n = write(fd_, buf_ + done, len_ - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Reset even after a failed write; c() relies on finding room after a flush and does not
        // check again.
        len_ = 0;
    }

  private:
    char* buf_;
    size_t cap_;
    int fd_;
    size_t len_ = 0;
};

size_t textLength(const char* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

bool startsWith(const char* text, const char* prefix) {
    // A text shorter than the prefix is handled by its terminator, which differs from the prefix
    // character and ends the comparison before anything beyond it is read.
    while (*prefix)
        if (*text++ != *prefix++)
            return false;
    return true;
}

bool sameText(const char* a, const char* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// ---------------------------------------------------------------------------
// Local time without the C library's time zone code (which locks and may
// read files): the offset from UTC is taken when the handler is installed.

struct Civil {
    int year, month, day, hour, minute, second;
};

Civil civilFrom(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // C++ division rounds toward zero, so times before 1970 leave a negative rest. For -1 second,
    // days is 0 and rest -1; the correction makes them -1 and 86399, which is 23:59:59 on the day
    // before.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date.
    days += 719468;
    // The count now starts at 0000-03-01 and is cut into 400-year eras of 146097 days. Years begin
    // in March, so the leap day falls at a year's end and month lengths follow one formula. For
    // 1970-01-01, days is 719468: era 4, doe 135080, yoe 369, doy 306, mp 10.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    Civil c{};
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 10 means January and 11 February; these belong to the next
    // calendar year, hence the added 1 below. The 1970 example ends as day 306 - 306 + 1 = 1,
    // month 1, year 369 + 1600 + 1.
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    return c;
}

// ---------------------------------------------------------------------------
// The memory map, read once per report from /proc/self/maps.

struct Region {
    // Addresses run from start inclusive to end exclusive, as in the map file, so neighbouring
    // regions share a boundary value.
    uintptr_t start;
    uintptr_t end;
    char perms[4];
    uint32_t path; // offset into the path pool; 0 is the empty name
};

constexpr size_t kMaxRegions = 8192;
// A path that no longer fits is stored as offset 0, which makes its region count as anonymous from
// then on.
constexpr size_t kPathPoolSize = 128 * 1024;
constexpr size_t kMaxModules = 512;
constexpr size_t kMaxReturns = 19; // with the fault address, 20 call-stack lines
// At 16 bytes a line this limits the stack dump to 16384 lines.
constexpr uintptr_t kMaxStackDump = 256 * 1024;
constexpr uint64_t kUserSpaceEnd = 0x7ffffffff000ull;
// A thread stack's guard is a page or a few; bigger no-access regions are reservations.
constexpr uintptr_t kMaxGuardSize = 1024 * 1024;
// A writable region larger than this is not taken for a thread stack, even directly behind a
// guard.
constexpr uintptr_t kMaxThreadStack = uintptr_t{1} << 30;
// The kernel keeps this gap free below the main stack; a stack pointer that
// ran into it still belongs to that stack.
constexpr uintptr_t kMainStackGap = 1024 * 1024;

// One loaded file, entered by writeMemoryMap with its bounds and path. The remaining fields are
// filled by parseModule the first time moduleOf returns the module.
struct Module {
    uintptr_t base;
    uintptr_t end;
    uint32_t path;
    // Set before parsing is tried, so a module whose headers cannot be read is not tried again
    // within the same report; symbols tells whether the attempt worked.
    bool parsed;
    bool symbols;
    // What must be added to an address in the file to get the address in memory; 0 for a program
    // loaded at its linked addresses.
    uintptr_t bias;
    uintptr_t symtab;
    uintptr_t strtab;
    size_t strsz;
    size_t count;
};

struct Range {
    uintptr_t start;
    uintptr_t end;
};

// These tables are static because the handler may run on a small alternate stack and must not
// allocate. They are shared by the whole report, so two reports must not be written at once.
Region g_regions[kMaxRegions];
size_t g_regionCount;
char g_paths[kPathPoolSize];
size_t g_pathsUsed;
Module g_modules[kMaxModules];
size_t g_moduleCount;
size_t g_stackCount;
bool g_vmRead; // process_vm_readv works on this process
char g_outBuffer[8192];
char g_readBuffer[8192];
char g_line[4200];
Elf64_Sym g_syms[128];

const char* pathOf(const Region& r) {
    return g_paths + r.path;
}

// Leaves p at the first character that is not a hexadecimal digit. No digits at all give 0, so
// addRegion checks the separator that follows to recognise a malformed line.
uint64_t parseHex(const char*& p) {
    uint64_t v = 0;
    for (;; ++p) {
        char ch = *p;
        if (ch >= '0' && ch <= '9')
            v = v * 16 + static_cast<uint64_t>(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            v = v * 16 + static_cast<uint64_t>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
            v = v * 16 + static_cast<uint64_t>(ch - 'A' + 10);
        else
            return v;
    }
}

void skipField(const char*& p) {
    while (*p && *p != ' ')
        ++p;
    while (*p == ' ')
        ++p;
}

uint32_t storePath(const char* path) {
    if (*path == '\0')
        return 0;
    // Only the region before is compared, since the segments of one file normally follow each
    // other. Equal names then share one offset, which lets writeMemoryMap group them by comparing
    // offsets instead of text.
    if (g_regionCount > 0) {
        uint32_t previous = g_regions[g_regionCount - 1].path;
        if (previous != 0 && sameText(g_paths + previous, path))
            return previous;
    }
    size_t n = textLength(path) + 1;
    if (g_pathsUsed + n > kPathPoolSize)
        return 0;
    uint32_t at = static_cast<uint32_t>(g_pathsUsed);
    for (size_t i = 0; i < n; ++i)
        g_paths[g_pathsUsed++] = path[i];
    return at;
}

// One line: "start-end perms offset dev inode   path".
void addRegion(const char* line) {
    if (g_regionCount == kMaxRegions)
        return;
    const char* p = line;
    Region r{};
    r.start = parseHex(p);
    if (*p++ != '-')
        return;
    r.end = parseHex(p);
    if (*p++ != ' ')
        return;
    for (int i = 0; i < 4 && *p; ++i)
        r.perms[i] = *p++;
    while (*p == ' ')
        ++p;
    skipField(p); // offset
    skipField(p); // device
    skipField(p); // inode
    // The rest of the line is taken as it is, so a path that contains blanks stays whole.
    // Anonymous mappings have nothing after the inode and get offset 0.
    r.path = storePath(p);
    g_regions[g_regionCount++] = r;
}

void loadRegions() {
    g_regionCount = 0;
    g_pathsUsed = 1; // offset 0 is the empty name
    g_paths[0] = '\0';
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t lineLen = 0;
    for (;;) {
        // A read can end in the middle of a line, so the unfinished part stays in g_line and
        // lineLen carries over to the next block. Characters beyond the size of g_line are dropped
        // up to the line's end.
        ssize_t n = read(fd, g_readBuffer, sizeof g_readBuffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            char ch = g_readBuffer[i];
            if (ch == '\n') {
                g_line[lineLen] = '\0';
                addRegion(g_line);
                lineLen = 0;
            } else if (lineLen + 1 < sizeof g_line) {
                g_line[lineLen++] = ch;
            }
        }
    }
    if (lineLen > 0) {
        g_line[lineLen] = '\0';
        addRegion(g_line);
    }
    close(fd);
}

bool readable(uintptr_t start, size_t n) {
    // The map is sorted by address, so one pass is enough: at moves to the end of each region that
    // holds it and must reach end. With readable regions 0x1000-0x2000 and 0x2000-0x3000, 16 bytes
    // from 0x1ff8 pass. A gap leaves at where it is, and the result is false.
    uintptr_t at = start;
    const uintptr_t end = start + n;
    // A range that wraps past the top of the address space is refused; otherwise end would be
    // small and the final comparison would accept it.
    if (end < start)
        return false;
    for (size_t i = 0; i < g_regionCount && at < end; ++i) {
        const Region& r = g_regions[i];
        if (r.start <= at && at < r.end) {
            if (r.perms[0] != 'r')
                return false;
            at = r.end;
        }
    }
    return at >= end;
}

// ---------------------------------------------------------------------------
// Reading memory that may not be there. process_vm_readv on our own process
// copies in the kernel and fails instead of faulting; where it is refused
// (no ptrace rights), the map decides and a plain copy follows.

__attribute__((no_sanitize("address", "undefined"))) void rawCopy(void* to, uintptr_t from,
                                                                  size_t n) {
    // The volatile source keeps the compiler from turning this loop into a memcpy call, and the
    // attribute keeps sanitizer checks off addresses that belong to no known object.
    const volatile unsigned char* src = reinterpret_cast<const volatile unsigned char*>(from);
    unsigned char* dst = static_cast<unsigned char*>(to);
    for (size_t i = 0; i < n; ++i)
        dst[i] = src[i];
}

// All n bytes or nothing.
bool readMemory(void* to, uintptr_t from, size_t n) {
    if (n == 0)
        return true;
    if (g_vmRead) {
        iovec local{to, n};
        iovec remote{reinterpret_cast<void*>(from), n};
        // The kernel may copy less than n when the range runs into an unmapped page. Such a short
        // count is treated as failure, so callers must not use the destination after false.
        ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        return got == static_cast<ssize_t>(n);
    }
    if (!readable(from, n))
        return false;
    rawCopy(to, from, n);
    return true;
}

// Whole units from the start up to the first one that cannot be read.
size_t readPrefix(void* to, uintptr_t from, size_t n, size_t unit) {
    size_t done = 0;
    // With unit 1 this finds the exact byte where readable memory ends, at the cost of one system
    // call per byte when process_vm_readv is in use, so it suits short reads.
    while (done + unit <= n) {
        if (!readMemory(static_cast<char*>(to) + done, from + done, unit))
            break;
        done += unit;
    }
    return done;
}

// ---------------------------------------------------------------------------
// Exported functions of loaded modules, from their dynamic symbol tables in memory.

bool parseModule(Module& m) {
    Elf64_Ehdr eh;
    // The first bytes of the mapping are checked before anything is believed, because an
    // executable mapping need not be an ELF image that starts at its base. The limit of 64 program
    // headers matches the array below.
    if (!readMemory(&eh, m.base, sizeof eh))
        return false;
    if (eh.e_ident[EI_MAG0] != ELFMAG0 || eh.e_ident[EI_MAG1] != ELFMAG1 ||
        eh.e_ident[EI_MAG2] != ELFMAG2 || eh.e_ident[EI_MAG3] != ELFMAG3 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) ||
        eh.e_phnum > 64)
        return false;
    Elf64_Phdr ph[64];
    if (!readMemory(ph, m.base + eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr)))
        return false;
    const Elf64_Phdr* firstLoad = nullptr;
    const Elf64_Phdr* dynamic = nullptr;
    for (int i = 0; i < eh.e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD && (!firstLoad || ph[i].p_vaddr < firstLoad->p_vaddr))
            firstLoad = &ph[i];
        if (ph[i].p_type == PT_DYNAMIC)
            dynamic = &ph[i];
    }
    if (!firstLoad || !dynamic)
        return false;
    const uintptr_t page = static_cast<uintptr_t>(getpagesize());
    // The lowest loadable segment is the one mapped at base, with its address rounded down to a
    // page. A library linked at 0 gets its base as bias; a program linked at 0x400000 and loaded
    // there gets 0.
    m.bias = m.base - (firstLoad->p_vaddr & ~(page - 1));
    // The loader relocates most dynamic entries in place; the vDSO's stay offsets.
    auto fix = [&m](uint64_t v) -> uintptr_t { return v < m.bias ? v + m.bias : v; };
    uintptr_t gnuHash = 0, sysvHash = 0;
    Elf64_Dyn dyn[16];
    uintptr_t at = m.bias + dynamic->p_vaddr;
    // The table is read in blocks of 16 entries up to DT_NULL. The limit of 32 blocks, 512
    // entries, ends the search in a damaged table that has no terminator.
    for (int block = 0; block < 32; ++block) {
        if (!readMemory(dyn, at, sizeof dyn))
            return false;
        bool done = false;
        for (const Elf64_Dyn& d : dyn) {
            switch (d.d_tag) {
            case DT_NULL:
                done = true;
                break;
            case DT_SYMTAB:
                m.symtab = fix(d.d_un.d_ptr);
                break;
            case DT_STRTAB:
                m.strtab = fix(d.d_un.d_ptr);
                break;
            case DT_STRSZ:
                m.strsz = d.d_un.d_val;
                break;
            case DT_GNU_HASH:
                gnuHash = fix(d.d_un.d_ptr);
                break;
            case DT_HASH:
                sysvHash = fix(d.d_un.d_ptr);
                break;
            default:
                break;
            }
            if (done)
                break;
        }
        if (done)
            break;
        at += sizeof dyn;
    }
    if (!m.symtab || !m.strtab)
        return false;
    // The dynamic section does not give the number of symbols, so it is taken from a hash table.
    // In the older format the second word is the chain count, which equals the symbol count.
    if (sysvHash) {
        uint32_t head[2];
        if (readMemory(head, sysvHash, sizeof head))
            m.count = head[1];
    } else if (gnuHash) {
        uint32_t head[4]; // buckets, first symbol, bloom words, bloom shift
        if (!readMemory(head, gnuHash, sizeof head))
            return false;
        // After the 16-byte header come the 8-byte bloom words, then 4-byte buckets, then 4-byte
        // chain entries. The chain array starts at the first hashed symbol, head[1], not at symbol
        // 0.
        const uintptr_t buckets = gnuHash + 16 + uintptr_t{head[2]} * 8;
        const uintptr_t chains = buckets + uintptr_t{head[0]} * 4;
        // Each bucket holds the lowest symbol index of its chain, and chains lie one after
        // another, so the chain of the largest bucket value contains the last symbol.
        uint32_t last = 0;
        uint32_t chunk[256];
        for (uint32_t i = 0; i < head[0]; i += 256) {
            uint32_t n = head[0] - i < 256 ? head[0] - i : 256;
            if (!readMemory(chunk, buckets + uintptr_t{i} * 4, n * 4))
                return false;
            for (uint32_t k = 0; k < n; ++k)
                if (chunk[k] > last)
                    last = chunk[k];
        }
        // All buckets are empty here, so just the symbols ahead of the hashed ones exist.
        if (last < head[1]) {
            m.count = head[1];
        } else {
            // Bit 0 of an entry marks the end of its chain. With first symbol 5 and largest bucket
            // 40, the walk starts at entry 35; if the mark is found at symbol 42, the count is 43.
            // The guard bounds the walk in damaged memory.
            for (uint32_t guard = 0; guard < (1u << 22); ++guard, ++last) {
                uint32_t link;
                if (!readMemory(&link, chains + uintptr_t{last - head[1]} * 4, 4))
                    return false;
                if (link & 1)
                    break;
            }
            m.count = size_t{last} + 1;
        }
    }
    // With no count from a hash table, the string table is assumed to follow the symbol table
    // directly, and the distance gives the count: 2400 bytes at 24 bytes a symbol are 100.
    if (m.count == 0 && m.strtab > m.symtab)
        m.count = (m.strtab - m.symtab) / sizeof(Elf64_Sym);
    if (m.count > (1u << 22))
        m.count = 1u << 22;
    return m.count > 0;
}

Module* moduleOf(uintptr_t address) {
    // Picks the highest base at or below the address and then checks the end, so an address
    // between two modules gives null. It depends on g_modules, which writeMemoryMap fills; before
    // that nothing is found.
    Module* best = nullptr;
    for (size_t i = 0; i < g_moduleCount; ++i)
        if (g_modules[i].base <= address && (!best || g_modules[i].base > best->base))
            best = &g_modules[i];
    if (!best || address >= best->end)
        return nullptr;
    if (!best->parsed) {
        best->parsed = true;
        best->symbols = parseModule(*best);
    }
    return best;
}

// The defaults are what the report prints when nothing is found: address 0 and "Unknown". A below
// of 0 also tells writeStackWalk to count from the module base instead.
struct Nearest {
    uintptr_t below = 0;
    uintptr_t above = 0;
    char belowName[64] = "Unknown";
    char aboveName[64] = "Unknown";
    const Module* module = nullptr;
};

void symbolName(const Module& m, uint32_t offset, char (&name)[64]) {
    // The length in memory is not known, so up to 63 bytes are read and the name ends at its own
    // terminator inside them. Longer names are cut, and a name close to unreadable memory keeps
    // what could be read.
    size_t n = readPrefix(name, m.strtab + offset, sizeof name - 1, 1);
    name[n] = '\0';
    if (n == 0)
        name[0] = '\0';
}

void nearestExports(uintptr_t address, Nearest& near) {
    const Module* m = moduleOf(address);
    near.module = m;
    if (!m || !m->symbols)
        return;
    uint32_t belowName = 0, aboveName = 0;
    bool haveBelow = false, haveAbove = false;
    const size_t perChunk = sizeof g_syms / sizeof g_syms[0];
    // The symbol table is not sorted by address, so it is scanned completely, 128 entries at a
    // time through the static buffer. If a block cannot be read, the scan stops and the best
    // matches so far are kept.
    for (size_t i = 0; i < m->count; i += perChunk) {
        size_t n = m->count - i < perChunk ? m->count - i : perChunk;
        if (!readMemory(g_syms, m->symtab + i * sizeof(Elf64_Sym), n * sizeof(Elf64_Sym)))
            break;
        for (size_t k = 0; k < n; ++k) {
            const Elf64_Sym& sym = g_syms[k];
            const int type = ELF64_ST_TYPE(sym.st_info);
            // Data symbols, imports without a definition here and entries without an address
            // cannot name the code at an address.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
                sym.st_value == 0)
                continue;
            const uintptr_t at = m->bias + sym.st_value;
            // An export exactly at the address counts as below. With exports at 0x1000 and 0x1400,
            // address 0x1234 gets the first as below and the second as above; of several names for
            // one address, the first in the table wins.
            if (at <= address && (!haveBelow || at > near.below)) {
                near.below = at;
                belowName = sym.st_name;
                haveBelow = true;
            } else if (at > address && (!haveAbove || at < near.above)) {
                near.above = at;
                aboveName = sym.st_name;
                haveAbove = true;
            }
        }
    }
    if (haveBelow)
        symbolName(*m, belowName, near.belowName);
    if (haveAbove)
        symbolName(*m, aboveName, near.aboveName);
}

// ---------------------------------------------------------------------------
// The processor state of the faulting thread.

struct Registers {
    uintptr_t ip = 0, sp = 0, fp = 0;
};

Registers registersOf(const ucontext_t* uc) {
    Registers r;
    // Without a context all three values stay 0. The report then shows address 0, and the frame
    // walk has nothing to follow.
    if (!uc)
        return r;
#if defined(__x86_64__)
    r.ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    r.sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    r.fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    r.ip = uc->uc_mcontext.pc;
    r.sp = uc->uc_mcontext.sp;
    r.fp = uc->uc_mcontext.regs[29];
#endif
    return r;
}

void writeRegisters(Out& out, const ucontext_t* uc) {
#if defined(__x86_64__)
    auto g = [uc](int index) -> uint64_t {
        return uc ? static_cast<uint64_t>(uc->uc_mcontext.gregs[index]) : 0;
    };
    out.s("IntReg:\tRDI=").addr(g(REG_RDI)).s(" RSI=").addr(g(REG_RSI));
    out.s(" RAX=").addr(g(REG_RAX)).s(" RBX=").addr(g(REG_RBX));
    out.s(" RCX=").addr(g(REG_RCX)).s(" RDX=").addr(g(REG_RDX)).s("\r\n");
    out.s("\tR8=").addr(g(REG_R8)).s(" R9=").addr(g(REG_R9));
    out.s(" R10=").addr(g(REG_R10)).s(" R11=").addr(g(REG_R11)).s("\r\n");
    out.s("\tR12=").addr(g(REG_R12)).s(" R13=").addr(g(REG_R13));
    out.s(" R14=").addr(g(REG_R14)).s(" R15=").addr(g(REG_R15)).s("\r\n");
    // CS, GS, FS and (on current kernels) SS, 16 bits each.
    const uint64_t segs = g(REG_CSGSFS);
    out.s("CtlReg:\tRBP=").addr(g(REG_RBP)).s(" RIP=").addr(g(REG_RIP));
    // The flags are masked to 32 bits so that the column keeps its eight digits.
    out.s(" RSP=").addr(g(REG_RSP)).s(" Flags=").hex(g(REG_EFL) & 0xFFFFFFFFu, 8).s("\r\n");
    // For a packed value of 0x002b000000000033 this prints SegCS=00000033 and SegSS=0000002B.
    out.s("\tSegCS=").hex(segs & 0xFFFF, 8).s(" SegSS=").hex((segs >> 48) & 0xFFFF, 8).s("\r\n");
#else
    const Registers r = registersOf(uc);
    out.s("IntReg:\t(not recorded on this processor)\r\n");
    out.s("CtlReg:\tFP=").addr(r.fp).s(" IP=").addr(r.ip).s(" SP=").addr(r.sp).s("\r\n");
#endif
}

const char* signalName(int signo) {
    switch (signo) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

// A signal that another process sent (kill, tgkill): its fields are the
// sender's pid and uid, not a fault address.
bool sentByAnotherProcess(const CrashFacts& f) {
    // abort and raise also send the signal through tgkill, but with the process's own pid;
    // comparing pids keeps those out and lets describe handle them as the program's own failure.
    return f.info != nullptr && (f.info->si_code == SI_USER || f.info->si_code == SI_TKILL) &&
           f.info->si_pid != getpid();
}

// "Access Violation: ..." and the other descriptions, by signal and cause.
void describe(Out& text, const CrashFacts& f, const Registers& regs) {
    const int code = f.info ? f.info->si_code : 0;
    const uintptr_t address = f.info ? reinterpret_cast<uintptr_t>(f.info->si_addr) : 0;
    // This must come before the cases below: for a sent signal si_addr overlaps the sender's pid
    // and uid, so a segmentation fault description would print them as an address.
    if (sentByAnotherProcess(f)) {
        text.s(signalName(f.signo))
            .s(" (")
            .dec(static_cast<uint64_t>(f.signo))
            .s(") sent by process ");
        text.dec(static_cast<uint64_t>(f.info->si_pid));
        if (f.note && *f.note)
            text.s(" (").s(f.note).c(')');
        return;
    }
    switch (f.signo) {
    case SIGSEGV: {
        // A fault just below the stack pointer is the stack running out.
        if (address != 0 && address + 65536 >= regs.sp && address <= regs.sp + 256) {
            text.s("Stack overflow");
            break;
        }
        bool write = false;
#if defined(__x86_64__)
        // Page-fault error code: bit 1 set for a write.
        if (f.context && f.context->uc_mcontext.gregs[REG_TRAPNO] == 14)
            write = (f.context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#endif
        text.s("Access Violation: Attempt to ").s(write ? "write" : "read").s(" data at ");
        text.hex(address, 0, false);
        break;
    }
    case SIGBUS:
        text.s(code == BUS_ADRALN ? "Data type misalignment" : "Page fault: read error");
        break;
    case SIGILL:
        text.s("Illegal instruction");
        break;
    case SIGFPE:
        if (code == FPE_INTDIV)
            text.s("INT Division by zero");
        else if (code == FPE_INTOVF)
            text.s("Integer overflow");
        else if (code == FPE_FLTDIV)
            text.s("FLT Division by zero");
        else if (code == FPE_FLTOVF)
            text.s("Float overflow");
        else if (code == FPE_FLTSUB)
            text.s("Array bounds exceeded");
        else
            text.s("Exception error ").dec(static_cast<uint64_t>(f.signo));
        break;
    default:
        // A negative number would turn into a huge unsigned one, so 0 is printed for it.
        text.s("Exception error ").dec(static_cast<uint64_t>(f.signo > 0 ? f.signo : 0));
        break;
    }
    if (f.note && *f.note)
        text.s(" (").s(f.note).c(')');
}

// ---------------------------------------------------------------------------
// Report sections.

void writeDate(Out& out, const Civil& t, bool twoDigitYear) {
    // The short form has fixed columns for the module list, the long one heads the report. 5 March
    // 2024, 9:07:03 becomes " 3/05/24  9:07:03" here and "3/5/2024 9:07:03" in the other branch.
    if (twoDigitYear) {
        out.dec(static_cast<uint64_t>(t.month), 2).c('/').dec(static_cast<uint64_t>(t.day), 2, '0');
        out.c('/').dec(static_cast<uint64_t>(t.year % 100), 2, '0').c(' ');
        out.dec(static_cast<uint64_t>(t.hour), 2);
    } else {
        out.dec(static_cast<uint64_t>(t.month)).c('/').dec(static_cast<uint64_t>(t.day));
        out.c('/').dec(static_cast<uint64_t>(t.year)).c(' ').dec(static_cast<uint64_t>(t.hour));
    }
    out.c(':').dec(static_cast<uint64_t>(t.minute), 2, '0');
    out.c(':').dec(static_cast<uint64_t>(t.second), 2, '0');
}

void writeCodeBytes(Out& out, uintptr_t ip) {
    unsigned char code[16];
    // Reading byte by byte keeps the bytes before the end of a mapping; after a jump to an
    // unmapped address the line stays empty.
    const size_t n = readPrefix(code, ip, sizeof code, 1);
    out.s("Code at current IP: ");
    for (size_t i = 0; i < n; ++i)
        out.hex(code[i], 2).c(' ');
    out.s("\r\n");
}

// Value of "Name:   1234 kB" in /proc/meminfo, in bytes; -1 when missing.
int64_t meminfoValue(const char* text, const char* name) {
    const size_t nameLen = textLength(name);
    for (const char* p = text; *p;) {
        // The name must stand at the start of a line and be followed by a colon, so "Commit" would
        // not match "CommitLimit". The text has to be terminated.
        if (startsWith(p, name) && p[nameLen] == ':') {
            p += nameLen + 1;
            while (*p == ' ')
                ++p;
            int64_t v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v * 1024;
        }
        while (*p && *p != '\n')
            ++p;
        if (*p)
            ++p;
    }
    return -1;
}

void writeMemoryStatistics(Out& out) {
    size_t len = 0;
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        for (;;) {
            // g_readBuffer is used again here, which works because loadRegions has already
            // finished with it. One byte is left for the terminator; when the buffer is full the
            // requested size is 0, read returns 0 and the loop ends.
            ssize_t n = read(fd, g_readBuffer + len, sizeof g_readBuffer - 1 - len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            len += static_cast<size_t>(n);
        }
        close(fd);
    }
    g_readBuffer[len] = '\0';
    const int64_t totPhys = meminfoValue(g_readBuffer, "MemTotal");
    const int64_t availPhys = meminfoValue(g_readBuffer, "MemAvailable");
    const int64_t commitLimit = meminfoValue(g_readBuffer, "CommitLimit");
    const int64_t committed = meminfoValue(g_readBuffer, "Committed_AS");
    // Used share of physical memory in percent: 16000 in total with 4000 available gives 75. The
    // conditions avoid a division by zero and a figure computed from an absent value.
    const int64_t load = totPhys > 0 && availPhys >= 0 ? (totPhys - availPhys) * 100 / totPhys : 0;
    // With overcommit the committed amount can exceed the limit, which is shown as 0 rather than
    // as a negative number.
    const int64_t availPage = commitLimit > committed ? commitLimit - committed : 0;
    uint64_t mapped = 0;
    // Regions beyond the user address range, such as the vsyscall page, are left out so that they
    // do not reduce the available figure.
    for (size_t i = 0; i < g_regionCount; ++i)
        if (g_regions[i].end <= kUserSpaceEnd)
            mapped += g_regions[i].end - g_regions[i].start;
    const int64_t totVirtual = static_cast<int64_t>(kUserSpaceEnd);
    const int64_t availVirtual =
        mapped < kUserSpaceEnd ? totVirtual - static_cast<int64_t>(mapped) : 0;
    out.s("\r\nMemory Statistics:\tLoad=").sdec(load).s("  TotPhys=").sdec(totPhys);
    out.s("  AvailPhys=").sdec(availPhys).s("\r\n");
    out.s("\t\t\tTotPage=").sdec(commitLimit).s("  AvailPage=").sdec(availPage).s("\r\n");
    out.s("\t\t\tTotVirtual=").sdec(totVirtual).s("  AvailVirtual=").sdec(availVirtual).s("\r\n");
}

// "%-20s" with names over 20 characters cut to their last 20, the first two being "..".
void writeShortName(Out& out, const char* path) {
    const size_t n = textLength(path);
    if (n <= 20) {
        out.left(path, 20, false);
        return;
    }
    // Two dots and the last 18 characters make 20, the same width as a padded short name. A path
    // of 25 characters is printed from index 7.
    out.s("..").s(path + n - 18);
}

void writeModuleFile(Out& out, const char* path, long utcOffset) {
    if (path[0] != '/') {
        writeShortName(out, path); // [vdso] and the like
        return;
    }
    struct stat st;
    // The name from the map may not exist any more: the kernel appends " (deleted)" to the path of
    // a removed file, so a library replaced while running ends up here.
    if (stat(path, &st) != 0) {
        out.s(path).s(":file not found"); // the whole name, unpadded
        return;
    }
    writeShortName(out, path);
    out.s("  ").dec(static_cast<uint64_t>(st.st_size), 7).s("  ");
    writeDate(out, civilFrom(static_cast<int64_t>(st.st_mtime) + utcOffset), true);
}

bool anonymous(const Region& r) {
    return r.path == 0;
}

// Whether the allocation that starts at region i is a thread stack: an
// anonymous guard region followed at once by a writable one, or the main
// stack with the gap the kernel keeps below it. range gets its bounds and
// next the first region after it.
bool stackAt(size_t i, Range& range, size_t& next) {
    const Region& r = g_regions[i];
    // next is set before any test because callers advance by it even when the result is false;
    // leaving it unset would stall their loops. range is written only on success.
    next = i + 1;
    if (anonymous(r) && r.perms[0] == '-' && r.perms[1] == '-' && r.perms[2] == '-' &&
        r.end - r.start <= kMaxGuardSize && next < g_regionCount && anonymous(g_regions[next]) &&
        g_regions[next].start == r.end && g_regions[next].perms[0] == 'r' &&
        g_regions[next].perms[1] == 'w' &&
        g_regions[next].end - g_regions[next].start <= kMaxThreadStack) {
        // The guard is part of the range, so a stack pointer that has run into it still selects
        // this stack.
        range = Range{r.start, g_regions[next].end};
        ++next;
        return true;
    }
    if (!anonymous(r) && sameText(pathOf(r), "[stack]")) {
        // The range reaches 1 MiB below the stack but not into the region before it. If that
        // region ends 512 KiB below, the range starts at its end.
        const uintptr_t below = i > 0 ? g_regions[i - 1].end : 0;
        range = Range{r.start - below > kMainStackGap ? r.start - kMainStackGap : below, r.end};
        return true;
    }
    return false;
}

// One line per allocation; notes modules and stacks on the way. A thread's
// stack is an anonymous guard region followed at once by a writable one.
void writeMemoryMap(Out& out, long utcOffset) {
    out.s("\r\nMemory Map (does not include free regions):");
    g_moduleCount = 0;
    g_stackCount = 0;
    size_t i = 0;
    while (i < g_regionCount) {
        const Region& r = g_regions[i];
        uintptr_t end = r.end;
        const char* type = "Private";
        const char* label = nullptr;
        bool module = false;
        size_t next = i + 1;
        Range stack{};
        // stackAt also moves next past the guard and its stack, so the pair is printed and counted
        // once.
        if (stackAt(i, stack, next)) {
            // A thread's guard and stack are one allocation; the main
            // stack's gap is not mapped.
            if (!sameText(pathOf(r), "[stack]"))
                end = stack.end;
            label = "Thread Stack";
            ++g_stackCount;
        } else if (!anonymous(r) && sameText(pathOf(r), "[heap]")) {
            label = "Default Process Heap";
        } else if (!anonymous(r)) {
            bool exec = r.perms[2] == 'x';
            // Following regions of the same file are printed as one allocation; any gap between
            // them counts in the size. One executable part is enough to make the whole a module.
            while (next < g_regionCount && g_regions[next].path == r.path) {
                exec = exec || g_regions[next].perms[2] == 'x';
                end = g_regions[next].end;
                ++next;
            }
            module = exec;
            type = exec ? "Image  " : "Mapped ";
        } else if (r.perms[0] == '-' && r.perms[1] == '-' && r.perms[2] == '-') {
            type = "Reserve";
        }
        out.s("\r\n").addr(r.start).c(' ').s(type).c(' ').dec(end - r.start, 10).s("  ");
        if (module) {
            writeModuleFile(out, pathOf(r), utcOffset);
            // This is where the symbol lookup gets its modules, so the map has to be written
            // before any nearest-export line. Modules beyond the table's limit are still listed,
            // but addresses in them are not resolved.
            if (g_moduleCount < kMaxModules)
                g_modules[g_moduleCount++] =
                    Module{r.start, end, r.path, false, false, 0, 0, 0, 0, 0};
        }
        if (label)
            out.s(label);
        i = next;
    }
}

// The frame chain from the frame pointer: each frame slot holds the caller's
// frame pointer, the slot after it a return address.
size_t walkFrames(uintptr_t fp, uintptr_t sp, uintptr_t end, uintptr_t* slots, uintptr_t* returns) {
    size_t n = 0;
    // Code built without frame pointers can leave any value in fp, so a frame must lie between sp
    // and the stack's end and be aligned to 8 before it is read.
    while (n < kMaxReturns && fp >= sp && fp + 16 <= end && (fp & 7) == 0) {
        uint64_t pair[2];
        if (!readMemory(pair, fp, sizeof pair))
            break;
        slots[n] = fp;
        returns[n] = static_cast<uintptr_t>(pair[1]);
        ++n;
        // Callers lie at higher addresses, so a link that does not grow ends the chain; this also
        // rules out endless loops. A frame at 0x1000 linking to 0x1040 continues there, and one
        // with link 0 is recorded as the last.
        if (pair[0] <= fp)
            break;
        fp = static_cast<uintptr_t>(pair[0]);
    }
    return n;
}

void writeStackRegion(Out& out, uintptr_t sp, uintptr_t end, const uintptr_t* slots,
                      size_t slotCount) {
    out.s("\r\n\r\nStack Region:");
    // Rounding down to 8 makes the printed words line up with the frame slots, which are compared
    // by exact address below.
    uintptr_t from = sp & ~uintptr_t{7};
    uintptr_t to = end - from > kMaxStackDump ? from + kMaxStackDump : end;
    for (uintptr_t line = from; line < to; line += 16) {
        out.s("\r\n").addr(line).s("    ");
        unsigned char bytes[16];
        bool have[2] = {false, false};
        for (int k = 0; k < 2; ++k) {
            const uintptr_t at = line + 8 * static_cast<uintptr_t>(k);
            uint64_t value = 0;
            // The last line may have just one word left before the limit. A word outside it, or
            // one that cannot be read such as in the guard, is shown as dashes of the same width
            // so the text column stays in place.
            have[k] = at + 8 <= to && readMemory(&value, at, 8);
            if (!have[k]) {
                out.s(" ----------------  ");
                continue;
            }
            // Splitting from the low byte up restores the order the bytes have in memory on a
            // little-endian processor, so text on the stack is readable in the last column.
            for (int b = 0; b < 8; ++b)
                bytes[8 * k + b] = static_cast<unsigned char>(value >> (8 * b));
            bool frame = false;
            for (size_t s = 0; s < slotCount; ++s)
                frame = frame || slots[s] == at;
            // The marks point out words that are saved frame pointers in the chain found by
            // walkFrames; the return address is the word after each.
            out.c(frame ? '>' : ' ').addr(value).c(frame ? '<' : ' ').c(' ');
        }
        out.c(' ');
        for (int b = 0; b < 16; ++b) {
            if (!have[b / 8]) {
                out.c('-');
                continue;
            }
            const unsigned char ch = bytes[b];
            const bool plain =
                (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
            out.c(plain ? static_cast<char>(ch) : '.');
        }
    }
}

void writeNearestLine(Out& out, uintptr_t address, bool cut) {
    Nearest near;
    nearestExports(address, near);
    out.s("\r\n").addr(near.below).c(' ').left(near.belowName, 20, cut);
    out.s("  <  ").addr(address).s("  <  ").addr(near.above).c(' ');
    out.left(near.aboveName, 20, cut);
}

void writeStackWalk(Out& out, uintptr_t ip) {
    void* frames[64];
    // This unwinds with the unwind tables and does not need frame pointers, so it can show callers
    // that walkFrames misses. PrepareCrashReport has made the first call, which may allocate.
    const int n = backtrace(frames, 64);
    if (n <= 0)
        return;
    // Skip the handler's own frames: start at the faulting instruction.
    int first = 0;
    for (int i = 0; i < n; ++i)
        if (reinterpret_cast<uintptr_t>(frames[i]) == ip) {
            first = i;
            break;
        }
    out.s("\r\nStackWalk:");
    for (int i = first; i < n; ++i) {
        const uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]);
        // The return address shown is simply the next frame's address; the outermost frame gets 0.
        const uintptr_t ret = i + 1 < n ? reinterpret_cast<uintptr_t>(frames[i + 1]) : 0;
        Nearest near;
        nearestExports(pc, near);
        out.s("\r\n");
        if (near.module) {
            out.s(g_paths + near.module->path).c('(');
            // With an export at or below pc the offset counts from it, as in "(name+0x1c)";
            // otherwise it counts from the module base, which can still be looked up in the file.
            if (near.below) {
                out.s(near.belowName).s("+0x").hex(pc - near.below, 0, false);
            } else {
                out.s("+0x").hex(pc - near.module->base, 0, false);
            }
            out.c(')');
        } else {
            out.s("??");
        }
        out.s(" [0x").hex(pc, 0, false).c(']');
        writeNearestLine(out, pc, false);
        out.s("\r\n\tAddrPC ").addr(pc).s("  AddrReturn ").addr(ret);
    }
}

} // namespace

void PrepareCrashReport() {
    // The first backtrace loads the unwinder; do it now rather than in a handler.
    void* frames[4];
    (void)backtrace(frames, 4);
    // Tries the call once on a known value, outside any handler. Where the system refuses it,
    // g_vmRead stays false and readMemory checks the map instead, so reports still work.
    int probe = 42, copy = 0;
    iovec local{&copy, sizeof copy};
    iovec remote{&probe, sizeof probe};
    g_vmRead = process_vm_readv(getpid(), &local, 1, &remote, 1, 0) ==
                   static_cast<ssize_t>(sizeof probe) &&
               copy == 42;
}

void WriteCrashReport(int fd, const CrashFacts& f) {
    Out out(g_outBuffer, sizeof g_outBuffer, fd);
    // The map comes first: with g_vmRead false, each later memory read is checked against it, and
    // the statistics, the memory map and the stack search all go through its regions.
    loadRegions();
    const Registers regs = registersOf(f.context);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    writeDate(out, civilFrom(static_cast<int64_t>(now.tv_sec) + f.utcOffset), false);
    out.s("  ").s(f.moduleName).s("  EXCEPTION\r\n");

    char description[512];
    {
        // The description is built as a string first so that it is cut at its own size; the inner
        // block ends the builder before the text is used.
        Out text(description, sizeof description, -1);
        description[0] = '\0';
        describe(text, f, regs);
    }
    out.s("Address:");
    if (regs.ip)
        out.s("0x").hex(regs.ip, 0, false);
    else
        out.c('0');
    out.s("  Error: ").s(description).s("\r\n");

    writeRegisters(out, f.context);
    writeCodeBytes(out, regs.ip);
    writeMemoryStatistics(out);
    writeMemoryMap(out, f.utcOffset);

    out.s("\r\n").dec(g_stackCount).s(" stacks found.");
    // The faulting thread's stack is the one that holds its stack pointer,
    // however many threads there are; a stack the map does not show as one
    // is the mapping that holds the pointer.
    Range current{};
    bool found = false;
    size_t listed = 0;
    // Listing stops at the stack that holds sp, so fewer lines than the count above may appear.
    // The current one is marked with an asterisk.
    for (size_t i = 0, next = 0; i < g_regionCount && !found; i = next) {
        Range stack{};
        if (!stackAt(i, stack, next))
            continue;
        out.s("\r\nStack ").dec(listed++, 2, '0').s(" : ").addr(stack.start).s(" - ");
        out.addr(stack.end);
        if (stack.start <= regs.sp && regs.sp < stack.end) {
            current = stack;
            found = true;
            out.c('*');
        }
    }
    // This covers stacks without the usual guard, such as one the program allocated for itself;
    // the mapping must be readable and writable.
    for (size_t i = 0; i < g_regionCount && !found; ++i) {
        const Region& r = g_regions[i];
        if (r.start <= regs.sp && regs.sp < r.end && r.perms[0] == 'r' && r.perms[1] == 'w') {
            current = Range{r.start, r.end};
            found = true;
            out.s("\r\nStack ").dec(listed, 2, '0').s(" : ").addr(r.start).s(" - ").addr(r.end);
            out.c('*');
        }
    }
    // A zero or wild stack pointer ends the report here, because the dump and the frame walk need
    // the stack's upper bound.
    if (!found) {
        out.s(g_stackCount == 0 ? "\r\n\r\nNo stack found." : "\r\nStack Not Found.");
        return;
    }

    uintptr_t slots[kMaxReturns];
    uintptr_t returns[kMaxReturns];
    // The walk runs before the dump because the dump marks the slots it found. Both stop at
    // current.end and so stay inside this stack.
    const size_t frames = walkFrames(regs.fp, regs.sp, current.end, slots, returns);
    writeStackRegion(out, regs.sp, current.end, slots, frames);

    out.s("\r\n\r\nCall Stack functions:");
    writeNearestLine(out, regs.ip, true);
    for (size_t i = 0; i < frames; ++i)
        writeNearestLine(out, returns[i], true);
    out.s("\r\n");

    // The unwinder comes last because it is the part that depends most on intact memory; the
    // sections before it are already produced, though the newest text may still be in the buffer.
    writeStackWalk(out, regs.ip);
    out.s("\r\n\r\n");
}

} // namespace postkit::crashreport
