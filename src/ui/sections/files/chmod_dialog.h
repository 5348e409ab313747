/*
 * Gives the caller a value to read, not an action: file_pane.cpp passes in the current mode, runs
 * the dialog and reads mode() and recursive() once it was accepted.
 */
#pragma once

// Choosing a file's permission bits in four linked forms: boxes, special
// bits, an octal field and two read-only echoes. Changes nothing on disk.

#include <QDialog>
#include <QMap>
#include <QPair>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace tv::files {

class ChmodDialog : public QDialog {
    Q_OBJECT
  public:
    ChmodDialog(const QString& path, uint32_t mode, bool is_dir, QWidget* parent = nullptr);

    uint32_t mode() const;
    bool recursive() const;
    void set_mode(uint32_t bits);

    QLineEdit* octal_field() const { return octal_; }
    QLabel* ls_label() const { return ls_; }
    QLabel* summary_label() const { return summary_; }
    // QMap::value() gives a null pointer for a pair that has no box, so an unknown shift or bit
    // yields null and not a new map entry.
    QCheckBox* box(int shift, int bit) const { return grid_.value({shift, bit}); }
    QCheckBox* special_box(uint32_t bit) const { return specials_.value(bit); }
    QCheckBox* recursive_box() const { return recursive_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fit_height();
    void box_toggled();
    void octal_edited(const QString& text);
    void refresh_labels(uint32_t bits);

    bool is_dir_;
    bool updating_ = false;
    QMap<QPair<int, int>, QCheckBox*> grid_;
    QMap<uint32_t, QCheckBox*> specials_;
    QLineEdit* octal_;
    QLabel* ls_;
    QLabel* summary_;
    // Starts as null, so a caller of recursive_box() has to be ready for that.
    QCheckBox* recursive_ = nullptr;
};

}  // namespace tv::files
