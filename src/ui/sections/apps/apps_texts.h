#pragma once

// The Apps page's decisions that need no widget: sizes, which installed
// packages are listed and in what order, what a removal's confirmation says
// and asks for, and the command lines a run on several servers shows.

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "core/admin/packages_inventory.h"
#include "core/admin/packages_ops.h"
#include "core/admin/packages_progress.h"
#include "ui/widgets/core_texts.h"

namespace tv::apps {

// The shared size form in the interface language ("1.5 KB", "1,5 КБ");
// empty for 0 or less.
QString human_size(qint64 size, const texts::SizeWords& words = texts::SizeWords());

// What the page shows of one log line: at most SHOWN_LINE characters, the
// rest replaced by an ellipsis. Lines of any length arrive; none reaches a
// widget or a pattern whole.
inline constexpr qsizetype SHOWN_LINE = 2000;
QString shown_line(const QString& line);

struct InstalledFilter {
    bool manual_only = true;
    bool updates_only = false;
    QString text;  // matched in lower case against the name and the description
};

// The rows of the installed table: updates first, then the rest, each group
// by name in plain character order. The manual rule applies only when the
// inventory knows who installed what.
std::vector<const packages::Package*> visible_installed(const packages::Inventory& inventory,
                                                        const InstalledFilter& filter);

// Whom a removal affects and what it must ask for.
struct RemovalQuestion {
    QString details;
    QString warning;       // empty: none
    QString require_text;  // empty: no typed name
};
inline constexpr int EXTRAS_SHOWN = 20;
inline constexpr int TYPED_ABOVE = 10;  // more removed packages than this ask for the name

// The asked names and the preview's removed ones are both checked against
// the protected list: a preview that failed removes nothing, yet removing a
// protected package must still be typed out.
// `reinstalled`: asked names left half-installed, which the removal installs
// again first; the details then name each step of the command.
RemovalQuestion removal_question(const packages::Plan& plan, const QStringList& asked,
                                 const QStringList& reinstalled = {});

// The repair's question: dpkg's own step, and the packages it installs
// again (`again`, those dpkg cannot finish), each step named.
struct RepairQuestion {
    QString message;
    QString details;
};
RepairQuestion repair_question(const QStringList& again);

// A removal on several servers, judged by what each server's dry run would
// remove (a typed name like "openssh-serv*" or "linux-*" names nothing
// itself): a protected or essential package there, or a server whose dry
// run failed or is not supported, asks for the warning and the typed name. A server
// without a plan (nullopt) does not run.
std::optional<RemovalQuestion> fleet_removal_question(
    const QString& package, const std::vector<std::optional<packages::Plan>>& plans);

// One command line per distinct line of the servers' profiles, in order;
// servers without a usable profile give none; nothing at all gives the
// "known once detected" text.
QString fleet_command_preview(const std::vector<std::optional<packages::ServerProfile>>& profiles,
                              const QString& action, const QString& package);

// The translated label of an action ("install" -> "Install").
QString action_label(const QString& action);
// The action as the subject of a report ("Installation — done." in
// Ukrainian and Russian, where the label is a verb).
QString action_noun(const QString& action);
// The text of a progress phase; an unknown one reads as installing.
QString phase_text(const QString& phase);
// The title and hint keys of a failure code; unknown codes use "unknown".
QString error_title(const QString& code);
QString error_hint(const QString& code);
// The hint for a failure: for a refusal by sudo, the one that fits what
// sudo said (a login outside the sudoers file cannot be helped by a password).
QString failure_hint(const packages::Failure& failure);
// Whether the server said that this login may not use sudo at all.
bool sudo_refused(const packages::Failure& failure);
// The failure box: title, hint, the evidence line when there is one, the exit
// code, or that none came when the command never reported one (-1).
QString failure_text(const packages::Failure& failure, int exit_code);

}  // namespace tv::apps
