/*
 * Switches a section between a centred hint and its real content, depending on whether a session
 * is held. The base constructor builds only the hint; the derived constructor then adds the
 * content through init_content, and set_session later flips between the two and tells the subclass
 * through its hooks.
 */
#include "ui/widgets/session_page.h"

#include <QLabel>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "core/i18n.h"

namespace tv {

SessionPage::SessionPage(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground, true);
    layout_ = new QStackedLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);

    placeholder_ = new QWidget(this);
    placeholder_->setAttribute(Qt::WA_StyledBackground, true);
    auto* box = new QVBoxLayout(placeholder_);
    placeholder_label_ = new QLabel(i18n::tr("session_page.connect_first"), placeholder_);
    placeholder_label_->setObjectName("Subtitle");
    placeholder_label_->setAlignment(Qt::AlignCenter);
    placeholder_label_->setWordWrap(true);
    box->addWidget(placeholder_label_, 1, Qt::AlignCenter);
    layout_->addWidget(placeholder_);
    layout_->setCurrentWidget(placeholder_);
}

void SessionPage::init_content() {
    Q_ASSERT(content_ == nullptr);
    if (content_) return;
    content_ = build_content();
    // A null result becomes an empty widget, so content() is valid once this has run.
    if (!content_) content_ = new QWidget(this);
    content_->setAttribute(Qt::WA_StyledBackground, true);
    layout_->addWidget(content_);
    // Ends on the placeholder whatever session is held, so init_content has to come before
    // set_session.
    layout_->setCurrentWidget(placeholder_);
}

bool SessionPage::showing_content() const {
    return content_ && layout_->currentWidget() == content_;
}

void SessionPage::set_session(std::shared_ptr<SSHSession> session) {
    session_ = std::move(session);
    if (!session_) {
        layout_->setCurrentWidget(placeholder_);
        on_session_cleared();
        return;
    }
    // The switch comes before the hook, so on_session_ready can already write into a visible page.
    if (content_) layout_->setCurrentWidget(content_);
    on_session_ready();
}

UnavailablePage::UnavailablePage(QWidget* parent) : SessionPage(parent) {
    // The class is final, so the virtual call made here reaches its own build_content.
    init_content();
}

QWidget* UnavailablePage::build_content() {
    auto* page = new QWidget(this);
    auto* box = new QVBoxLayout(page);
    auto* label = new QLabel(i18n::tr("session_page.not_available"), page);
    label->setObjectName("Subtitle");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    box->addWidget(label, 1, Qt::AlignCenter);
    return page;
}

}  // namespace tv
