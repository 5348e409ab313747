/*
 * Runs the credential store against a live keyring on the session bus. Each test works on an entry
 * name of its own and deletes what it stored. Reading an absent entry and a failed read both give
 * an empty result, so the tests also ask whether the store still counts as available.
 */
#include "core/keystore.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QUuid>

#include "support/test_env.h"
#include "ui/widgets/core_texts.h"

namespace tv::test {
namespace {

// A random name keeps leftovers of an aborted run from being read as this run's value.
QString unique_entry() {
    return "test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

TEST(KeystoreKeyring, SetGetOverwriteDelete) {
    ASSERT_FALSE(server_env("DBUS_SESSION_BUS_ADDRESS").empty());
    const QString entry = unique_entry();
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(keystore::set_secret(entry, QString::fromUtf8("ключ 🔑 one")));
    EXPECT_EQ(keystore::get_secret(entry), QString::fromUtf8("ключ 🔑 one"));
    ASSERT_TRUE(keystore::set_secret(entry, "two"));
    EXPECT_EQ(keystore::get_secret(entry), "two");
    keystore::delete_secret(entry);
    EXPECT_EQ(keystore::get_secret(entry), std::nullopt);
    EXPECT_LT(t.elapsed(), 4000);
    EXPECT_TRUE(keystore::available()) << keystore::unavailable_reason().toStdString();
    EXPECT_EQ(texts::keystore_degraded_note(), "");
}

TEST(KeystoreKeyring, MissingEntriesAreAbsentNotBroken) {
    const QString entry = unique_entry();
    EXPECT_EQ(keystore::get_secret(entry), std::nullopt);
    // Deleting what was never stored must not mark the backend as failed, or the set below would
    // be refused.
    keystore::delete_secret(entry);
    EXPECT_TRUE(keystore::available()) << keystore::unavailable_reason().toStdString();
    EXPECT_TRUE(keystore::set_secret(entry, "v")) << keystore::unavailable_reason().toStdString();
    keystore::delete_secret(entry);
}

}  // namespace
}  // namespace tv::test
