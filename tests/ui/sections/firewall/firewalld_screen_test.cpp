// The firewall page against a live firewalld (scripts/test_firewalld.sh).

#include <gtest/gtest.h>

#include <QApplication>

#include "core/admin/firewalld_differential.h"
#include "core/i18n.h"
#include "support/modal_driver.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/sections/firewall/firewall_page_fixture.h"

namespace tv::test {
namespace {

using namespace firewall;

// The page against a live firewalld, as root: taking ssh out of the zone
// warns with what would refuse the next connection, and applied, it does.
class FirewalldPage : public Page {
  protected:
    void SetUp() override {
        ns_ = differential::Namespace::firewalld_from_env();
        live_ = std::make_unique<differential::LiveFirewalld>(ns_);
        TV_NEED(live_->usable(), "no live firewalld as root (scripts/test_firewalld.sh)");
        live_->reset();
        Page::SetUp();
    }
    void TearDown() override {
        Page::TearDown();
        if (live_->usable()) live_->reset();
    }
    std::shared_ptr<SSHSession> root() {
        return session_on(ns_.host.toStdString(), 22, "TV_USER_ROOT", nullptr, 8.0);
    }
    int row_of(const QString& service) const {
        for (int row = 0; row < page_.model()->rowCount(); ++row)
            if (page_.model()->rules()[size_t(row)].service == service) return row;
        return -1;
    }
    differential::Namespace ns_;
    std::unique_ptr<differential::LiveFirewalld> live_;
};

TEST_F(FirewalldPage, TakingSshOutWarnsAndLocksOut) {
    // Each firewall-cmd starts Python: on a busy machine the listing takes a while.
    page_.set_session(root());
    wait_idle(120000);
    ASSERT_EQ(page_.state().backend, "firewalld");
    const int ssh = row_of("ssh");
    ASSERT_GE(ssh, 0);
    answer_ = false;
    select_rows({ssh});
    page_._delete_rules();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].args.commands,
              (QStringList{"sudo firewall-cmd --permanent --zone='public' --remove-service='ssh'",
                           "sudo firewall-cmd --reload"}));
    EXPECT_TRUE(asked_[0].args.warning.contains("public target: default"))
        << asked_[0].args.warning.toStdString();
    // Another service in the zone goes without a word.
    const int dhcp = row_of("dhcpv6-client");
    ASSERT_GE(dhcp, 0);
    select_rows({dhcp});
    page_._delete_rules();
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_TRUE(asked_[1].args.warning.isEmpty()) << asked_[1].args.warning.toStdString();
    // Applied, the next connection is refused for real.
    answer_ = true;
    select_rows({row_of("ssh")});
    page_._delete_rules();
    wait_idle(120000);
    EXPECT_LT(row_of("ssh"), 0);
    EXPECT_FALSE(differential::reaches_sshd(ns_.host, 22, differential::CONNECT_MS));
}

#ifdef TV_PICTURES
// The warning as the application styles it, in each language, at the
// first window size (scripts/pictures.sh builds and runs it).
TEST_F(FirewalldPage, Pictures) {
    const QString dir = qEnvironmentVariable("TV_LOOK_DIR");
    ASSERT_FALSE(dir.isEmpty()) << "TV_LOOK_DIR names the folder for the pictures";
    theme::apply_theme(*qApp);
    // A rich rule with NOT and a quoted word that is also an action, for its row.
    ASSERT_EQ(differential::in_ns(ns_,
                                  "firewall-cmd --zone=public --add-rich-rule='rule "
                                  "family=\"ipv4\" source NOT address=\"192.0.2.0/24\" "
                                  "service name=\"http\" log prefix=\"web drop\" "
                                  "level=\"info\" accept'")
                  .status,
              0);
    for (const char* code : {"en", "uk", "ru"}) {
        i18n::set_language(code);
        FirewallScreen page;
        page.resize(1280, 800);
        page.set_session(root());
        ASSERT_TRUE(spin_until([&] { return !page.loading(); }, 120000));
        page.show();
        page.grab().save(dir + "/firewalld_" + code + ".png");
        int ssh = -1;
        for (int row = 0; row < page.model()->rowCount(); ++row)
            if (page.model()->rules()[size_t(row)].service == u"ssh") ssh = row;
        ASSERT_GE(ssh, 0);
        page.table()->selectRow(ssh);
        ModalDriver driver;
        driver.then([&](QWidget* w) {
            w->resize(w->sizeHint());
            QCoreApplication::processEvents();
            w->grab().save(dir + "/firewalld_warning_" + code + ".png");
            w->close();
        });
        page._delete_rules();
        page.set_session(nullptr);
    }
    i18n::_forget_language();
}
#endif

}  // namespace
}  // namespace tv::test
