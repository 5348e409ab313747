// While the credential store's first answer is awaited at start-up, a notice
// says what the wait is for and how long it still lasts, and lets the user go
// on without the store; it goes when the vault is open.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/root_window.h"
#include "app/vault_notices.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/keystore.h"
#include "support/private_keyring.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

const QString ENTRY = keystore::KEY_VAULT;

app::VaultWaitNotice* notice() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == app::KEYRING_NOTICE_NAME && w->isVisible())
            return dynamic_cast<app::VaultWaitNotice*>(w);
    }
    return nullptr;
}

QString waiting(const char* key, long long seconds) {
    return i18n::tr(key, {{"seconds", seconds}});
}

// Optional: where to leave a picture of the notice per language and state.
void keep_picture(QWidget* w, const QString& name) {
    const QString dir = qEnvironmentVariable("TV_VAULT_NOTICE_DIR");
    if (!dir.isEmpty()) w->grab().save(dir + "/" + name + ".png");
}

class VaultWaitNoticeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keyring_ = std::make_unique<PrivateKeyring>(); }
    static void TearDownTestSuite() { keyring_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(keyring_->ready()) << keyring_->diagnostics().toStdString();
    }
    void TearDown() override {
        keyring_->thaw();
        if (keyring_->locked() == true) keyring_->unlock();
        i18n::_forget_language();
    }
    static std::unique_ptr<PrivateKeyring> keyring_;
};

std::unique_ptr<PrivateKeyring> VaultWaitNoticeTest::keyring_;

TEST_F(VaultWaitNoticeTest, AWorkingStoreAnswersBeforeTheNoticeIsDue) {
    TempAppDir app;
    keystore::reset_for_new_run();
    bool seen = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { seen = seen || notice(); });
    probe.start(50);
    (void)app::open_vault({.store_wait_ms = 8000});
    EXPECT_FALSE(seen);
}

// A store that does not answer: no unlock prompt is spoken of, the seconds
// count down, and the button ends the wait at once.
TEST_F(VaultWaitNoticeTest, CountsDownAndGoesOnWithoutTheStoreAtOnce) {
    constexpr int WAIT_MS = 20000;
    keyring_->freeze();
    for (const char* language : {"en", "uk", "ru"}) {
        SCOPED_TRACE(language);
        TempAppDir app;
        i18n::set_language(language);
        keystore::reset_for_new_run();
        QString first;
        QString later;
        QTimer::singleShot(app::KEYRING_NOTICE_DELAY_MS + 300, [&] {
            app::VaultWaitNotice* n = notice();
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->text_label()->textFormat(), Qt::PlainText);
            first = n->text_label()->text();
            keep_picture(n, QString("keyring_wait_") + language);
        });
        QTimer::singleShot(app::KEYRING_NOTICE_DELAY_MS + 2600, [&] {
            app::VaultWaitNotice* n = notice();
            ASSERT_NE(n, nullptr);
            later = n->text_label()->text();
            QTest::mouseClick(n->go_on_button(), Qt::LeftButton);
        });
        QElapsedTimer t;
        t.start();
        const auth::OpenedVault opened = app::open_vault({.store_wait_ms = WAIT_MS});
        EXPECT_LT(t.elapsed(), WAIT_MS / 2);
        EXPECT_EQ(opened.notes.store, keystore::ReadStatus::failed);
        EXPECT_FALSE(keystore::available());
        EXPECT_TRUE(QFile::exists(config::vault_key_path()));
        EXPECT_EQ(notice(), nullptr);  // gone once the vault is open

        // About 19 s left at the first look, about 17 s at the second.
        bool first_ok = false;
        bool later_ok = false;
        for (long long s = 15; s <= 20; ++s) {
            first_ok = first_ok || (first == waiting("keystore.waiting", s) && s >= 17);
            later_ok = later_ok || (later == waiting("keystore.waiting", s) && s <= 18);
        }
        EXPECT_TRUE(first_ok) << first.toStdString();
        EXPECT_TRUE(later_ok) << later.toStdString();
        EXPECT_NE(first, later);
    }
    keyring_->thaw();
}

// The unlock prompt is spoken of only while the key's entry is found locked.
TEST_F(VaultWaitNoticeTest, SpeaksOfThePromptOnlyForALockedEntry) {
    keystore::reset_for_new_run();
    ASSERT_TRUE(keystore::set_secret(ENTRY, Vault::generate_key()));
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "open");
        if (locked) {
            ASSERT_TRUE(keyring_->lock());
        }
        for (const char* language : {"en", "uk", "ru"}) {
            SCOPED_TRACE(language);
            i18n::set_language(language);
            app::VaultWaitNotice n(QDeadlineTimer(30000));
            n.show();
            const char* expected = locked ? "keystore.waiting_prompt" : "keystore.waiting";
            EXPECT_TRUE(spin_until(
                [&] {
                    return n.text_label()->text() == waiting(expected, 30) ||
                           n.text_label()->text() == waiting(expected, 29);
                },
                3000))
                << n.text_label()->text().toStdString();
            if (locked) keep_picture(&n, QString("keyring_prompt_") + language);
            i18n::_forget_language();
        }
        if (locked) {
            ASSERT_TRUE(keyring_->unlock());
        }
    }
    keystore::reset_for_new_run();
    keystore::delete_secret(ENTRY);
}

}  // namespace
}  // namespace tv::test
