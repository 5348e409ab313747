#pragma once

// Every change judged by the state it leaves: would a new SSH connection
// like this one still be accepted after it? One evaluator per backend
// answers; anything it cannot tell is no pass.

#include <vector>

#include "core/admin/firewall_changes.h"
#include "core/admin/firewall_state.h"
#include "core/admin/firewall_verdict.h"

namespace tv::firewall {

struct Change {
    enum class Kind { ENABLE, DISABLE, DELETE, ADD };
    Kind kind = Kind::ADD;
    std::vector<Rule> rules;  // DELETE
    RuleRequest request;      // ADD
};

// The answer for `state.via` on the state after `change`.
Finding judge_change(const FirewallState& state, const Change& change);
// The answer as things stand.
Finding judge_current(const FirewallState& state);

// The iptables lines ufw writes for a request, in ufw's chains of that
// family; none when the request's source is of the other family.
QStringList ufw_request_lines(const RuleRequest& request, bool v6);

}  // namespace tv::firewall
