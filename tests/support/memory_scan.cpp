#include "memory_scan.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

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

MaskedSecret MaskedSecret::base64url() const {
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    MaskedSecret text;
    const std::size_t n = masked_.size();
    for (std::size_t i = 0; i < n; i += 3) {
        const std::size_t left = std::min<std::size_t>(3, n - i);
        unsigned group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group = (group << 8) | (j < left ? static_cast<unsigned>(masked_[i + j] ^ k_mask) : 0u);
        }
        for (std::size_t j = 0; j < left + 1; ++j) {
            text.masked_.push_back(static_cast<unsigned char>(k_alphabet[(group >> (18 - 6 * j)) & 0x3F] ^ k_mask));
        }
        group = 0;
    }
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

struct Region {
    unsigned long start = 0;
    unsigned long end = 0;
    QString name;
};

// Writable private mappings. Read-only ones hold no runtime copy, and shared
// ones are files or memory another process sees, which the code never uses
// for secrets.
std::vector<Region> writable_regions() {
    std::vector<Region> regions;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return regions;
    }
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || fields[1].size() < 4 || fields[1][1] != 'w' || fields[1][3] != 'p') {
            continue;
        }
        const QList<QByteArray> range = fields[0].split('-');
        Region region;
        region.start = range[0].toULong(nullptr, 16);
        region.end = range[1].toULong(nullptr, 16);
        region.name = fields.size() > 5 ? QString::fromUtf8(fields[5]) : QStringLiteral("[anonymous]");
        // The kernel's own pages cannot be read back and are not the
        // process's memory.
        if (region.name == QStringLiteral("[vvar]") || region.name == QStringLiteral("[vsyscall]")) {
            continue;
        }
        // Reservations of many GiB are a sanitizer's shadow memory, mostly
        // never touched; reading them would fault every page in.
        if (region.end - region.start > (1UL << 32)) {
            continue;
        }
        regions.push_back(region);
    }
    return regions;
}

} // namespace

QStringList find_in_writable_memory(const MaskedSecret& secret) {
    QStringList found;
    const std::vector<Region> regions = writable_regions();
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0 || secret.size() == 0) {
        found.append(QStringLiteral("(cannot read /proc/self/mem)"));
        if (mem >= 0) {
            ::close(mem);
        }
        return found;
    }
    // The window is a mapping of its own, left out of the scan: it holds
    // what it last read, not something the code under test made.
    constexpr std::size_t k_window = std::size_t{1} << 20;
    const std::size_t overlap = secret.size() - 1;
    const std::size_t window_size = k_window + overlap;
    void* mapped = ::mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        ::close(mem);
        found.append(QStringLiteral("(cannot map the scan window)"));
        return found;
    }
    auto* window = static_cast<unsigned char*>(mapped);
    const auto window_start = reinterpret_cast<unsigned long>(window);
    const unsigned char first = secret.first_clear_byte();
    for (const Region& region : regions) {
        if (region.start <= window_start && window_start < region.end) {
            continue;
        }
        for (unsigned long at = region.start; at < region.end; at += k_window) {
            const std::size_t want = std::min<std::size_t>(window_size, region.end - at);
            const ssize_t got = ::pread(mem, window, want, static_cast<off_t>(at));
            if (got <= 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(got);
            if (size < secret.size()) {
                continue;
            }
            // Matches that start in the overlap are found by the next window.
            const std::size_t last = std::min(size - secret.size(), k_window - 1);
            const unsigned char* p = window;
            const unsigned char* const stop = window + last + 1;
            while (p < stop) {
                p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<std::size_t>(stop - p)));
                if (p == nullptr) {
                    break;
                }
                if (secret.matches(p)) {
                    found.append(QStringLiteral("%1+0x%2")
                                     .arg(region.name)
                                     .arg(at + static_cast<unsigned long>(p - window) - region.start, 0, 16));
                }
                ++p;
            }
        }
    }
    ::explicit_bzero(window, window_size);
    ::munmap(mapped, window_size);
    ::close(mem);
    return found;
}

void wipe(std::vector<char>& buffer) {
    ::explicit_bzero(buffer.data(), buffer.size());
    buffer.clear();
}

} // namespace jfv_test
