/*
 * Splits a command text into words in one pass over its characters, tracking an open quote and
 * whether a word has begun.
 */
#include "foundation/command_line.h"

namespace eqir {

std::vector<std::string> SplitCommandLine(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false; // a word (possibly empty, from "") has begun
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && static_cast<unsigned char>(c) <= ' ') {
            // Runs of separators add no word; only a begun word, even the empty one from "", is
            // kept.
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

} // namespace eqir
