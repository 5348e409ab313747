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

namespace tv::apps {

// "1.5 KB"; empty for 0 or less; GB is the last unit.
QString human_size(qint64 size);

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
RemovalQuestion removal_question(const packages::Plan& plan, const QStringList& asked);

// A protected package removed on several servers: the warning and the name.
std::optional<RemovalQuestion> fleet_removal_question(const QString& package);

// One command line per distinct line of the servers' profiles, in order;
// servers without a usable profile give none; nothing at all gives the
// "known once detected" text.
QString fleet_command_preview(const std::vector<std::optional<packages::ServerProfile>>& profiles,
                              const QString& action, const QString& package);

// The translated label of an action ("install" -> "Install").
QString action_label(const QString& action);
// The text of a progress phase; an unknown one reads as installing.
QString phase_text(const QString& phase);
// The title and hint keys of a failure code; unknown codes use "unknown".
QString error_title(const QString& code);
QString error_hint(const QString& code);
// The failure box: title, hint, the evidence line when there is one, the exit code.
QString failure_text(const packages::Failure& failure, int exit_code);

}  // namespace tv::apps
