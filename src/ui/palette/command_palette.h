#pragma once

// One small window from which the user reaches servers, the current tab's
// sections, actions and snippets by a few typed letters. It knows nothing of
// them: a provider hands it a fresh list of entries at every opening, and each
// entry carries its own action.

#include <QDialog>
#include <QLineEdit>
#include <QStringList>
#include <QStyledItemDelegate>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QTextDocument;

namespace tv {

struct PaletteItem {
    QString id;    // unique; the key of the recent list
    QString kind;  // "server", "snippet", "section" or "action"
    QString title;
    QString subtitle;
    QString keywords;
    QString icon = "bolt";
    QString badge;
    // Looks what it acts on up when it runs: the palette may outlive it.
    std::function<void(bool alt)> invoke;
    bool enabled = true;
    QString disabled_reason;
    QString alt_hint;
    int _score = 0;
    std::vector<int> _positions;
};

inline constexpr const char* _RECENT_KEY = "palette_recent";
inline constexpr int _RECENT_MAX = 12;
inline constexpr int _MAX_RESULTS = 40;
inline constexpr int _ROW_HEIGHT = 48;
inline constexpr int _RECENT_BONUS = 6;
inline constexpr int _DISABLED_PENALTY = 30;
inline constexpr int _PAGE_STEP = 8;
inline constexpr int _PALETTE_WIDTH = 660;

int _kind_priority(const QString& kind);
QString _kind_label(const QString& kind);

// The entries to show, in order: with an empty query the recent ones first,
// then by kind; otherwise by fuzzy score. At most _MAX_RESULTS.
std::vector<PaletteItem> rank(const std::vector<PaletteItem>& items, const QString& query,
                              const std::optional<QStringList>& recent = std::nullopt);

// The recent ids from the settings, newest first; anything but a list reads as none.
QStringList _read_recent();
void _remember(const QString& id);
// (current + step) as a non-negative remainder; -1 without rows.
int _wrap(int current, int step, int count);

QString palette_shortcut_text();

class _SearchEdit : public QLineEdit {
    Q_OBJECT
  public:
    using QLineEdit::QLineEdit;

  signals:
    void navigate(int step);
    void accepted(bool ctrl);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Tab and Shift+Tab move the selection: focus never leaves the field.
    bool focusNextPrevChild(bool) override { return false; }
};

class CommandPalette;

class _ResultDelegate : public QStyledItemDelegate {
  public:
    explicit _ResultDelegate(CommandPalette* palette);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  private:
    CommandPalette* palette_;
};

class CommandPalette : public QDialog {
    Q_OBJECT
  public:
    using Provider = std::function<std::vector<PaletteItem>()>;

    CommandPalette(Provider provider, QWidget* parent = nullptr);
    ~CommandPalette() override;

    void open_palette(const QString& prefill = {});

    _SearchEdit* search_field() const { return search_; }
    QListWidget* list() const { return list_; }
    QLabel* empty_label() const { return empty_; }
    QLabel* key_hint() const { return key_hint_; }
    QLabel* alt_hint() const { return alt_hint_; }
    const std::vector<PaletteItem>& results() const { return results_; }
    int current_row() const;
    // The title's rich text of a result row, laid out once per ranking.
    QTextDocument* _title_document(int row, int width) const;

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    void refilter();
    void navigate(int step);
    void run_current(bool alt);
    void update_alt_hint();
    void reset_key_hint();
    void place();

    Provider provider_;
    std::vector<PaletteItem> items_;
    QStringList recent_;  // read once per opening, not at every keystroke
    std::vector<PaletteItem> results_;
    mutable std::vector<std::unique_ptr<QTextDocument>> documents_;
    _SearchEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* key_hint_ = nullptr;
    QLabel* alt_hint_ = nullptr;
};

}  // namespace tv
