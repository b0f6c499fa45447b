// The file layer's bounded read of an input: every check in its order with
// the caller's words, by path and through a directory descriptor, and a file
// that turns out longer than it said, read to the bound and leaving no copy
// of what it read.

#include "engine_test_support.h"
#include "memory_scan.h"
#include "posix_file.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jv = jf::verification;
using jv::ErrorCategory;

namespace {

// Each check says a word of its own, so the test sees which one refused.
jv::InputRules rules() {
    const auto word = [](const char* text) {
        return jv::PublicationFailure{ErrorCategory::IoFailed, QString::fromLatin1(text)};
    };
    jv::InputRules rules;
    rules.open = word("open");
    rules.link = word("link");
    rules.type = word("type");
    rules.shared = word("shared");
    rules.minimum = 1;
    rules.maximum = 8;
    rules.size = word("size");
    rules.read = word("read");
    rules.short_read = word("short");
    return rules;
}

template <typename F>
jv::InputRules with(F&& change) {
    jv::InputRules changed = rules();
    change(changed);
    return changed;
}

// Any file of up to 64 KiB, its permissions not looked at.
jv::InputRules any_size() {
    return with([](jv::InputRules& r) {
        r.shared.reset();
        r.minimum = 0;
        r.maximum = 65536;
    });
}

TEST(BoundedInput, ChecksInTheirOrderWithTheCallersWords) {
    jfv_test::TempDirGuard guard;
    const auto path = [&](const char* name) { return guard.work_path(QString::fromLatin1(name)); };
    jfv_test::write_file(path("file"), "12345678", 0600);
    jfv_test::write_file(path("shared"), "1234", 0640);
    jfv_test::write_file(path("empty"), "", 0600);
    jfv_test::write_file(path("long"), "123456789", 0600);
    ASSERT_TRUE(QFile::link(path("file"), path("link")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    const auto look = [](jv::InputRules& r) { r.look = jv::PublicationFailure{ErrorCategory::IoFailed, "look"}; };

    const struct {
        const char* name;
        QString path;
        jv::InputRules rules;
        const char* word; // empty: read
    } cases[] = {
        {"a regular file at the maximum", path("file"), rules(), ""},
        {"missing", path("missing"), rules(), "open"},
        {"missing, looked at first", path("missing"), with(look), "look"},
        {"a link", path("link"), rules(), "link"},
        {"a link, without words of its own", path("link"), with([](jv::InputRules& r) { r.link.reset(); }), "open"},
        {"a link, looked at first", path("link"), with(look), "look"},
        {"a link followed", path("link"), with([](jv::InputRules& r) { r.follow_link = true; }), ""},
        {"a directory", guard.work(), rules(), "type"},
        {"a directory, where any input is read", guard.work(), with([](jv::InputRules& r) { r.regular_only = false; }),
         "type"},
        {"a device", QStringLiteral("/dev/null"), rules(), "type"},
        {"a device, where any input is read: nothing, and shorter than the minimum", QStringLiteral("/dev/null"),
         with([](jv::InputRules& r) {
             r.regular_only = false;
             r.shared.reset();
         }),
         "short"},
        {"a FIFO is not waited for", path("fifo"), rules(), "type"},
        {"group readable", path("shared"), rules(), "shared"},
        {"group readable, where no one asks", path("shared"), with([](jv::InputRules& r) { r.shared.reset(); }), ""},
        {"group readable and empty: mode first", path("shared"), with([](jv::InputRules& r) { r.minimum = 5; }),
         "shared"},
        {"empty", path("empty"), rules(), "size"},
        {"empty, looked at with its size", path("empty"), with([&](jv::InputRules& r) {
             look(r);
             r.look_at_size = true;
         }),
         "look"},
        {"empty, looked at without its size", path("empty"), with(look), "size"},
        {"one byte too long", path("long"), rules(), "size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.word == '\0') {
            EXPECT_FALSE(jv::read_bounded(c.path, c.rules).bytes().isEmpty());
        } else {
            EXPECT_ENGINE_FAILURE(jv::read_bounded(c.path, c.rules), ErrorCategory::IoFailed, c.word);
        }
    }

    // Through a directory descriptor: the same checks on the entry.
    const jv::Descriptor directory(::open(QFile::encodeName(guard.work()).constData(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(directory.get(), 0);
    EXPECT_EQ(jv::read_bounded(directory.get(), "file", rules()).bytes(), QByteArray("12345678"));
    EXPECT_ENGINE_FAILURE(jv::read_bounded(directory.get(), "link", rules()), ErrorCategory::IoFailed, "link");
    EXPECT_ENGINE_FAILURE(jv::read_bounded(directory.get(), "link", with(look)), ErrorCategory::IoFailed, "look");
    EXPECT_ENGINE_FAILURE(jv::read_bounded(directory.get(), "shared", rules()), ErrorCategory::IoFailed, "shared");
}

// A kernel file reports a size of 0 and yields text: the read goes on past
// the reported size into storage grown by hand, and stops one byte past the
// maximum.
TEST(BoundedInput, AFileLongerThanItSaidIsReadToTheBoundOnly) {
    const QString status = QStringLiteral("/proc/self/status");
    EXPECT_TRUE(jv::read_bounded(status, any_size()).bytes().startsWith("Name:"));
    EXPECT_ENGINE_FAILURE(jv::read_bounded(status, with([](jv::InputRules& r) {
                                               r.shared.reset();
                                               r.minimum = 0;
                                           })),
                          ErrorCategory::IoFailed, "size");
}

// A file that grew after it was measured is read through storage grown from
// one byte; once the bytes go, no copy of them is left, neither in the last
// storage nor in any it outgrew. The content is random and the test only
// ever holds it masked, so a copy the scan finds is the file layer's.
TEST(BoundedInput, NoCopyOfAGrownReadOutlivesItsBytes) {
    JFV_SKIP_MEMORY_SCAN_UNDER_ASAN();
    jfv_test::TempDirGuard guard;
    const QString path = guard.work_path(QStringLiteral("grew"));
    // The first bytes sit in every storage of 32 bytes and more, the rest only
    // in the last. Made before the read: nothing may allocate between the
    // bytes going and the scan.
    const jfv_test::MaskedSecret first = jfv_test::MaskedSecret::random(32);
    const jfv_test::MaskedSecret rest = jfv_test::MaskedSecret::random(4000);
    const std::vector<const jfv_test::MaskedSecret*> forms = {&first, &rest};
    const auto expect_found = [&](bool held) {
        const std::vector<QStringList> found = jfv_test::find_in_writable_memory(forms);
        EXPECT_EQ(found[0].isEmpty(), !held)
            << "the first bytes at " << found[0].join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(found[1].isEmpty(), !held) << "the rest at " << found[1].join(QStringLiteral(", ")).toStdString();
    };
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Measured empty here.
        jv::BoundedInput input(path, any_size());
        {
            std::vector<char> clear;
            clear.reserve(first.size() + rest.size());
            first.append_clear_to(clear);
            rest.append_clear_to(clear);
            const bool written = ::write(fd, clear.data(), clear.size()) == static_cast<ssize_t>(clear.size());
            ::close(fd);
            jfv_test::wipe(clear);
            ASSERT_TRUE(written);
        }
        const jv::GuardedBytes bytes = input.read();
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.bytes().constData());
        ASSERT_EQ(static_cast<std::size_t>(bytes.bytes().size()), first.size() + rest.size());
        EXPECT_TRUE(first.matches(data));
        EXPECT_TRUE(rest.matches(data + first.size()));
        // The scan sees them where they are held.
        expect_found(true);
    }
    expect_found(false);
    QFile::remove(path);
}

} // namespace
