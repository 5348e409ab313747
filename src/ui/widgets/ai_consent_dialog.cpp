/*
 * Asks for agreement before data goes to a provider and records the answer. ensure_consent is the
 * way in: it returns at once if consent is on record, otherwise it runs the dialog modally and
 * stores an acceptance. The dialog itself stores nothing; it only offers its check box to be read
 * after it closes.
 */
#include "ui/widgets/ai_consent_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/ai/ai_config.h"
#include "core/ai/ai_provider.h"
#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace {

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

AIConsentDialog::AIConsentDialog(const std::string& provider, QWidget* parent) : QDialog(parent) {
    const QString label = QString::fromStdString(ai::info(provider).label);
    setModal(true);
    setWindowTitle(i18n::tr("ai.consent_title"));
    setMinimumWidth(540);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);

    auto* header = wrapped(i18n::tr("ai.consent_title"), this);
    header->setObjectName("SectionHeader");
    column->addWidget(header);
    column->addWidget(wrapped(i18n::tr("ai.consent_body", {{"provider", label}}), this));
    for (const char* key : {"ai.consent_point_direct", "ai.consent_point_key",
                            "ai.consent_point_scope", "ai.consent_point_rules"}) {
        column->addWidget(
            wrapped(QString::fromUtf8("•  ") + i18n::tr(key, {{"provider", label}}), this));
    }
    auto* warning = wrapped(i18n::tr("ai.consent_warning"), this);
    // arg() replaces every place of the lowest marker left, so the first call fills both %1 with
    // the colour and the second fills %2 with the radius.
    warning->setStyleSheet(QString("QLabel { color: %1; border: 1px solid %1; border-radius: %2px; "
                                   "padding: 10px; }")
                               .arg(theme::WARNING)
                               .arg(theme::RADIUS_SM));
    column->addWidget(warning);
    remember_ = new QCheckBox(i18n::tr("ai.consent_remember"), this);
    column->addWidget(remember_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(i18n::tr("common.cancel"), this);
    cancel_->setObjectName("Ghost");
    cancel_->setCursor(Qt::PointingHandCursor);
    accept_ = new QPushButton(i18n::tr("ai.consent_accept"), this);
    accept_->setObjectName("Primary");
    accept_->setCursor(Qt::PointingHandCursor);
    // Buttons in a dialog are auto-default, so a focused one would answer Enter. With this off,
    // Enter goes to the default button, Cancel, even while the accept button has the focus.
    accept_->setAutoDefault(false);
    cancel_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(accept_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(accept_, &QPushButton::clicked, this, &QDialog::accept);
    // Enter declines: the focus starts on Cancel.
    QTimer::singleShot(0, cancel_, [b = cancel_] { b->setFocus(); });
    cancel_->setFocus();
}

void AIConsentDialog::showEvent(QShowEvent* event) {
    // Fitted only on the first showing, so a later one keeps the height the window has by then.
    if (!fitted_) {
        fitted_ = true;
        fit_height_to_width(this);
    }
    QDialog::showEvent(event);
}

bool ensure_consent(QWidget* parent, const std::string& provider) {
    if (ai::config::consent_given(provider)) return true;
    AIConsentDialog dialog(provider, parent);
    // Cancel, Escape and closing the window all end here. Nothing is recorded, so the next call
    // asks again.
    if (dialog.exec() != QDialog::Accepted) return false;
    // Called whether or not the box is ticked: the flag decides how long the consent lasts, not
    // whether it counts.
    ai::config::remember_consent(provider, dialog.remember_box()->isChecked());
    return true;
}

}  // namespace tv
