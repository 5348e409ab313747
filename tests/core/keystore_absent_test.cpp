// The credential store where no Secret Service answers: a bus address that leads
// nowhere (TV_NO_BUS=0), or no session bus at all (TV_NO_BUS=1).

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "core/i18n.h"
#include "core/keystore.h"
#include "support/test_env.h"
#include "ui/widgets/core_texts.h"

namespace tv::test {
namespace {

TEST(KeystoreAbsent, DegradesQuicklyAndStaysDegraded) {
#if TV_NO_BUS
    // Before the first call, which probes once per process.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", "/nonexistent/tervana");
#endif
    QElapsedTimer t;
    t.start();
#if TV_NO_BUS
    EXPECT_FALSE(keystore::available());
    EXPECT_TRUE(keystore::unavailable_reason().contains("No system credential backend"));
#else
    // The probe cannot tell; the first read finds out.
    EXPECT_TRUE(keystore::available());
    EXPECT_EQ(keystore::get_secret("vault-key"), std::nullopt);
    EXPECT_FALSE(keystore::available());
    EXPECT_TRUE(keystore::unavailable_reason().startsWith("The credential backend failed: "))
        << keystore::unavailable_reason().toStdString();
#endif
    EXPECT_EQ(keystore::get_secret("ai-key-openai"), std::nullopt);
    EXPECT_FALSE(keystore::set_secret("ai-key-openai", "sk-test"));
    keystore::delete_secret("ai-key-openai");
    EXPECT_LT(t.elapsed(), 2000);

    const QString reason = keystore::unavailable_reason();
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_EQ(texts::keystore_degraded_note(),
              "No system password store was found: the local vault key stayed a file. " + reason);
}

}  // namespace
}  // namespace tv::test
