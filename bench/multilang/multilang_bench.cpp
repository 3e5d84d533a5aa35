// Translation speed: 1,000,000 keys against a dictionary of 50,000 entries in five columns,
// through TranslateKey on one thread. Nine keys in ten have a text in the wanted language, the
// others fall back to the base text or to the default. Prints look-ups per second (best of a
// few runs) and the time to load the dictionary file.

#include "multilang/translation.h"
#include "platform/value_stream.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int Entries = 50000;
constexpr int Lookups = 1000000;
constexpr int Runs = 3;
constexpr const char* Columns[] = {"Unilang:", "Unitext:", "English:", "German:", "French:"};

std::string Key(int i) {
    return "FM3Unit" + std::to_string(i % 97) + ".Item." + std::to_string(i);
}

// Entry i has every text, except that each tenth has no German text.
std::string DictionaryBytes() {
    using eqir::TValueWriter;
    TValueWriter w;
    w.WriteString("MLstream");
    w.WriteListBegin();
    for (const char* name : Columns) {
        w.WriteString(name), w.WriteString(name), w.WriteString(std::string(name).substr(0, 2));
        w.WriteInteger(0), w.WriteBoolean(true), w.WriteBoolean(false);
        w.WriteInteger(140), w.WriteBoolean(false);
    }
    w.WriteListEnd();
    w.WriteListBegin();
    int german = 0;
    for (int i = 0; i < Entries; ++i) {
        w.WriteListBegin();
        w.WriteInteger(i), w.WriteInteger(i), w.WriteInteger(i);
        w.WriteInteger(i % 10 == 0 ? -1 : german++);
        w.WriteInteger(i);
        w.WriteListEnd();
    }
    w.WriteListEnd();
    const char* prefixes[] = {"", "Base text ", "English text ", "Deutscher Text ", "Texte "};
    for (int c = 0; c < 5; ++c) {
        w.WriteListBegin();
        for (int i = 0; i < Entries; ++i)
            if (c != 3 || i % 10 != 0)
                w.WriteString(c == 0 ? Key(i) : prefixes[c] + std::to_string(i));
        w.WriteListEnd();
    }
    return w.Release();
}

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

} // namespace

int main() {
    using namespace eqir;
    char folder[] = "/tmp/bench_multilang_XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::string file = std::string(folder) + "/bench.lgf";
    {
        std::ofstream out(file, std::ios::binary);
        out << DictionaryBytes();
    }

    InitMultiLanguage();
    auto start = std::chrono::steady_clock::now();
    MainMultiLanguage()->SetFileName(file);
    const double loadSeconds = Seconds(start);

    // Keys drawn over the whole dictionary; one in twenty is not in it at all.
    std::vector<std::string> keys;
    keys.reserve(Lookups);
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < Lookups; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        keys.push_back(i % 20 == 0 ? "Missing.Key." + std::to_string(x % Entries)
                                   : Key(static_cast<int>(x % Entries)));
    }

    const std::string def = "Default text";
    double best = 1e30;
    std::size_t checksum = 0;
    for (int run = 0; run < Runs; ++run) {
        start = std::chrono::steady_clock::now();
        for (const auto& key : keys)
            checksum += TranslateKey(key, def, UnilangId, 3).size();
        best = std::min(best, Seconds(start));
    }
    DoneMultiLanguage();
    ::unlink(file.c_str());
    ::rmdir(folder);

    std::printf("dictionary: %d entries x %zu columns, loaded in %.1f ms\n", Entries,
                std::size(Columns), loadSeconds * 1000);
    std::printf("TranslateKey: %d look-ups in %.3f s, %.2f million look-ups per second "
                "(one thread, best of %d; checksum %zu)\n",
                Lookups, best, Lookups / best / 1e6, Runs, checksum);
    return 0;
}
