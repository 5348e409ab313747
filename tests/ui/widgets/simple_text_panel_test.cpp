// The network and disk pages against the loopback sshd, and the panel's
// handling of refreshes that overlap or outlive it.

#include "ui/widgets/simple_text_panel.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <atomic>
#include <memory>
#include <semaphore>

#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "core/ssh/system_info.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

QString text_of(const SimpleTextPanel& panel) {
    return panel.output()->toPlainText();
}

// The page's text once its refreshes are done.
QString settled(const SimpleTextPanel& panel) {
    EXPECT_TRUE(spin_until([&] { return !panel.busy(); }, 30000));
    return text_of(panel);
}

TEST(SimpleTextPanel, BuildsHeaderAndMonospaceViewAndWaitsForASession) {
    SimpleTextPanel panel(i18n::tr("network.title"), system_info::network_info);
    EXPECT_FALSE(panel.showing_content());
    EXPECT_EQ(panel.title_label()->text(), "Network");
    EXPECT_EQ(panel.title_label()->objectName(), "Title");
    EXPECT_EQ(panel.refresh_button()->text(), "Refresh");
    EXPECT_TRUE(panel.output()->isReadOnly());
    EXPECT_EQ(panel.output()->font().pixelSize(), 13);
    EXPECT_TRUE(panel.output()->font().fixedPitch());

    panel.refresh_button()->click();  // no session: nothing starts
    EXPECT_FALSE(panel.busy());
    EXPECT_EQ(text_of(panel), "");
}

TEST(SimpleTextPanel, NetworkPageShowsAddressesThenListeningSockets) {
    auto session = session_for("TV_USER_NOPASSWD");
    SimpleTextPanel panel(i18n::tr("network.title"), system_info::network_info);
    panel.set_session(session);  // refreshes at once
    EXPECT_TRUE(panel.showing_content());
    EXPECT_EQ(text_of(panel), "Loading…");

    const QString text = settled(panel);
    const qsizetype split = text.indexOf("\n---\n");
    ASSERT_GE(split, 0) << text.toStdString();
    EXPECT_TRUE(text.left(split).contains("127.0.0.1")) << text.toStdString();
    // The test sshd itself listens on its port.
    const QString port = QString::fromStdString(server_env("TV_SSH_PORT"));
    EXPECT_TRUE(text.mid(split).contains("127.0.0.1:" + port)) << text.toStdString();
    // ip has the brief form here, so the long listing is not run.
    EXPECT_FALSE(text.left(split).contains("inet ")) << text.toStdString();
    session->close();
}

TEST(SimpleTextPanel, DisksPageShowsFileSystemsThenBlockDevices) {
    auto session = session_for("TV_USER_NOPASSWD");
    SimpleTextPanel panel(i18n::tr("disks.title"), system_info::disks_info);
    EXPECT_EQ(panel.title_label()->text(), "Disks");
    panel.set_session(session);
    const QString text = settled(panel);
    const qsizetype split = text.indexOf("\n---\n");
    ASSERT_GE(split, 0) << text.toStdString();
    EXPECT_TRUE(text.startsWith("Filesystem")) << text.toStdString();
    EXPECT_TRUE(text.mid(split + 5).startsWith("NAME")) << text.toStdString();
    session->close();
}

TEST(SimpleTextPanel, ClosedSessionShowsTheErrorText) {
    auto session = session_for("TV_USER_NOPASSWD");
    session->close();
    SimpleTextPanel panel(i18n::tr("disks.title"), system_info::disks_info);
    panel.set_session(session);
    EXPECT_EQ(settled(panel), "Error: SSH session not active");
}

TEST(SimpleTextPanel, RefreshWithoutTheSessionDoesNothing) {
    auto session = session_for("TV_USER_NOPASSWD");
    SimpleTextPanel panel(i18n::tr("disks.title"), system_info::disks_info);
    panel.set_session(session);
    const QString before = settled(panel);
    ASSERT_TRUE(before.contains("---"));
    panel.set_session(nullptr);
    EXPECT_FALSE(panel.showing_content());
    panel.refresh_button()->click();
    EXPECT_FALSE(panel.busy());
    EXPECT_EQ(text_of(panel), before);
    session->close();
}

// A fetch whose calls block until the test lets each one return.
struct Gate {
    std::binary_semaphore release[2]{std::binary_semaphore(0), std::binary_semaphore(0)};
    std::atomic<int> calls{0};

    // Each copy of the fetch holds the gate, so its use count shows who still
    // keeps a fetch.
    static SimpleTextPanel::Fetch fetch(const std::shared_ptr<Gate>& gate) {
        return [gate](SSHSession&) {
            const int n = gate->calls++;
            gate->release[n].acquire();
            return QString("result %1").arg(n + 1);
        };
    }
};

TEST(SimpleTextPanel, OverlappingRefreshesRunTogetherAndTheLastToArriveStays) {
    auto session = session_for("TV_USER_NOPASSWD");
    auto gate = std::make_shared<Gate>();
    SimpleTextPanel panel("T", Gate::fetch(gate));
    panel.set_session(session);
    panel.refresh_button()->click();
    ASSERT_TRUE(spin_until([&] { return gate->calls == 2; }));
    EXPECT_EQ(text_of(panel), "Loading…");

    gate->release[1].release();  // the second returns first
    ASSERT_TRUE(spin_until([&] { return text_of(panel) == "result 2"; }));
    gate->release[0].release();
    EXPECT_EQ(settled(panel), "result 1");
    session->close();
}

TEST(SimpleTextPanel, AFetchStillRunningOutlivesThePage) {
    auto session = session_for("TV_USER_NOPASSWD");
    auto gate = std::make_shared<Gate>();
    {
        SimpleTextPanel panel("T", Gate::fetch(gate));
        panel.set_session(session);
        ASSERT_TRUE(spin_until([&] { return gate->calls == 1; }));
    }
    ASSERT_GT(gate.use_count(), 1);  // the running worker still holds its fetch
    gate->release[0].release();
    // The worker finishes and is released; its result goes nowhere.
    EXPECT_TRUE(spin_until([&] { return gate.use_count() == 1; }));
    session->close();
}

}  // namespace
}  // namespace tv::test
