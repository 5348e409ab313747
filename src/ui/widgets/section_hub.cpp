/*
 * Lets sections use each other without direct references by keeping callbacks under names. Each
 * offer sits beside a guarded pointer to its owner, and a request tests that pointer before the
 * call, so once the owner is destroyed the request fails as if nothing had been offered.
 */
#include "ui/widgets/section_hub.h"

namespace tv {

SectionHub::SectionHub(QObject* parent) : QObject(parent) {}

void SectionHub::offer_text(const QString& name, QObject* owner, TextSource source) {
    texts_.insert(name, TextOffer{owner, std::move(source)});
}

QString SectionHub::text(const QString& name) const {
    const auto it = texts_.constFind(name);
    // A dead owner's entry stays in the map until the name is offered again.
    if (it == texts_.constEnd() || !it->owner || !it->source) return {};
    return it->source();
}

void SectionHub::offer_commands(QObject* owner, CommandSink sink) {
    command_owner_ = owner;
    commands_ = std::move(sink);
}

bool SectionHub::insert_command(const QString& text, bool run) const {
    if (!command_owner_ || !commands_) return false;
    return commands_(text, run);
}

void SectionHub::offer_action(const QString& name, QObject* owner, Action action) {
    actions_.insert(name, ActionOffer{owner, std::move(action)});
}

bool SectionHub::run_action(const QString& name) const {
    const auto it = actions_.constFind(name);
    if (it == actions_.constEnd() || !it->owner || !it->action) return false;
    return it->action();
}

}  // namespace tv
