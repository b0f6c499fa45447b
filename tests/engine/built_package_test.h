#pragma once

// Shared by the engine tests on packages from the test-side builder: verdict
// shorthands, a plaintext that shows moved chunks, damage made of the
// builder's edits, and a fixture that writes packages and key files into its
// work directory and loads the keys through the engine.

#include "engine_test_support.h"
#include "error_category_shorthands.h"
#include "test_files.h"
#include "vault_internal.h"
#include "vault_package_builder.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace engine_test {

using namespace jfv_test::categories;

// The standard chunk size; legacy packages here use it unless a row says not.
inline constexpr std::uint64_t k_cps = 33554432;
inline const QString k_other_uuid = QStringLiteral("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");

// A plaintext that differs at every offset, so moved or swapped chunks show.
inline QByteArray pattern(qsizetype size, int seed = 0) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 29 + seed * 13 + i / 251) & 0xff);
    }
    return bytes;
}

inline jfv_test::VaultPackageSpec
legacy_spec(jf::verification::KeyType type = jf::verification::KeyType::DirectContentKey,
            qsizetype plaintext_size = 700) {
    jfv_test::VaultPackageSpec spec;
    spec.key_type = type;
    spec.format_version = 0;
    spec.chunk_plaintext_size = k_cps;
    spec.plaintext = pattern(plaintext_size);
    return spec;
}

using Adjust = std::function<void(jfv_test::VaultPackageSpec&)>;
using Damage = std::function<void(jfv_test::VaultPackage&)>;
using KeyEdit = std::function<void(jfv_test::ExportKey&)>;
inline const Adjust k_as_is = [](jfv_test::VaultPackageSpec&) {};
inline const Damage k_intact = [](jfv_test::VaultPackage&) {};
inline const KeyEdit k_same_key = [](jfv_test::ExportKey&) {};

inline Damage member(const char* path, const QJsonValue& value) {
    return [path, value](jfv_test::VaultPackage& p) {
        jfv_test::set_manifest_member(p, QString::fromLatin1(path), value);
    };
}
inline Damage protected_member(const char* name, const QJsonValue& value) {
    return [name, value](jfv_test::VaultPackage& p) {
        jfv_test::set_protected_member(p, QString::fromLatin1(name), value);
    };
}
inline Damage both(Damage first, Damage second) {
    return [first, second](jfv_test::VaultPackage& p) {
        first(p);
        second(p);
    };
}
inline const Damage k_flip_chunk_0 = [](jfv_test::VaultPackage& p) {
    jfv_test::flip_byte(p, jfv_test::chunk_name(0), 3);
};
inline const Damage k_generation_0 = member("metadata.generation", 0);
// 11 bytes where 12 belong.
inline const Damage k_short_metadata_nonce = member("metadata.nonce", QStringLiteral("AAAAAAAAAAAAAAA"));
// 23 bytes where 24 belong.
inline const Damage k_short_wrap_nonce =
    member("file_key_wrap.nonce", jf::verification::b64url(QByteArray(23, '\x17')));

// No message: nothing was raised. Otherwise exactly this category and text.
inline void expect_outcome(const Failure& failure, jf::verification::ErrorCategory category, const char* message) {
    if (message == nullptr) {
        EXPECT_FALSE(failure.raised) << failure.message;
    } else {
        EXPECT_TRUE(failure.raised);
        EXPECT_EQ(failure.message, std::string(message));
        EXPECT_EQ(failure.category, category);
    }
}

// Packages and key files written into the work directory, keys loaded
// through the engine.
class BuiltPackageTest : public ::testing::Test {
protected:
    jfv_test::TempDirGuard guard_;

    // Writes the package and its key file, loads the key through the engine.
    struct Written {
        QString package;
        jf::verification::KeyFile key;
    };
    Written write(const jfv_test::VaultPackage& package, const QByteArray& key_file,
                  const QString& name = QStringLiteral("p")) {
        const QString package_path = guard_.work_path(name + QStringLiteral(".jfv"));
        const QString key_path = guard_.work_path(name + QStringLiteral(".key"));
        jfv_test::write_package(package, package_path);
        jfv_test::write_key_file(key_path, key_file);
        return {package_path, jf::verification::VaultVerification::load_key_file(key_path)};
    }

    QString write_package(const jfv_test::VaultPackage& package, const QString& name = QStringLiteral("p.jfv")) {
        const QString path = guard_.work_path(name);
        jfv_test::write_package(package, path);
        return path;
    }
    jf::verification::KeyFile key(const QByteArray& text, const QString& name = QStringLiteral("k.json")) {
        const QString path = guard_.work_path(name);
        jfv_test::write_key_file(path, text);
        return jf::verification::VaultVerification::load_key_file(path);
    }
    jf::verification::KeyFile export_key(const jfv_test::ExportKey& values) {
        const QString path = guard_.work_path(QStringLiteral("export.json"));
        jfv_test::write_key_file(path, jfv_test::export_key_file_json(values));
        return jf::verification::VaultVerification::load_export_key_file(path);
    }

    // Runs `routine` with an output file and returns what reached it before
    // the routine returned or failed.
    struct Outcome {
        Failure failure;
        QByteArray written;
    };
    Outcome with_output(const std::function<void(const jf::verification::OutputDescriptor*)>& routine) {
        const QString path = guard_.work_path(QStringLiteral("output.bin"));
        jf::verification::OutputDescriptor output;
        output.descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(output.descriptor, 0);
        Outcome outcome;
        outcome.failure = failure_of([&] { routine(&output); });
        ::close(output.descriptor);
        outcome.written = jfv_test::read_file(path);
        QFile::remove(path);
        return outcome;
    }

    // Nothing but the named files is left in the work directory.
    void expect_work_holds(const QStringList& names) {
        QStringList expected = names;
        expected.sort();
        EXPECT_EQ(jfv_test::entries(guard_.work()).join(QStringLiteral(", ")).toStdString(),
                  expected.join(QStringLiteral(", ")).toStdString());
    }
};

} // namespace engine_test
