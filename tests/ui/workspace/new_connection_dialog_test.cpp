/*
 * Checks the connection dialog through its widgets: each test sets fields or clicks buttons, then
 * reads the widgets back or takes the record from result_connection(). Typed secrets leave the
 * dialog through separate plaintext getters, while the record carries only encrypted tokens. The
 * tests on editing save that record through a ConnectionStore and read it back through a second
 * store built on the same vault, so they cover what was really persisted. The fixture supplies the
 * temporary app directory and the vault key, and resets the language state around each test.
 */
#include "ui/workspace/new_connection_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "core/crypto.h"
#include "core/i18n.h"
#include "core/servers/connection_store.h"
#include "support/test_env.h"

namespace tv {
namespace {

class ServerDialog : public ::testing::Test {
  protected:
    // Language state lives outside the fixture, so it is cleared before and after each test; the
    // exact English strings compared below depend on it.
    void SetUp() override { i18n::_forget_language(); }
    void TearDown() override { i18n::_forget_language(); }

    // Builds a record with every secret already encrypted by the given store. The returned pointer
    // comes from get() after upsert(), so tests start from what the store hands out, not from the
    // local object.
    static std::shared_ptr<Connection> stored_record(ConnectionStore& store) {
        Connection c;
        c.name = "db";
        c.host = "db.internal";
        c.port = 2222;
        c.username = "ops";
        c.group = "Legacy";
        c.auth_method = "key";
        c.key_path = "/home/ops/.ssh/id_ed25519";
        c.password_enc = store.encrypt_secret("pw");
        c.key_passphrase_enc = store.encrypt_secret("phrase");
        c.ask_sudo_password = true;
        c.last_used = "2026-01-02T03:04:05+00:00";
        store.upsert(c);
        return store.get(c.id);
    }

    // Declared before the vault, so the directory is set up first and removed last.
    test::TempAppDir dir_;
    Vault vault_{Vault::generate_key()};
};

TEST_F(ServerDialog, NewServerStartsWithDefaultsAndOfferedGroups) {
    // The blank group in the middle must not produce a second empty entry: three names go in, and
    // the box holds the empty choice first, then Production and Staging.
    NewConnectionDialog dialog(nullptr, nullptr, {"Production", "", "Staging"});
    EXPECT_EQ(dialog.windowTitle(), "New SSH connection");
    EXPECT_GE(dialog.minimumWidth(), 480);
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));

    QComboBox* groups = dialog.group_box();
    ASSERT_EQ(groups->count(), 3);
    EXPECT_EQ(groups->itemText(0), "");
    EXPECT_EQ(groups->itemText(1), "Production");
    EXPECT_EQ(groups->itemText(2), "Staging");
    EXPECT_EQ(groups->lineEdit()->placeholderText(), "e.g. Production");

    EXPECT_EQ(dialog.port_box()->value(), 22);
    EXPECT_EQ(dialog.port_box()->minimum(), 1);
    EXPECT_EQ(dialog.port_box()->maximum(), 65535);
    EXPECT_TRUE(dialog.save_secrets_box()->isChecked());
    EXPECT_FALSE(dialog.sudo_ask_box()->isChecked());
    for (QLineEdit* masked : {dialog.password_edit(), dialog.passphrase_edit(), dialog.sudo_edit()})
        EXPECT_EQ(masked->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.save_button()->objectName(), "Primary");
    EXPECT_EQ(dialog.save_button()->text(), "Save");
    EXPECT_EQ(dialog.cancel_button()->text(), "Cancel");

    auto* title = dialog.findChild<QLabel*>("Title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "New SSH connection");
    // grab() renders the dialog without showing it. The image is measured in device pixels, so a
    // scaled display can make it wider than 480, hence the lower bound.
    const QImage shot = dialog.grab().toImage();
    EXPECT_GE(shot.width(), 480);
}

TEST_F(ServerDialog, AuthChoiceShowsItsOwnRows) {
    NewConnectionDialog dialog;
    QFormLayout* form = dialog.form();
    struct Case {
        int index;
        bool password, key;
    };
    // A new dialog starts on the password method, so beginning with index 1 forces a real change.
    // Going 1, 0, 1 also proves that hidden rows come back.
    for (const Case& c : {Case{1, false, true}, Case{0, true, false}, Case{1, false, true}}) {
        dialog.auth_box()->setCurrentIndex(c.index);
        EXPECT_EQ(form->isRowVisible(dialog.password_edit()), c.password) << c.index;
        EXPECT_EQ(form->isRowVisible(dialog.passphrase_edit()), c.key) << c.index;
        // The key path edit sits inside a container widget, and the form knows the row by that
        // container, so the parent is what has to be looked up.
        EXPECT_EQ(form->isRowVisible(dialog.key_path_edit()->parentWidget()), c.key) << c.index;
        EXPECT_TRUE(form->isRowVisible(dialog.sudo_edit()));
    }
}

TEST_F(ServerDialog, ResultTrimsFieldsAndNameFallsBackToHost) {
    NewConnectionDialog dialog;
    // Spaces alone count as no name: after trimming nothing is left, and the trimmed host is used
    // instead.
    dialog.name_edit()->setText("   ");
    dialog.host_edit()->setText("  web-1.example.org ");
    dialog.user_edit()->setText(" root ");
    dialog.group_box()->setEditText("  Edge  ");
    dialog.port_box()->setValue(2200);
    dialog.key_path_edit()->setText(" /keys/id ");  // kept with the password method too
    dialog.password_edit()->setText(" secret ");
    dialog.sudo_edit()->setText("sudo pw");

    const auto result = dialog.result_connection();
    EXPECT_EQ(result->name, "web-1.example.org");
    EXPECT_EQ(result->host, "web-1.example.org");
    EXPECT_EQ(result->username, "root");
    EXPECT_EQ(result->group, "Edge");
    EXPECT_EQ(result->port, 2200);
    EXPECT_EQ(result->auth_method, "password");
    EXPECT_EQ(result->key_path, "/keys/id");
    // A typed sudo password turns the question on and is never part of the record.
    EXPECT_TRUE(result->ask_sudo_password);
    EXPECT_FALSE(result->to_dict().dump().find("sudo pw") != std::string::npos);
    // Secrets keep their surrounding spaces, unlike the other text fields, because a space can be
    // part of a password.
    EXPECT_EQ(dialog.plaintext_password(), " secret ");
    EXPECT_EQ(dialog.plaintext_sudo_password(), "sudo pw");
    EXPECT_EQ(dialog.plaintext_key_passphrase(), "");
    // result_connection() does not encrypt the typed password; the caller has to fetch the
    // plaintext and store it.
    EXPECT_TRUE(result->password_enc.isEmpty());
    EXPECT_EQ(result->id.size(), 32);
}

TEST_F(ServerDialog, EditShowsTheRecordButNoSecretsAndKeepsTokens) {
    ConnectionStore store(vault_);
    auto record = stored_record(store);
    // Zero lies outside the box's range of 1 to 65535. Clamping alone would show 1, so the
    // expected 22 proves a fallback to the default port.
    record->port = 0;
    // Copied before the dialog runs, because result_connection() changes this same record in
    // place.
    const QString password_token = record->password_enc;

    NewConnectionDialog dialog(record, nullptr, {"Production"});
    EXPECT_EQ(dialog.windowTitle(), "Edit connection");
    EXPECT_EQ(dialog.name_edit()->text(), "db");
    EXPECT_EQ(dialog.group_box()->currentText(), "Legacy");
    EXPECT_EQ(dialog.port_box()->value(), 22);
    EXPECT_EQ(dialog.auth_box()->currentIndex(), 1);
    EXPECT_TRUE(dialog.form()->isRowVisible(dialog.passphrase_edit()));
    EXPECT_FALSE(dialog.form()->isRowVisible(dialog.password_edit()));
    EXPECT_TRUE(dialog.sudo_ask_box()->isChecked());
    for (QLineEdit* masked : {dialog.password_edit(), dialog.passphrase_edit(), dialog.sudo_edit()})
        EXPECT_TRUE(masked->text().isEmpty());

    dialog.name_edit()->setText("db-main");
    const auto result = dialog.result_connection();
    // Editing returns the caller's own object, which is how fields the form does not show, such as
    // last_used, survive.
    EXPECT_EQ(result.get(), record.get());
    EXPECT_EQ(result->auth_method, "key");
    EXPECT_EQ(result->last_used, "2026-01-02T03:04:05+00:00");
    store.upsert(result);

    ConnectionStore reread(vault_);
    const auto saved = reread.get(record->id);
    EXPECT_EQ(saved->name, "db-main");
    // An untouched password field means "keep": the token is identical, so it was neither cleared
    // nor encrypted again, even though the record uses the key method.
    EXPECT_EQ(saved->password_enc, password_token);
    EXPECT_EQ(reread.decrypt_secret(saved->key_passphrase_enc), "phrase");
}

TEST_F(ServerDialog, UntickingStoreSecretsForgetsStoredOnes) {
    ConnectionStore store(vault_);
    auto record = stored_record(store);
    NewConnectionDialog dialog(record);
    // Both tokens exist at this point, so the empty values read back later come from this one
    // change.
    dialog.save_secrets_box()->setChecked(false);
    store.upsert(dialog.result_connection());

    const auto saved = ConnectionStore(vault_).get(record->id);
    EXPECT_FALSE(saved->save_secrets);
    EXPECT_TRUE(saved->password_enc.isEmpty());
    EXPECT_TRUE(saved->key_passphrase_enc.isEmpty());
}

TEST_F(ServerDialog, SaveAcceptsAndCancelRejects) {
    struct Case {
        bool save;
        int expected;
    };
    for (const Case& c : {Case{true, QDialog::Accepted}, Case{false, QDialog::Rejected}}) {
        NewConnectionDialog dialog;
        // open() returns at once, whereas exec() would block here and the click below would never
        // be reached.
        dialog.open();
        ASSERT_TRUE(test::spin_until([&] { return dialog.isVisible(); }));
        (c.save ? dialog.save_button() : dialog.cancel_button())->click();
        // Checked without spinning the event loop again, so the click must close the dialog
        // directly. This matters most for Cancel: an untouched dialog already reports Rejected, so
        // the result alone would prove nothing.
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), c.expected);
    }
}

}  // namespace
}  // namespace tv
