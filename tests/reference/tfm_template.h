#pragma once
/// The names a screen template of deploy/tfm declares: its controls and the events it reports.

#include <fstream>
#include <string>
#include <vector>

namespace eqir::test {

struct TTemplateNames {
    std::vector<std::string> Controls;
    std::vector<std::string> Events;
    bool Read = false;
};

/// The control names of the template's second block and the event names of its third.
inline TTemplateNames ReadTemplateNames(const std::string& file) {
    TTemplateNames names;
    std::ifstream in(file);
    if (!in)
        return names;
    names.Read = true;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    int block = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "{") {
            ++block;
            // Property, event name and kind per event.
            if (block == 3)
                for (std::size_t j = i + 1; j + 2 < lines.size() && lines[j] != "}"; j += 3)
                    names.Events.push_back(lines[j + 1]);
        }
        if (block == 2 && lines[i] == "Name" && i + 1 < lines.size())
            names.Controls.push_back(lines[i + 1]);
    }
    return names;
}

} // namespace eqir::test
