#pragma once
/// A session stand-in for control tests: it records OUTPUT items as the answer text writes
/// their values, serves INPUT from a table and runs registered handlers by name.

#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/control_session.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

using OutputItems = std::vector<std::pair<std::string, std::string>>;

struct LessText {
    bool operator()(const std::string& a, const std::string& b) const {
        return CompareText(a, b) < 0;
    }
};

class FakeControlSession : public IControlSession {
public:
    void AddOutput(const std::string& name, const Variant& value) override {
        if (name == FailOn) {
            throw Exception("output refused: " + name);
        }
        std::string text =
            value.Kind() == VarKind::Boolean ? (value.AsBoolean() ? "1" : "0") : value.AsString();
        Output.emplace_back(name, std::move(text));
    }
    void AddOutputArray(const std::string& name, const std::vector<Variant>& items) override {
        std::string text;
        for (std::size_t i = 0; i < items.size(); ++i) {
            text += (i ? "<|>" : "") + items[i].AsString();
        }
        AddOutput(name, Variant(text));
    }
    std::string GetInputStr(const std::string& name) override {
        auto it = Input.find(name);
        return it == Input.end() ? std::string() : it->second;
    }
    std::int32_t GetInputInt(const std::string& name) override {
        return StrToIntDef(GetInputStr(name), 0);
    }
    void SetUserHandler(const std::string& name, TControlHandler handler) override {
        HandlerOrder.push_back(name);
        Handlers[name] = std::move(handler);
    }
    void RemoveUserHandler(const std::string& name) override {
        Removed.push_back(name);
        Handlers.erase(name);
    }
    void RegisterDataList(const std::string& name, TDGDataListServer* grid) override {
        DataLists.emplace(name, grid);
    }
    void UnregisterDataList(const std::string& name) override { DataLists.erase(name); }

    /// Runs the handler of an event name; false when none is registered.
    bool Fire(const std::string& name) {
        auto it = Handlers.find(name);
        if (it == Handlers.end()) {
            return false;
        }
        it->second();
        return true;
    }
    /// The OUTPUT items appended since the last call, then forgets them.
    OutputItems TakeOutput() { return std::exchange(Output, {}); }

    OutputItems Output;
    std::map<std::string, std::string, LessText> Input;
    std::map<std::string, TControlHandler, LessText> Handlers;
    std::vector<std::string> HandlerOrder;
    std::vector<std::string> Removed;
    std::map<std::string, TDGDataListServer*, LessText> DataLists;
    /// AddOutput of this name raises, to show how callers clean up.
    std::string FailOn;
};

} // namespace eqir::test
