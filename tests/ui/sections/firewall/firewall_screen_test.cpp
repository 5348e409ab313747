// The firewall page against the test namespace's sshd (ufw and iptables for
// real, firewalld through its stand-in), with its questions and messages
// answered through the page's seams.

#include "ui/sections/firewall/firewall_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTableView>

#include "core/admin/firewall_fixture.h"
#include "core/admin/firewall_safety.h"
#include "core/i18n.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/sections/firewall/firewall_page_fixture.h"
#include "ui/sections/firewall/firewall_rule_model.h"

namespace tv::test {
namespace {

using namespace firewall;

class UfwPage : public Page {
  protected:
    void SetUp() override {
        TV_NEED_NETNS();
        host_ = std::make_unique<HostUnchanged>();
        reset_namespace();
        Page::SetUp();
    }
    void TearDown() override {
        Page::TearDown();
        if (!host_) return;
        reset_namespace();
        host_->check();
    }
    std::unique_ptr<HostUnchanged> host_;
};

TEST_F(UfwPage, WarnsBeforeAnEnableThatWouldCutSshOffThenAddsEnablesAndDeletes) {
    open(fw_session("TV_USER_NOPASSWD"));
    EXPECT_EQ(page_.state().backend, "ufw");
    // ufw off prints no policy: said so, not a dash.
    EXPECT_EQ(page_.status_line()->text(), "UFW: 0 rules, incoming policy — unknown.");
    EXPECT_EQ(page_.badge()->text(), "○ disabled");
    ASSERT_EQ(page_.backend_list()->count(), 2);
    EXPECT_EQ(page_.backend_list()->itemText(0), "UFW — not active");
    EXPECT_TRUE(page_.backend_list()->isEnabled());
    EXPECT_TRUE(page_.zone_list()->isHidden());
    EXPECT_EQ(page_.notes_line()->text(), "Commands run through sudo.");
    EXPECT_TRUE(page_.add_button()->isEnabled());
    EXPECT_FALSE(page_.delete_button()->isEnabled());
    EXPECT_EQ(page_.toggle_button()->text(), "Enable");
    EXPECT_EQ(page_.toggle_button()->objectName(), "Primary");

    // An empty rule asks nothing; a hostile port is refused before any question.
    page_._add_rule();
    page_.port_field()->setText("22'; reboot; '");
    page_._add_rule();
    EXPECT_TRUE(asked_.empty());
    ASSERT_EQ(toasts_.size(), 2u);
    EXPECT_EQ(toasts_[0], "error: Enter a port or a source.");
    EXPECT_TRUE(toasts_[1].startsWith("error: The port must be")) << toasts_[1].toStdString();

    // No rule for port 22 yet: the enable warns, and a "no" runs nothing.
    answer_ = false;
    page_._toggle_firewall();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].title, "Enable firewall?");
    EXPECT_EQ(asked_[0].args.commands, QStringList{"sudo ufw --force enable"});
    EXPECT_TRUE(asked_[0].args.warning.startsWith(
        "After this change a new SSH connection like this one (port 22) matches no rule that "
        "lets it in and is dropped by the policy: -P INPUT DROP."))
        << asked_[0].args.warning.toStdString();
    EXPECT_FALSE(page_.applying());

    // ufw is off: a deny of 22/tcp filters nothing yet, and asks without a warning.
    page_.action_list()->setCurrentIndex(1);
    page_.port_field()->setText(" 22 ");
    page_._add_rule();
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_TRUE(asked_[1].args.warning.isEmpty()) << asked_[1].args.warning.toStdString();
    answer_ = true;
    page_.action_list()->setCurrentIndex(0);
    page_._add_rule();
    ASSERT_EQ(asked_.size(), 3u);
    EXPECT_EQ(asked_[2].title, "Add rule?");
    EXPECT_EQ(asked_[2].message, "This command will run on the server (UFW):");
    EXPECT_EQ(asked_[2].args.commands, QStringList{"sudo ufw allow '22/tcp'"});
    EXPECT_TRUE(asked_[2].args.warning.isEmpty());
    wait_idle();
    EXPECT_EQ(toasts_.back(), "success: Rule added");
    EXPECT_TRUE(page_.port_field()->text().isEmpty());

    // ufw off still shows the rule added, and counts it for the enable check.
    ASSERT_EQ(page_.model()->rowCount(), 1);
    EXPECT_EQ(page_.status_line()->text(), "UFW: 1 rule, incoming policy — unknown.");
    page_._toggle_firewall();
    ASSERT_EQ(asked_.size(), 4u);
    EXPECT_TRUE(asked_[3].args.warning.isEmpty()) << asked_[3].args.warning.toStdString();
    wait_idle();
    EXPECT_TRUE(page_.state().active);
    EXPECT_EQ(page_.badge()->text(), "● enabled");
    // The picker reads the same listing as the badge (no systemd unit here).
    EXPECT_EQ(page_.backend_list()->currentText(), "UFW — active");
    EXPECT_EQ(page_.status_line()->text(), "UFW: 1 rule, incoming policy — deny.");
    EXPECT_EQ(page_.toggle_button()->text(), "Disable");
    EXPECT_EQ(page_.toggle_button()->objectName(), "Danger");
    ASSERT_EQ(page_.model()->rowCount(), 1);
    EXPECT_EQ(cell(0, FirewallRuleModel::COL_NUM), "1");
    EXPECT_EQ(cell(0, FirewallRuleModel::COL_TARGET), "22/tcp");
    EXPECT_EQ(cell(0, FirewallRuleModel::COL_SOURCE), "any");
    EXPECT_EQ(cell(0, FirewallRuleModel::COL_ACTION), "allow");
    EXPECT_EQ(cell(0, FirewallRuleModel::COL_RAW), "ufw allow 22/tcp");
    page_.refresh_button()->click();
    wait_idle();
    EXPECT_EQ(page_.backend_list()->currentText(), "UFW — active");

    // Deleting it: by its own words, with the SSH warning; cancelled.
    select_rows({0});
    EXPECT_TRUE(page_.delete_button()->isEnabled());
    answer_ = false;
    page_._delete_rules();
    ASSERT_EQ(asked_.size(), 5u);
    EXPECT_EQ(asked_[4].message, "Rules to delete: 1.");
    EXPECT_EQ(asked_[4].args.commands, QStringList{"sudo ufw delete allow 22/tcp"});
    EXPECT_TRUE(asked_[4].args.details.isEmpty());
    EXPECT_TRUE(asked_[4].args.warning.startsWith(
        "After this change a new SSH connection like this one (port 22) matches no rule"))
        << asked_[4].args.warning.toStdString();
    // ufw adds a rule after the others: a reject of this port behind the
    // allow never meets this connection, and does not warn.
    page_.action_list()->setCurrentIndex(2);
    page_.port_field()->setText("22");
    page_._add_rule();
    EXPECT_EQ(asked_.back().args.commands, QStringList{"sudo ufw reject '22/tcp'"});
    EXPECT_TRUE(asked_.back().args.warning.isEmpty()) << asked_.back().args.warning.toStdString();
    page_.action_list()->setCurrentIndex(0);
    page_._toggle_firewall();
    EXPECT_EQ(asked_.back().title, "Disable firewall?");
    EXPECT_EQ(asked_.back().args.warning,
              "The server will be left without traffic filtering: every port becomes reachable "
              "from outside.");

    // The raw listing behind its button.
    EXPECT_TRUE(page_.output_view()->isHidden());
    page_.show_raw_button()->click();
    EXPECT_FALSE(page_.output_view()->isHidden());
    EXPECT_TRUE(page_.output_view()->toPlainText().contains("Default: deny (incoming)"));
    EXPECT_TRUE(page_.output_view()->toPlainText().contains("ufw allow 22/tcp"));
    // What splits the reply up, and ufw's records read beside it, are ours.
    EXPECT_FALSE(page_.output_view()->toPlainText().contains("##TERVANA"));
    EXPECT_FALSE(page_.output_view()->toPlainText().contains("### tuple"));
    // A picture of the page as the application styles it, when asked for.
    if (qEnvironmentVariableIsSet("TV_FIREWALL_PNG")) {
        theme::apply_theme(*qApp);
        page_.output_view()->hide();
        select_rows({});
        page_.grab().save(qEnvironmentVariable("TV_FIREWALL_PNG"));
    }
}

TEST_F(UfwPage, IptablesPickedByHandRefusesForeignChains) {
    ASSERT_EQ(in_netns("ufw allow 22/tcp && ufw --force enable && iptables -I INPUT 1 -s " +
                       qEnvironmentVariable("TV_FW_PEER") + " -j ACCEPT")
                  .status,
              0);
    open(fw_session("TV_USER_NOPASSWD"));
    page_.backend_list()->setCurrentIndex(page_.backend_list()->findData("iptables"));
    wait_idle();
    ASSERT_EQ(page_.state().backend, "iptables");
    EXPECT_TRUE(page_.notes_line()->text().contains("iptables-persistent"));
    EXPECT_TRUE(page_.notes_line()->text().contains("no on/off switch"));
    EXPECT_FALSE(page_.toggle_button()->isEnabled());
    // Later loads keep the pick.
    page_.refresh();
    wait_idle();
    EXPECT_EQ(page_.state().backend, "iptables");

    int input = -1;
    int mine = -1;
    int foreign = -1;
    for (int row = 0; row < page_.model()->rowCount(); ++row) {
        const Rule& r = page_.model()->rules()[size_t(row)];
        if (r.chain == "INPUT" && r.kind == "jump" && input < 0) input = row;
        if (r.chain == "INPUT" && r.target == "ACCEPT" && mine < 0) mine = row;
        if (!r.deletable && foreign < 0) foreign = row;
    }
    ASSERT_GE(input, 0);
    ASSERT_GE(mine, 0);
    ASSERT_GE(foreign, 0);
    EXPECT_TRUE(cell(input, FirewallRuleModel::COL_ACTION).startsWith("→ ufw-"));
    // The jump reads whole: its column is as wide as its longest text.
    page_.show();
    const int action_width = page_.table()->columnWidth(FirewallRuleModel::COL_ACTION);
    for (int row = 0; row < page_.model()->rowCount(); ++row)
        EXPECT_GE(action_width, page_.table()->fontMetrics().horizontalAdvance(
                                    cell(row, FirewallRuleModel::COL_ACTION)))
            << cell(row, FirewallRuleModel::COL_ACTION).toStdString();
    page_.hide();
    // Everything from the admin's own address goes by its own rule line
    // rather than its number, and warns nothing: ufw's allow of 22 stays.
    answer_ = false;
    select_rows({mine});
    page_._delete_rules();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(asked_[0].args.warning.isEmpty()) << asked_[0].args.warning.toStdString();
    EXPECT_EQ(asked_[0].args.commands,
              QStringList{"sudo iptables -D 'INPUT' -s " + qEnvironmentVariable("TV_FW_PEER") +
                          "/32 -j ACCEPT"});
    EXPECT_TRUE(asked_[0].args.details.isEmpty());
    asked_.clear();

    select_rows({input, foreign});
    page_._delete_rules();
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(toasts_.back(),
              "error: This rule belongs to another program (its own chain) — "
              "deleting it from here is not safe.");
}

// The rule that lets only the admin's own address in is the one whose loss
// locks them out: deleting it warns, though the enable check does not count
// it; and a change the server refuses keeps its words on the page.
TEST_F(UfwPage, DeletingAnSshRuleFromOneSourceWarnsAndRefusalsStayInView) {
    const QString peer = qEnvironmentVariable("TV_FW_PEER");
    ASSERT_EQ(in_netns("ufw allow from " + peer +
                       " to any port 22 proto tcp && ufw allow from 10.1.2.3 && ufw allow 80/tcp "
                       "&& ufw --force enable")
                  .status,
              0);
    open(fw_session("TV_USER_NOPASSWD"));
    ASSERT_EQ(page_.model()->rowCount(), 3);
    EXPECT_TRUE(judge_current(page_.state()).sure_accept());
    answer_ = false;
    // The admin's own address is let in by row 0 alone; another address's
    // rule is not this connection's way in.
    for (int row : {0, 1}) {
        select_rows({row});
        page_._delete_rules();
        ASSERT_FALSE(asked_.empty());
        EXPECT_EQ(asked_.back().args.warning.startsWith(
                      "After this change a new SSH connection like this one (port 22)"),
                  row == 0)
            << row << asked_.back().args.warning.toStdString();
    }
    select_rows({2});
    page_._delete_rules();
    EXPECT_TRUE(asked_.back().args.warning.isEmpty());
    EXPECT_EQ(asked_.back().args.commands, QStringList{"sudo ufw delete allow 80/tcp"});

    // ufw wants a protocol for a range: its words outlive the reload.
    answer_ = true;
    page_.port_field()->setText("5000:5010");
    page_.proto_list()->setCurrentIndex(2);
    page_._add_rule();
    wait_idle();
    const QString said = page_.status_line()->text();
    EXPECT_TRUE(said.startsWith("UFW: 3 rules")) << said.toStdString();
    EXPECT_TRUE(said.contains("The change failed: ERROR:")) << said.toStdString();
    EXPECT_TRUE(toasts_.back().contains("ERROR:")) << toasts_.back().toStdString();
    page_.refresh_button()->click();
    wait_idle();
    EXPECT_FALSE(page_.status_line()->text().contains("The change failed"));
}

// The namespace's own ufw profile of another name whose port is 22, gone
// with the test.
struct AdminConsoleProfile {
    AdminConsoleProfile() {
        EXPECT_EQ(in_netns("printf '[Admin Console]\\ntitle=Admin\\ndescription=Admin "
                           "console\\nports=22/tcp\\n' >/etc/ufw/applications.d/tv-admin-console")
                      .status,
                  0);
    }
    ~AdminConsoleProfile() { in_netns("rm -f /etc/ufw/applications.d/tv-admin-console"); }
};

void expect_login_works() {
    auto fresh = fw_session("TV_USER_NOPASSWD", nullptr, 10.0);
    EXPECT_EQ(fresh->exec_command("echo in", 20).out, "in\n");
}

// Enabling warns unless a rule admits this very connection (IPv4 to the veth
// address on the veth), whatever the rule is called; a "no" leaves the
// login working.
TEST_F(UfwPage, EnableWarnsUnlessARuleAdmitsThisConnection) {
    const AdminConsoleProfile profile;
    const QString here = qEnvironmentVariable("TV_FW_HOST");
    struct Case {
        QString rule;
        bool warns;
        const char* target;  // as the listing shows it
    };
    const Case cases[] = {
        {"ufw allow proto tcp to ::/0 port 22", true, "22/tcp  (v6)"},
        {"ufw allow proto tcp to 10.9.9.9 port 22", true, "22/tcp  (v4)"},
        {"ufw allow in on lo to any port 22 proto tcp", true, "22/tcp"},
        {"ufw allow 'Admin Console'", false, "Admin Console"},
        {"ufw allow proto tcp to " + here + " port 22", false, "22/tcp  (v4)"},
    };
    open(fw_session("TV_USER_NOPASSWD"));
    EXPECT_EQ(page_.connection().server_address, here);
    EXPECT_FALSE(page_.connection().interface.isEmpty());
    answer_ = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule.toStdString());
        ASSERT_EQ(
            in_netns("ufw --force reset >/dev/null && rm -f /etc/ufw/*.rules.[0-9]* && " + c.rule)
                .status,
            0);
        page_.refresh();
        wait_idle();
        ASSERT_EQ(page_.model()->rowCount(), 1);
        EXPECT_EQ(cell(0, FirewallRuleModel::COL_TARGET), c.target);
        asked_.clear();
        page_._toggle_firewall();
        ASSERT_EQ(asked_.size(), 1u);
        EXPECT_EQ(asked_[0].args.warning.startsWith("After this change a new SSH connection"),
                  c.warns)
            << asked_[0].args.warning.toStdString();
        EXPECT_FALSE(page_.state().active);
        expect_login_works();
    }
}

// Deleting warns for a rule that admits SSH under another name: a ufw profile
// whose port is 22, an iptables jump into a chain that accepts 22; the chain
// left without its jump is no SSH rule any more.
TEST_F(UfwPage, DeleteWarnsForSshUnderAnotherName) {
    const AdminConsoleProfile profile;
    ASSERT_EQ(
        in_netns("ufw allow 'Admin Console' && ufw allow Bonjour && ufw --force enable").status, 0);
    open(fw_session("TV_USER_NOPASSWD"));
    ASSERT_EQ(page_.model()->rowCount(), 2);
    answer_ = false;
    select_rows({0});
    page_._delete_rules();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].args.commands, QStringList{"sudo ufw delete allow 'Admin Console'"});
    EXPECT_TRUE(asked_[0].args.warning.startsWith("After this change a new SSH connection"))
        << asked_[0].args.warning.toStdString();
    select_rows({1});
    page_._delete_rules();
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_TRUE(asked_[1].args.warning.isEmpty()) << "Bonjour is 5353/udp and 5298";
    expect_login_works();

    ASSERT_EQ(in_netns("ufw --force reset >/dev/null && rm -f /etc/ufw/*.rules.[0-9]* && "
                       "iptables -N TVSSH && iptables -A TVSSH -p tcp --dport 22 -j ACCEPT && "
                       "iptables -A INPUT -j TVSSH")
                  .status,
              0);
    page_.backend_list()->setCurrentIndex(page_.backend_list()->findData("iptables"));
    wait_idle();
    ASSERT_EQ(page_.state().backend, "iptables");
    int jump = -1;
    for (int row = 0; row < page_.model()->rowCount(); ++row) {
        if (page_.model()->rules()[size_t(row)].target == "TVSSH") jump = row;
    }
    ASSERT_GE(jump, 0);
    EXPECT_TRUE(judge_current(page_.state()).sure_accept());
    select_rows({jump});
    page_._delete_rules();
    ASSERT_EQ(asked_.size(), 3u);
    EXPECT_EQ(asked_[2].args.commands, QStringList{"sudo iptables -D 'INPUT' -j TVSSH"});
    // INPUT accepts by policy: the jump is no way in of its own.
    EXPECT_TRUE(asked_[2].args.warning.isEmpty()) << asked_[2].args.warning.toStdString();
    expect_login_works();
    answer_ = true;  // INPUT accepts by policy here: the login survives
    page_._delete_rules();
    wait_idle();
    EXPECT_EQ(toasts_.back(), "success: Rule deleted") << toasts_.back().toStdString();
    EXPECT_TRUE(judge_current(page_.state()).sure_accept());
    expect_login_works();
}

TEST_F(UfwPage, NoWayToRootOffersNoChange) {
    open(fw_session("TV_USER_CSH"));
    EXPECT_EQ(page_.status_line()->text(),
              "Only root can read the firewall rules. Set a sudo password in the connection "
              "settings.");
    EXPECT_FALSE(page_.add_button()->isEnabled());
    EXPECT_FALSE(page_.toggle_button()->isEnabled());
}

TEST(FirewallPageStandIn, FirewalldZonesRichRulesAndWarnings) {
    TV_NEED_NETNS();
    reset_namespace();
    FirewallScreen page;
    std::vector<Asked> asked;
    page.ask = [&](const QString& title, const QString& message, const ConfirmArgs& a) {
        asked.push_back({title, message, a});
        return false;
    };
    page.set_session(fw_session("TV_USER_FIREWALLD"));
    ASSERT_TRUE(spin_until([&] { return !page.loading(); }, 30000));
    ASSERT_EQ(page.state().backend, "firewalld");
    EXPECT_TRUE(page.notes_line()->text().startsWith(
        "The higher-priority tool is not active, so we manage firewalld"));
    EXPECT_FALSE(page.zone_list()->isHidden());
    EXPECT_EQ(page.zone_list()->count(), 9);
    EXPECT_EQ(page.zone_list()->currentText(), "public");
    const auto cell = [&](int row, int column) {
        return page.model()->index(row, column).data().toString();
    };
    EXPECT_EQ(cell(5, FirewallRuleModel::COL_TARGET), "http  (v6)");
    EXPECT_EQ(cell(4, FirewallRuleModel::COL_ACTION), "reject");
    // "#" numbers the entries rather than repeating them.
    EXPECT_EQ(cell(0, FirewallRuleModel::COL_NUM), "1");
    EXPECT_EQ(cell(0, FirewallRuleModel::COL_TARGET), "8080/tcp");
    EXPECT_EQ(cell(4, FirewallRuleModel::COL_NUM), "5");

    page.zone_list()->setCurrentIndex(page.zone_list()->findText("internal"));
    ASSERT_TRUE(spin_until([&] { return !page.loading(); }, 30000));
    EXPECT_EQ(page.state().zone, "internal");
    page.refresh();
    ASSERT_TRUE(spin_until([&] { return !page.loading(); }, 30000));
    EXPECT_EQ(page.zone_list()->currentText(), "internal");
    EXPECT_EQ(page.model()->rowCount(), 3);

    page.port_field()->setText("8080");
    page._add_rule();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args.commands,
              (QStringList{"sudo firewall-cmd --permanent --zone='internal' --add-port='8080/tcp'",
                           "sudo firewall-cmd --reload"}));
    page._toggle_firewall();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].title, "Disable firewall?");
    EXPECT_EQ(asked[1].args.commands, QStringList{"sudo systemctl stop firewalld"});
    EXPECT_TRUE(asked[1].args.warning.endsWith(
        "reachable from outside. Stopping the firewalld service does not always remove rules "
        "from the kernel — check the result afterwards."));
    page.set_session(nullptr);
}

TEST(FirewallPageStates, StatusPrecedenceAndNoBackend) {
    FirewallScreen page;
    FirewallState s;
    s.backend = "ufw";
    s.backends = {{"ufw", true, false}, {"firewalld", false, false}, {"iptables", true, true}};
    s.no_root = true;
    s.error = "ERROR: You need to be root to run this script";
    page._on_loaded(s);
    EXPECT_TRUE(page.status_line()->text().startsWith("Only root can read"));
    EXPECT_FALSE(page.add_button()->isEnabled());
    s.no_root = false;
    page._on_loaded(s);
    EXPECT_EQ(page.status_line()->text(), "Error: ERROR: You need to be root to run this script");
    EXPECT_TRUE(page.add_button()->isEnabled());
    EXPECT_EQ(page.backend_list()->itemText(1), "iptables — active");

    for (const bool nft : {true, false}) {
        FirewallState none;
        none.nft_only = nft;
        page._on_loaded(none);
        EXPECT_TRUE(page.status_line()->text().startsWith(nft ? "This server only has nft"
                                                              : "Neither ufw, firewalld"));
        EXPECT_TRUE(page.badge()->text().isEmpty());
        EXPECT_FALSE(page.add_button()->isEnabled());
        EXPECT_FALSE(page.toggle_button()->isEnabled());
        EXPECT_EQ(page.model()->rowCount(), 0);
    }
}

// The tool's policy word in the page's language; one it does not know as is.
TEST(FirewallPageStates, IncomingPolicyInEveryLanguage) {
    struct Case {
        const char* language;
        const char* word;
        const char* shown;
    };
    const Case cases[] = {
        {"en", "deny", "UFW: 0 rules, incoming policy — deny."},
        {"uk", "deny", "UFW: 0 правил, вхідна політика — заборона."},
        {"ru", "deny", "UFW: 0 правил, входящая политика — запрет."},
        {"ru", "DROP", "UFW: 0 правил, входящая политика — отбрасывание."},
        {"uk", "ACCEPT", "UFW: 0 правил, вхідна політика — прийняття."},
        {"uk", "limit", "UFW: 0 правил, вхідна політика — limit."},
    };
    for (const Case& c : cases) {
        i18n::set_language(c.language);
        FirewallScreen page;
        FirewallState s;
        s.backend = "ufw";
        s.default_in = c.word;
        page._on_loaded(s);
        EXPECT_EQ(page.status_line()->text(), QString::fromUtf8(c.shown)) << c.language;
    }
    i18n::set_language("en");
}

TEST(FirewallPageStates, TenThousandRulesShowQuickly) {
    FirewallState s;
    s.backend = "iptables";
    for (int i = 0; i < 10000; ++i) {
        Rule r;
        r.handle = QString::number(i + 1);
        r.chain = "INPUT";
        r.port = QString::number(1000 + i);
        r.proto = "tcp";
        r.action = "allow";
        r.raw = "-A INPUT -p tcp --dport " + r.port + " -j ACCEPT";
        s.rules.push_back(r);
    }
    FirewallScreen page;
    page.resize(1200, 700);
    page.show();
    ThreadCpuTimer timer;
    timer.start();
    page._on_loaded(s);
    page.repaint();
    // Ten times the 200 ms target: bench/ has the tight figure.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(page.model()->rowCount(), 10000);
    EXPECT_EQ(page.status_line()->text(), "iptables: 10000 rules, incoming policy — unknown.");
}

// The form's hints read whole in every language, and the source field takes
// the page's own word for "any".
// Under the theme's style sheet, whose padding and font the hint must fit in.
TEST(FirewallPageStates, HintsFitInEveryLanguage) {
    theme::apply_theme(*qApp);
    for (const char* code : {"en", "uk", "ru"}) {
        SCOPED_TRACE(code);
        i18n::set_language(code);
        FirewallScreen page;
        page.show();
        for (QLineEdit* field : {page.port_field(), page.source_field()}) {
            QStyleOptionFrame option;
            option.initFrom(field);
            const int frame =
                field->style()
                    ->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(0, 0), field)
                    .width();
            const int text = field->fontMetrics().horizontalAdvance(field->placeholderText());
            EXPECT_GE(field->width() - frame, text) << field->placeholderText().toStdString();
        }
        EXPECT_TRUE(
            page.source_field()->placeholderText().startsWith(i18n::tr("firewall.source_any")));
    }
    i18n::set_language("en");
}

}  // namespace
}  // namespace tv::test
