/*
 * Runs a real FirewallScreen with its two callbacks replaced before any session is attached. A
 * test opens a session, waits until the page is neither loading nor applying, drives it, then
 * compares what the callbacks stored.
 */
#pragma once

// The firewall page under test: its questions and notices recorded instead
// of shown, answered as the test says.

#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QTableView>
#include <vector>

#include "support/test_env.h"
#include "ui/sections/firewall/firewall_rule_model.h"
#include "ui/sections/firewall/firewall_screen.h"

namespace tv::test {

struct Asked {
    QString title;
    QString message;
    ConfirmArgs args;
};

class Page : public ::testing::Test {
  protected:
    void SetUp() override {
        page_.ask = [this](const QString& title, const QString& message, const ConfirmArgs& a) {
            asked_.push_back({title, message, a});
            return answer_;
        };
        // Kind goes first: text "Rule added" of kind "success" is kept as "success: Rule added".
        page_.notify = [this](const QString& text, const QString& kind) {
            toasts_.push_back(kind + ": " + text);
        };
        page_.resize(1200, 700);
    }
    // Members die in reverse order, asked_ and toasts_ before page_, so the session is dropped
    // while the callbacks can still write to them.
    void TearDown() override { page_.set_session(nullptr); }

    bool idle() const { return !page_.loading() && !page_.applying(); }
    void wait_idle(int ms = 30000) {
        // A timeout fails the test but returns from this helper only; the caller runs on.
        ASSERT_TRUE(spin_until([&] { return idle(); }, ms));
    }
    void open(std::shared_ptr<SSHSession> session) {
        page_.set_session(std::move(session));
        wait_idle();
    }
    QString cell(int row, int column) const {
        return page_.model()->index(row, column).data().toString();
    }
    void select_rows(std::initializer_list<int> rows) {
        // Select only adds rows, so earlier ones must go first; an empty list just clears.
        page_.table()->clearSelection();
        for (int row : rows)
            page_.table()->selectionModel()->select(
                page_.model()->index(row, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    FirewallScreen page_;
    std::vector<Asked> asked_;
    std::vector<QString> toasts_;
    // Read at each question, so a test may change it between steps.
    bool answer_ = true;
};

}  // namespace tv::test
