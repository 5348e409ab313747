#pragma once

// Colours SQL in an editor: keywords, types, functions, numbers, quoted
// names, strings and comments. It does not parse: later rules simply win over
// earlier ones on the characters they share.

#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <array>

namespace tv {

class SQLHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
  public:
    // Block state: 1 when the line ends inside a block comment.
    static constexpr int IN_COMMENT = 1;

    enum Format { Keyword, Type, Function, Number, Ident, String, Comment, FormatCount };

    explicit SQLHighlighter(QTextDocument* document);

    const QTextCharFormat& format_of(Format f) const { return formats_[f]; }

  protected:
    void highlightBlock(const QString& text) override;

  private:
    std::array<QTextCharFormat, FormatCount> formats_;
};

}  // namespace tv
