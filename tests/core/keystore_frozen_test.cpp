// A keyring daemon that stops answering must not freeze the caller: the call
// fails at its deadline and the store counts as unavailable from then on.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "core/keystore.h"
#include "support/private_keyring.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

TEST(KeystoreFrozen, CallsEndAtTheirDeadline) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << "could not start a private gnome-keyring: "
                                 << keyring.diagnostics().toStdString();
    ASSERT_TRUE(keystore::set_secret("frozen-entry", "before"));
    EXPECT_EQ(keystore::get_secret("frozen-entry"), "before");

    keyring.freeze();
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(keystore::get_secret("frozen-entry"), std::nullopt);
    const qint64 waited = t.elapsed();
    EXPECT_GE(waited, keystore::CALL_TIMEOUT_MS - 100);
    EXPECT_LT(waited, keystore::CALL_TIMEOUT_MS * 9);  // below the daemon's own 50 s
    EXPECT_FALSE(keystore::available());
    EXPECT_TRUE(keystore::unavailable_reason().contains("no answer"));

    // Later calls no longer wait for the daemon.
    t.restart();
    EXPECT_FALSE(keystore::set_secret("frozen-entry", "after"));
    EXPECT_LT(t.elapsed(), keystore::CALL_TIMEOUT_MS / 5);
}

}  // namespace
}  // namespace tv::test
