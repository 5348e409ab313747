// While the credential store's first answer is awaited at start-up, a notice
// says so instead of a silent pause; it goes when the vault is open.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include "app/root_window.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/keystore.h"
#include "support/private_keyring.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

QLabel* notice() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == app::KEYRING_NOTICE_NAME && w->isVisible())
            return qobject_cast<QLabel*>(w);
    }
    return nullptr;
}

TEST(VaultWaitNotice, ShownWhileTheStoreIsAwaitedInEachLanguage) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << keyring.diagnostics().toStdString();
    // Optional: where to leave a picture of the notice per language.
    const QString look_dir = qEnvironmentVariable("TV_VAULT_NOTICE_DIR");

    // A working store answers before the notice is due.
    {
        TempAppDir app;
        keystore::reset_for_new_run();
        bool seen = false;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] { seen = seen || notice(); });
        probe.start(50);
        (void)app::open_vault({.store_wait_ms = 8000});
        EXPECT_FALSE(seen);
    }

    keyring.freeze();
    for (const char* language : {"en", "uk", "ru"}) {
        SCOPED_TRACE(language);
        TempAppDir app;
        i18n::set_language(language);
        keystore::reset_for_new_run();
        QString shown;
        QTimer::singleShot(app::KEYRING_NOTICE_DELAY_MS + 400, [&] {
            if (QLabel* label = notice()) {
                shown = label->text();
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
                if (!look_dir.isEmpty())
                    label->grab().save(look_dir + "/keyring_wait_" + language + ".png");
            }
        });
        QElapsedTimer t;
        t.start();
        (void)app::open_vault({.store_wait_ms = 2000});
        EXPECT_GE(t.elapsed(), 1900);
        EXPECT_EQ(shown, i18n::tr("keystore.waiting", {{"seconds", 2LL}}));
        EXPECT_EQ(notice(), nullptr);  // gone once the vault is open
        i18n::_forget_language();
    }
    keyring.thaw();
}

}  // namespace
}  // namespace tv::test
