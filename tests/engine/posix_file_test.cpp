// The file layer's bounded read of an input: every check in its order with
// the caller's words, by path and through a directory descriptor, and a file
// that turns out longer than it said.

#include "engine_test_support.h"
#include "posix_file.h"
#include "secret_cleanup.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QFile>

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
// the reported size into storage grown by hand, each outgrown buffer wiped,
// and stops one byte past the maximum.
TEST(BoundedInput, AFileLongerThanItSaidIsReadToTheBoundOnly) {
    namespace hooks = jv::secret_cleanup_test;
    const QString status = QStringLiteral("/proc/self/status");
    const jv::InputRules any = with([](jv::InputRules& r) {
        r.shared.reset();
        r.minimum = 0;
        r.maximum = 65536;
    });
    hooks::reset_cleanse_counters();
    qsizetype size = 0;
    {
        const jv::GuardedBytes bytes = jv::read_bounded(status, any);
        ASSERT_TRUE(bytes.bytes().startsWith("Name:"));
        size = bytes.bytes().size();
        // Grown from one byte by doubling: every buffer it filled and left.
        qsizetype capacity = 1;
        while (capacity <= size) {
            capacity *= 2;
        }
        EXPECT_EQ(hooks::cleanse_bytes(), static_cast<std::uint64_t>(capacity - 1));
        hooks::reset_cleanse_counters();
    }
    // And the bytes themselves once they go.
    EXPECT_EQ(hooks::cleanse_bytes(), static_cast<std::uint64_t>(size));

    EXPECT_ENGINE_FAILURE(jv::read_bounded(status, with([](jv::InputRules& r) {
                                               r.shared.reset();
                                               r.minimum = 0;
                                           })),
                          ErrorCategory::IoFailed, "size");
}

} // namespace
