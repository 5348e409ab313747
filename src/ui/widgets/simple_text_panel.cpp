/*
 * Runs a supplied fetch on a worker and shows the text it returns. A new session triggers refresh,
 * as does the button; refresh puts a loading notice in the output box, which the result or an
 * error message later replaces.
 */
#include "ui/widgets/simple_text_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/icons.h"

namespace tv {

SimpleTextPanel::SimpleTextPanel(const QString& title, Fetch fetch, QWidget* parent)
    : SessionPage(parent), title_(title), fetch_(std::move(fetch)), workers_(new WorkerPool(this)) {
    // Must stay in the constructor body: build_content reads title_, which the initialiser list
    // has set by then.
    init_content();
}

QWidget* SimpleTextPanel::build_content() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);

    auto* header = new QHBoxLayout();
    title_label_ = new QLabel(title_, page);
    title_label_->setObjectName("Title");
    // Plain text keeps a title with markup characters from being rendered as HTML.
    title_label_->setTextFormat(Qt::PlainText);
    header->addWidget(title_label_);
    header->addStretch(1);
    refresh_button_ = new QPushButton(std_icon("refresh"), i18n::tr("common.refresh"), page);
    connect(refresh_button_, &QPushButton::clicked, this, &SimpleTextPanel::refresh);
    header->addWidget(refresh_button_);
    column->addLayout(header);

    output_ = new QPlainTextEdit(page);
    output_->setReadOnly(true);
    theme::set_mono_font(output_, 13);
    // The stretch of 1 gives the output box all the height the header leaves.
    column->addWidget(output_, 1);
    return page;
}

void SimpleTextPanel::on_session_ready() {
    refresh();
}

bool SimpleTextPanel::busy() const {
    return workers_->busy();
}

void SimpleTextPanel::refresh() {
    std::shared_ptr<SSHSession> current = session();
    // Returns before the loading notice is written, so without a session or a fetch the old output
    // stays.
    if (!current || !fetch_) return;
    output_->setPlainText(i18n::tr("common.loading"));
    // The worker holds the session and its own copy of the fetch, so neither
    // goes away under a command that outlives this page.
    workers_->run([fetch = fetch_, current] { return fetch(*current); },
                  [this](const QString& text) { output_->setPlainText(text); },
                  [this](const QString& message) {
                      // A failure replaces the output too, so the loading notice does not linger.
                      output_->setPlainText(i18n::tr("common.error", {{"error", message}}));
                  });
}

}  // namespace tv
