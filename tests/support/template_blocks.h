#pragma once
/// The parts of a built-in form template that tests check against the screen serving it: the
/// class of each control, the bindings of control events to server events, and the INPUT names
/// each server event is sent with.

#include "controls/resources.h"
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace eqir::test {

struct TemplateBlocks {
    std::map<std::string, std::string> ClassOf;
    std::map<std::string, std::string> Bindings;
    std::map<std::string, std::vector<std::string>> Inputs;
};

/// Reads the template resource (for example "FMCopy_tfm").
inline TemplateBlocks ReadTemplate(const char* resource) {
    std::string text;
    EXPECT_TRUE(LoadResourceText(resource, text)) << resource;
    const TStringList lines(text);
    TemplateBlocks blocks;
    int i = 6;
    while (i < lines.Count() && lines[i] == "[") {
        blocks.ClassOf[lines[i + 6]] = lines[i + 2];
        while (i < lines.Count() && lines[i] != "]")
            ++i;
        ++i;
    }
    for (i += 3; i + 2 < lines.Count() && lines[i] != "}"; i += 3)
        blocks.Bindings[lines[i]] = lines[i + 1];
    for (i += 3; i < lines.Count() && lines[i] != "}";) {
        std::vector<std::string>& values = blocks.Inputs[lines[i]];
        for (i += 2; i < lines.Count() && lines[i] != "]"; ++i)
            values.push_back(lines[i]);
        ++i;
    }
    return blocks;
}

} // namespace eqir::test
