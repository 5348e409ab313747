/*
 * Tests the two questions asked about a server's host key: the one for a server seen for the first
 * time and the one for a key that differs from the stored one. The dialogs are shown without
 * exec(), so the tests read label texts, click buttons or send Return, then look at result() at
 * once. The rule behind them is that Return must refuse wherever the focus is, and that accepting
 * takes a deliberate click. The same dialog is shown again after a refusal to try the next way of
 * answering.
 */
#include "ui/workspace/host_key_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "core/i18n.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

// The sha text goes into both the fingerprint and the base64 key, so keys made from different
// texts can be told apart by either. The MD5 value is the same for all of them.
host_keys::HostKeyInfo key_info(const std::string& sha, const std::string& host = "db.internal") {
    host_keys::HostKeyInfo i;
    i.host = host;
    i.port = 2222;
    i.key_type = "ssh-ed25519";
    i.bits = 256;
    i.fingerprint_sha256 = "SHA256:" + sha;
    i.fingerprint_md5 = "MD5:0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9";
    i.base64 = "AAAAC3NzaC1lZDI1NTE5AAAA" + sha;
    return i;
}

// Keeps the order in which findChildren() returns the labels; the changed-key test compares
// positions in this list.
QStringList label_texts(const QWidget& w) {
    QStringList out;
    for (const QLabel* l : w.findChildren<QLabel*>())
        out << l->text();
    return out;
}

// Return as the user presses it on `target`; unhandled, it travels up to the dialog.
void press_enter(QWidget* target) {
    // Sent directly, so the widget gets the key without holding the real focus, and the dialog's
    // result is settled when the call returns.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

class HostKeyDialogs : public ::testing::Test {
  protected:
    TempAppDir tmp;
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::_forget_language(); }
};

// The markup sits in the display name and in the fingerprint, the two texts compared literally
// below, and the loop then requires plain text of every label.
TEST_F(HostKeyDialogs, PromptShowsTheKeyAsPlainTextAndEnterRefuses) {
    // Outside text with markup in it must show literally.
    HostKeyPromptDialog dialog(key_info("<b>abc</b>"), "<i>prod</i>");
    dialog.show();
    const QStringList texts = label_texts(dialog);
    EXPECT_TRUE(texts.contains("First connection to this server"));
    EXPECT_TRUE(
        texts.contains("You are connecting to “<i>prod</i>” (db.internal:2222) for the "
                       "first time. Tervana has not seen this server's key before."));
    EXPECT_TRUE(texts.contains("Key type: ssh-ed25519, 256 bits"));
    EXPECT_TRUE(texts.contains("SHA256:<b>abc</b>"));
    EXPECT_TRUE(texts.contains("MD5:0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9"));
    EXPECT_TRUE(texts.contains("ssh-keygen -lf /etc/ssh/ssh_host_*_key.pub"));
    for (const QLabel* l : dialog.findChildren<QLabel*>())
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_GE(dialog.width(), 520);
    // Rendering the dialog to an image runs its painting code once, which the text checks alone
    // would not do.
    EXPECT_FALSE(dialog.grab().toImage().isNull());

    EXPECT_EQ(dialog.trust_btn->text(), "Trust and connect");
    EXPECT_EQ(dialog.trust_btn->objectName(), "Primary");
    EXPECT_TRUE(dialog.cancel_btn->isDefault());
    press_enter(dialog.trust_btn);  // even with the accepting button under focus
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());

    // The refusal hid the dialog, so it is shown again to try the accepting button by a click.
    dialog.show();
    dialog.trust_btn->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.info.fingerprint_sha256, "SHA256:<b>abc</b>");
}

TEST_F(HostKeyDialogs, PromptNamesTheHostWhenThereIsNoDisplayName) {
    HostKeyPromptDialog dialog(key_info("x", "10.0.0.5"));
    EXPECT_TRUE(
        label_texts(dialog).contains("You are connecting to “10.0.0.5” (10.0.0.5:2222) "
                                     "for the first time. Tervana has not seen this "
                                     "server's key before."));
}

TEST_F(HostKeyDialogs, ChangedKeyNeedsTheBoxTickedAndEnterAlwaysRefuses) {
    // The presented key comes first and the stored one second; swapping them would put the
    // fingerprints under the wrong headings.
    HostKeyChangedDialog dialog(key_info("NEW"), key_info("OLD"), "prod");
    dialog.show();
    const QStringList texts = label_texts(dialog);
    const auto expected_at = texts.indexOf("Expected key");
    const auto got_at = texts.indexOf("Key presented by the server");
    ASSERT_GE(expected_at, 0);
    ASSERT_GT(got_at, expected_at);
    // Each fingerprint sits under its own heading.
    EXPECT_EQ(texts.indexOf("SHA256:OLD"), expected_at + 2);
    EXPECT_EQ(texts.indexOf("SHA256:NEW"), got_at + 2);
    // The dialog exposes the key that the server presented, not the one that was expected.
    EXPECT_EQ(dialog.info.base64, key_info("NEW").base64);

    EXPECT_EQ(dialog.cancel_btn->text(), "Do not connect");
    EXPECT_EQ(dialog.cancel_btn->objectName(), "Primary");
    EXPECT_TRUE(dialog.cancel_btn->isDefault());
    EXPECT_FALSE(dialog.ack->isChecked());
    EXPECT_FALSE(dialog.accept_btn->isEnabled());
    dialog.ack->setChecked(true);
    EXPECT_TRUE(dialog.accept_btn->isEnabled());
    dialog.ack->setChecked(false);
    EXPECT_FALSE(dialog.accept_btn->isEnabled());

    // Ticked so that the accepting button is enabled: Return must refuse even when a click there
    // would be allowed.
    dialog.ack->setChecked(true);
    press_enter(dialog.accept_btn);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    dialog.show();
    press_enter(dialog.ack);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    dialog.show();
    // Nobody ticks the box again, so this also shows that the tick outlives both refusals; a click
    // on a disabled button would have no effect.
    dialog.accept_btn->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace tv::test
