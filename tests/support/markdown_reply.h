#pragma once

// A model reply of 64 KB with 20 code blocks and the usual inline marks, for
// the renderer's time bound (test) and its cost (bench).

#include <QString>

namespace tv::test {

inline QString long_markdown_reply() {
    QString text;
    for (int i = 0; i < 20; ++i) {
        text += "## Step " + QString::number(i) +
                "\nSome **bold** text with `code` and https://x.org/" + QString::number(i) +
                "\n- item *one*\n1. item two\n```bash\n";
        for (int j = 0; j < 25; ++j)
            text += "echo line " + QString::number(j) + " | grep x\n";
        text += "```\n";
    }
    while (text.size() < 64 * 1024)
        text += "Filler paragraph with _italic_ words and more words.\n";
    return text;
}

}  // namespace tv::test
