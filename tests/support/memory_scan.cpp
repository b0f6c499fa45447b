#include "memory_scan.h"
#include "sanitizer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(JFV_TEST_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace jfv_test {

MaskedSecret MaskedSecret::random(std::size_t size) {
    MaskedSecret secret;
    secret.masked_.resize(size);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(secret.masked_.data() + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        }
    }
    for (unsigned char& byte : secret.masked_) {
        byte ^= k_mask;
    }
    return secret;
}

namespace {

// Base64 of the clear bytes behind `masked`, masked again character by
// character: `alphabet` and, when `padded`, '=' up to a whole group.
std::vector<unsigned char> masked_base64(const std::vector<unsigned char>& masked, const char* alphabet, bool padded,
                                         unsigned char mask) {
    std::vector<unsigned char> text;
    const std::size_t n = masked.size();
    for (std::size_t i = 0; i < n; i += 3) {
        const std::size_t left = std::min<std::size_t>(3, n - i);
        unsigned group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group = (group << 8) | (j < left ? static_cast<unsigned>(masked[i + j] ^ mask) : 0u);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            if (j < left + 1) {
                text.push_back(static_cast<unsigned char>(alphabet[(group >> (18 - 6 * j)) & 0x3F] ^ mask));
            } else if (padded) {
                text.push_back(static_cast<unsigned char>('=' ^ mask));
            }
        }
    }
    return text;
}

} // namespace

MaskedSecret MaskedSecret::base64url() const {
    MaskedSecret text;
    text.masked_ =
        masked_base64(masked_, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false, k_mask);
    return text;
}

MaskedSecret MaskedSecret::base64() const {
    MaskedSecret text;
    text.masked_ =
        masked_base64(masked_, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true, k_mask);
    return text;
}

MaskedSecret MaskedSecret::utf16() const {
    MaskedSecret wide;
    for (const unsigned char byte : masked_) {
        wide.masked_.push_back(byte);
        wide.masked_.push_back(k_mask);
    }
    return wide;
}

void MaskedSecret::append_clear_to(std::vector<char>& out) const {
    // A vector that grew would free an unwiped copy of what it held.
    if (out.capacity() - out.size() < masked_.size()) {
        throw std::logic_error("reserve the buffer before the secret goes in");
    }
    for (const unsigned char byte : masked_) {
        out.push_back(static_cast<char>(byte ^ k_mask));
    }
}

bool MaskedSecret::matches(const unsigned char* data) const {
    for (std::size_t i = 0; i < masked_.size(); ++i) {
        if ((data[i] ^ k_mask) != masked_[i]) {
            return false;
        }
    }
    return true;
}

unsigned char MaskedSecret::first_clear_byte() const { return masked_.front() ^ k_mask; }

namespace {

// Memory of the scan's own, mapped apart from everything it looks at and
// left out of the scan. The scan allocates nothing on the heap until it has
// looked: an allocation could be handed a freed block that still holds a
// copy, and overwrite it before it is seen.
class Mapping {
public:
    explicit Mapping(std::size_t size)
        : size_(size), data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    // Unmapped pages are gone: the kernel hands none of them out again
    // before it has cleared it.
    ~Mapping() {
        if (ok()) {
            ::munmap(data_, size_);
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    bool ok() const { return data_ != MAP_FAILED; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(data_);
    }
    std::size_t size() const { return size_; }
    unsigned long start() const { return reinterpret_cast<unsigned long>(data_); }
    unsigned long end() const { return start() + size_; }

private:
    std::size_t size_;
    void* data_;
};

struct Region {
    unsigned long start;
    unsigned long end;
    const char* name; // into the text of /proc/self/maps; empty: anonymous
    std::size_t name_size;
};

struct Match {
    std::size_t secret;
    std::size_t region;
    unsigned long at;
};

constexpr std::size_t k_maps_bytes = std::size_t{4} << 20;
constexpr std::size_t k_max_regions = 1 << 16;
constexpr std::size_t k_max_matches = 1 << 12;
constexpr std::size_t k_window = std::size_t{1} << 20;

unsigned long hex_field(const char*& p, const char* end) {
    unsigned long value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            break;
        }
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return value;
}

// Writable private mappings, parsed in place from `text`; more than
// k_max_regions gives none. Read-only ones hold no runtime copy, and shared
// ones are files or memory another process sees, which the code never uses
// for secrets.
std::optional<std::size_t> writable_regions(const char* text, std::size_t size, Region* regions) {
    std::size_t count = 0;
    const char* const end = text + size;
    for (const char* line = text; line < end;) {
        const char* const eol = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char* const stop = eol != nullptr ? eol : end;
        const char* p = line;
        line = stop + 1;
        Region region{};
        region.start = hex_field(p, stop);
        if (p >= stop || *p != '-') {
            continue;
        }
        ++p;
        region.end = hex_field(p, stop);
        ++p;
        if (stop - p < 4 || p[1] != 'w' || p[3] != 'p') {
            continue;
        }
        // Past the permissions, offset, device and inode to the name.
        for (int field = 0; field < 4; ++field) {
            while (p < stop && *p != ' ') {
                ++p;
            }
            while (p < stop && *p == ' ') {
                ++p;
            }
        }
        region.name = p;
        region.name_size = static_cast<std::size_t>(stop - p);
        const std::string_view name(region.name, region.name_size);
        // The kernel's own pages cannot be read back and are not the
        // process's memory.
        if (name == "[vvar]" || name == "[vsyscall]") {
            continue;
        }
        // Reservations of many GiB are a sanitizer's shadow memory, mostly
        // never touched; reading them would fault every page in.
        if (region.end - region.start > (1UL << 32)) {
            continue;
        }
        if (count == k_max_regions) {
            return std::nullopt;
        }
        regions[count++] = region;
    }
    return count;
}

struct Span {
    unsigned long start;
    unsigned long end;
};

// The scan proper, run on the scan's own stack, which lies in `stack` and is
// left out like the rest of the scan's memory.
std::vector<QStringList> scan_memory(std::span<const MaskedSecret* const> secrets, Span stack) {
    const auto failed = [&secrets](const QString& why) {
        return std::vector<QStringList>(secrets.size(), QStringList{why});
    };
    std::size_t longest = 0;
    for (const MaskedSecret* secret : secrets) {
        if (secret->size() == 0) {
            return failed(QStringLiteral("(an empty secret cannot be looked for)"));
        }
        longest = std::max(longest, secret->size());
    }
    const std::size_t overlap = longest - 1;
    const Mapping maps_text(k_maps_bytes);
    const Mapping regions_memory(k_max_regions * sizeof(Region));
    const Mapping matches_memory(k_max_matches * sizeof(Match));
    const Mapping window_memory(k_window + overlap);
    if (!maps_text.ok() || !regions_memory.ok() || !matches_memory.ok() || !window_memory.ok()) {
        return failed(QStringLiteral("(cannot map the scan's memory)"));
    }
    // Read after the scan's own mappings exist, so that they are listed.
    std::size_t maps_size = 0;
    bool maps_read = false;
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    while (maps >= 0 && maps_size < k_maps_bytes) {
        const ssize_t got = ::read(maps, maps_text.as<char>() + maps_size, k_maps_bytes - maps_size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            maps_read = got == 0;
            break;
        }
        maps_size += static_cast<std::size_t>(got);
    }
    if (maps >= 0) {
        ::close(maps);
    }
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (!maps_read || mem < 0) {
        if (mem >= 0) {
            ::close(mem);
        }
        return failed(QStringLiteral("(cannot read /proc/self/maps and /proc/self/mem)"));
    }
    Region* const regions = regions_memory.as<Region>();
    const std::optional<std::size_t> region_count = writable_regions(maps_text.as<const char>(), maps_size, regions);
    if (!region_count) {
        ::close(mem);
        return failed(QStringLiteral("(too many mappings to scan)"));
    }
    Match* const matches = matches_memory.as<Match>();
    std::size_t match_count = 0;
    bool too_many = false;

    const Span own[] = {{maps_text.start(), maps_text.end()},
                        {regions_memory.start(), regions_memory.end()},
                        {matches_memory.start(), matches_memory.end()},
                        {window_memory.start(), window_memory.end()},
                        stack};
    unsigned char* const window = window_memory.as<unsigned char>();
    // Looks at [from, to) of region `index`, around the scan's own mappings
    // (the kernel may have merged one of them with a neighbour).
    const auto scan = [&](const auto& self, std::size_t index, unsigned long from, unsigned long to) -> void {
        for (const Span& mapping : own) {
            if (mapping.start < to && from < mapping.end) {
                if (from < mapping.start) {
                    self(self, index, from, mapping.start);
                }
                if (mapping.end < to) {
                    self(self, index, mapping.end, to);
                }
                return;
            }
        }
        for (unsigned long at = from; at < to; at += k_window) {
            const std::size_t want = std::min<std::size_t>(k_window + overlap, to - at);
            const ssize_t got = ::pread(mem, window, want, static_cast<off_t>(at));
            if (got <= 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(got);
            for (std::size_t s = 0; s < secrets.size(); ++s) {
                const MaskedSecret& secret = *secrets[s];
                if (size < secret.size()) {
                    continue;
                }
                // Matches that start in the overlap are found by the next window.
                const std::size_t last = std::min(size - secret.size(), k_window - 1);
                const unsigned char first = secret.first_clear_byte();
                const unsigned char* p = window;
                const unsigned char* const stop = window + last + 1;
                while (p < stop) {
                    p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<std::size_t>(stop - p)));
                    if (p == nullptr) {
                        break;
                    }
                    if (secret.matches(p)) {
                        if (match_count < k_max_matches) {
                            matches[match_count++] = {s, index, at + static_cast<unsigned long>(p - window)};
                        } else {
                            too_many = true;
                        }
                    }
                    ++p;
                }
            }
        }
    };
    for (std::size_t i = 0; i < *region_count; ++i) {
        scan(scan, i, regions[i].start, regions[i].end);
    }
    ::close(mem);

    std::vector<QStringList> found(secrets.size());
    for (std::size_t i = 0; i < match_count; ++i) {
        const Region& region = regions[matches[i].region];
        const QString name = region.name_size == 0
                                 ? QStringLiteral("[anonymous]")
                                 : QString::fromUtf8(region.name, static_cast<qsizetype>(region.name_size));
        found[matches[i].secret].append(QStringLiteral("%1+0x%2").arg(name).arg(matches[i].at - region.start, 0, 16));
    }
    if (too_many) {
        for (QStringList& list : found) {
            list.append(QStringLiteral("(more not listed)"));
        }
    }
    return found;
}

// The scan runs on a stack of its own, so that its frames do not overwrite
// the dead frames below the caller's, where the code under test just ran.
// That stack and the scan's state are mapped on the first scan and kept, the
// scan waiting there between calls: so a call costs the caller's stack only
// the two small frames of the entry and one switch, where a first call also
// prepares the context.
struct Scanner {
    ucontext_t caller;
    ucontext_t scanner;
    std::span<const MaskedSecret* const> secrets;
    std::vector<QStringList> found;
#if defined(JFV_TEST_ASAN)
    // ASan is told of each switch, so that it keeps the two stacks apart.
    void* caller_fake_stack = nullptr;
    void* scanner_fake_stack = nullptr;
    const void* caller_stack = nullptr;
    std::size_t caller_stack_size = 0;
#endif
};

constexpr std::size_t k_scanner_space = std::size_t{1} << 16;
constexpr std::size_t k_scanner_stack = std::size_t{1} << 20;
static_assert(sizeof(Scanner) <= k_scanner_space);

// makecontext passes only int arguments: the scanner is found through this.
Scanner* g_scanner = nullptr;

[[noreturn]] void scanner_loop() {
    Scanner& scanner = *g_scanner;
    const Span stack{reinterpret_cast<unsigned long>(g_scanner),
                     reinterpret_cast<unsigned long>(g_scanner) + k_scanner_space + k_scanner_stack};
    for (;;) {
#if defined(JFV_TEST_ASAN)
        __sanitizer_finish_switch_fiber(scanner.scanner_fake_stack, &scanner.caller_stack, &scanner.caller_stack_size);
#endif
        try {
            scanner.found = scan_memory(scanner.secrets, stack);
        } catch (...) {
            scanner.found.assign(scanner.secrets.size(), QStringList{QStringLiteral("(the scan failed)")});
        }
#if defined(JFV_TEST_ASAN)
        __sanitizer_start_switch_fiber(&scanner.scanner_fake_stack, scanner.caller_stack, scanner.caller_stack_size);
#endif
        ::swapcontext(&scanner.scanner, &scanner.caller);
    }
}

// The scanner, waiting on its own stack; null if it cannot be made.
Scanner* scanner() {
    if (g_scanner != nullptr) {
        return g_scanner;
    }
    void* const memory =
        ::mmap(nullptr, k_scanner_space + k_scanner_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    auto* const made = new (memory) Scanner{};
    if (::getcontext(&made->scanner) != 0) {
        made->~Scanner();
        ::munmap(memory, k_scanner_space + k_scanner_stack);
        return nullptr;
    }
    made->scanner.uc_stack.ss_sp = static_cast<char*>(memory) + k_scanner_space;
    made->scanner.uc_stack.ss_size = k_scanner_stack;
    made->scanner.uc_link = nullptr;
    ::makecontext(&made->scanner, scanner_loop, 0);
    g_scanner = made;
    return made;
}

} // namespace

namespace {

// Runs the scan on the scanner's stack and comes back; false if the switch
// failed.
[[gnu::noinline]] bool scan_on_its_stack(Scanner& s, std::span<const MaskedSecret* const> secrets) {
    s.secrets = secrets;
#if defined(JFV_TEST_ASAN)
    __sanitizer_start_switch_fiber(&s.caller_fake_stack, s.scanner.uc_stack.ss_sp, s.scanner.uc_stack.ss_size);
#endif
    const bool switched = ::swapcontext(&s.caller, &s.scanner) == 0;
#if defined(JFV_TEST_ASAN)
    __sanitizer_finish_switch_fiber(s.caller_fake_stack, nullptr, nullptr);
#endif
    s.secrets = {};
    return switched;
}

// Built apart, so that the entry's frame stays small in every build.
[[gnu::noinline]] std::vector<QStringList> unscanned(std::size_t count, const char* why) {
    return std::vector<QStringList>(count, QStringList{QString::fromLatin1(why)});
}

} // namespace

std::vector<QStringList> find_in_writable_memory(std::span<const MaskedSecret* const> secrets) {
    Scanner* const s = scanner();
    if (s == nullptr) {
        return unscanned(secrets.size(), "(cannot make the scan's stack)");
    }
    if (!scan_on_its_stack(*s, secrets)) {
        return unscanned(secrets.size(), "(cannot switch to the scan's stack)");
    }
    return std::move(s->found);
}

QStringList find_in_writable_memory(const MaskedSecret& secret) {
    const MaskedSecret* const one[] = {&secret};
    return find_in_writable_memory(one).front();
}

void wipe(std::vector<char>& buffer) {
    ::explicit_bzero(buffer.data(), buffer.size());
    buffer.clear();
}

} // namespace jfv_test
