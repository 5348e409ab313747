/*
 * Shows a countdown while the credential store is awaited, and builds the notes on secrets that
 * did not open. The notice runs on two timers: a short tick rewrites the seconds, and a slower
 * chain of queries sets prompt_open_, which chooses the wording. Both need an event loop to run
 * during the wait. The button only cancels the wait and does not close the notice. vault_notes()
 * is independent of the widget and turns results that are already known into translated texts.
 */
#include "app/vault_notices.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config.h"
#include "core/i18n.h"
#include "core/keystore.h"
#include "core/servers/connection_store.h"
#include "core/visible_chars.h"

namespace tv::app {
namespace {

// Shorter than a second so that the shown number changes promptly; ticks that leave the text
// unchanged end early in refresh().
constexpr int TICK_MS = 250;
// Server names come from the file: each is cut and only so many are named.
constexpr qsizetype NAME_LIMIT = 60;
constexpr std::size_t NAMED_SERVERS = 10;

QString shown_name(const QString& name) {
    QString out;
    // Working on whole code points keeps surrogate pairs together. A character takes at most two
    // UTF-16 units, so 120 units always hold enough to reach the limit.
    for (const char32_t c : name.left(NAME_LIMIT * 2).toUcs4()) {
        // 60 letters are shown whole; at the 61st the ellipsis is added and the loop ends.
        if (out.size() >= NAME_LIMIT) {
            out += QChar(0x2026);
            break;
        }
        // A space takes the character's place, so the words on both sides stay apart.
        if (c == U'\n' || hides(c))
            out += ' ';
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out.trimmed();
}

}  // namespace

long long seconds_left(const QDeadlineTimer& deadline) {
    const qint64 ms = deadline.remainingTime();
    // Also covers a deadline that never expires, whose remaining time is -1.
    if (ms <= 0) return 0;
    // 1 ms and 1000 ms both give 1, 1001 ms gives 2, so 0 appears only when the time is up.
    return (ms + 999) / 1000;
}

VaultWaitNotice::VaultWaitNotice(const QDeadlineTimer& deadline)
    : deadline_(deadline), text_(new QLabel(this)), go_on_(new QPushButton(this)) {
    setObjectName(KEYRING_NOTICE_NAME);
    setWindowTitle(config::APP_NAME);
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
    setFixedWidth(440);
    text_->setObjectName("Text");
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    go_on_->setText(i18n::tr("keystore.go_on"));
    // The read's wait serves clicks; the read then ends as its time-out would.
    connect(go_on_, &QPushButton::clicked, this, [] { keystore::cancel_wait(); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(14);
    column->addWidget(text_);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(go_on_);
    column->addLayout(row);

    // No main window is up yet: the notice stands in the middle of the screen.
    setAutoFillBackground(true);
    ensurePolished();  // the style sheet's fonts decide the height

    auto* tick = new QTimer(this);
    connect(tick, &QTimer::timeout, this, &VaultWaitNotice::refresh);
    tick->start(TICK_MS);
    // Sets the first text and height at once instead of after the first tick.
    refresh();
    query();
}

void VaultWaitNotice::query() {
    keystore::query_entry_state(QString::fromLatin1(keystore::KEY_VAULT), this,
                                [this](keystore::EntryState state) {
                                    prompt_open_ = state == keystore::EntryState::locked;
                                    refresh();
                                    // The next query is scheduled only from the answer to the last
                                    // one, so they never overlap. The timer is dropped if the
                                    // notice is destroyed first.
                                    QTimer::singleShot(REQUERY_MS, this, [this] { query(); });
                                });
}

void VaultWaitNotice::refresh() {
    const char* key = prompt_open_ ? "keystore.waiting_prompt" : "keystore.waiting";
    const QString text = i18n::tr(key, {{"seconds", seconds_left(deadline_)}});
    if (text_->text() == text) return;
    text_->setText(text);
    // The text may take another line: the height follows, the notice stays centred.
    const int height = heightForWidth(width());
    // heightForWidth() gives -1 when the layout has no height that depends on the width.
    if (height > 0 && height != this->height()) {
        // Must come before the move, since rect() has to hold the new height for the centring.
        setFixedHeight(height);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
}

QStringList vault_notes(const ConnectionStore& store, const auth::VaultNotes& notes) {
    QStringList out;
    const auto unopened = store.with_unopened_secrets();
    if (!unopened.empty()) {
        QStringList names;
        for (std::size_t i = 0; i < unopened.size() && i < NAMED_SERVERS; ++i)
            names << shown_name(display_name(*unopened[i]));
        QString servers = names.join(", ");
        // With 13 unopened servers, ten names are followed by " (+3)".
        if (unopened.size() > NAMED_SERVERS)
            servers += QStringLiteral(" (+%1)").arg(unopened.size() - NAMED_SERVERS);
        // The reason for any store status other than locked or failed.
        const char* reason = "keystore.unopened_key_missing";
        if (notes.store == keystore::ReadStatus::locked)
            reason = "keystore.unopened_locked";
        else if (notes.store == keystore::ReadStatus::failed)
            reason = "keystore.unopened_unavailable";
        out << i18n::tr("keystore.unopened", {{"servers", servers}, {"reason", i18n::tr(reason)}});
    }
    // Independent of the note above: both, either or neither may be returned.
    if (notes.key_file_unreadable)
        out << i18n::tr("keystore.key_file_unreadable", {{"path", config::vault_key_path()}});
    return out;
}

}  // namespace tv::app
