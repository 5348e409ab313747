#pragma once

// Worst cases for the agent's diff and the reply renderer, shared by their
// tests (the output still holds) and their benchmarks (what they cost).

#include <QString>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

struct DiffPair {
    const char* name;
    std::string before;
    std::string after;
};

// Three characters of a 64-letter alphabet and a line end: 4 bytes a line.
inline std::string short_line(int i) {
    static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
    return {digits[(i / 4096) % 64], digits[(i / 64) % 64], digits[i % 64], '\n'};
}

// Each about 256 KB a side, the largest file the agent reads.
inline std::vector<DiffPair> hostile_diff_pairs() {
    std::vector<DiffPair> pairs;
    DiffPair rewritten{"64,000 four-byte lines, all rewritten", {}, {}};
    DiffPair reversed{"64,000 four-byte lines, reversed", {}, {}};
    for (int i = 0; i < 64000; ++i) {
        rewritten.before += short_line(i);
        rewritten.after += short_line(i + 100000);
        reversed.before += short_line(i);
        reversed.after += short_line(63999 - i);
    }
    pairs.push_back(std::move(rewritten));
    pairs.push_back(std::move(reversed));
    pairs.push_back({"256,000 blank lines against 128,000 x lines", std::string(256000, '\n'), {}});
    for (int i = 0; i < 128000; ++i)
        pairs.back().after += "x\n";
    // Every other line of the blank file becomes an x: long runs of equal
    // lines on many diagonals.
    DiffPair interleaved{
        "128,000 blank lines, every other one an x", std::string(256000, '\n'), {}};
    for (int i = 0; i < 128000; ++i)
        interleaved.after += i % 2 ? "x\n" : "\n";
    pairs.push_back(std::move(interleaved));
    return pairs;
}

// A 256 KB configuration with one line in a hundred edited, one removed and
// one added: what an agent's edit of a large file looks like.
inline DiffPair ordinary_large_edit() {
    DiffPair pair{"256 KB configuration, 3% of lines edited", {}, {}};
    for (int i = 0; pair.before.size() < 256000; ++i) {
        const std::string line = "option_" + std::to_string(i) + " = value " +
                                 std::to_string(i * 7919 % 1000) + "  # note\n";
        pair.before += line;
        if (i % 100 == 5) {
            pair.after += "option_" + std::to_string(i) + " = changed\n";
        } else if (i % 100 == 50) {
            continue;
        } else {
            pair.after += line;
            if (i % 100 == 70) pair.after += "added_" + std::to_string(i) + " = yes\n";
        }
    }
    return pair;
}

// Replies that made the inline rules quadratic, each about 320 KB (the
// unclosed ones 64 KB on one line).
inline std::vector<std::pair<const char*, QString>> hostile_replies() {
    std::vector<std::pair<const char*, QString>> replies;
    replies.emplace_back("\"__a \" x 80,000", QString("__a ").repeated(80000));
    replies.emplace_back("\"**a \" x 80,000", QString("**a ").repeated(80000));
    replies.emplace_back("unclosed ** on a 64 KB line", "**" + QString("word ").repeated(13000));
    replies.emplace_back("unclosed __ on a 64 KB line", "__" + QString("word ").repeated(13000));
    replies.emplace_back("\"*a \" x 80,000", QString("*a ").repeated(107000));
    replies.emplace_back("\"_a \" x 80,000", QString("_a ").repeated(107000));
    replies.emplace_back("\"[\" x 320,000 and one \")\"", QString("[").repeated(320000) + ")");
    replies.emplace_back("\"[a](\" x 64,000", QString("[a](").repeated(80000));
    replies.emplace_back("\"`\" x 320,000", QString("`").repeated(320000));
    replies.emplace_back("\"http://\" x 45,000", QString("http:// ").repeated(40000));
    replies.emplace_back("\"```\" x 100,000", QString("```").repeated(106000));
    replies.emplace_back("320 KB of blanks then a bullet", QString(" ").repeated(320000) + "-");
    replies.emplace_back("\"a\" x 160,000 lines", QString("a\n").repeated(160000));
    replies.emplace_back("\"- a\" x 80,000 bullets", QString("- a\n").repeated(80000));
    return replies;
}

}  // namespace tv::test
