// A grid over 1,000,000 in-memory rows: time of one 50-row page at many offsets (best, mean,
// worst), alone and as a whole "DLS_" event (values parsed, routed, answer written), and of
// sorting by each column. Prints milliseconds and seconds.

#include "foundation/config.h"
#include "foundation/memory_text_stream.h"
#include "platform/sysutils.h"
#include "server/grid/dg_data_list_server.h"
#include "server/session/server_user.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One million rows; each row's Id is derived from this count, and the Name order check walks every
// one of them.
constexpr std::int32_t RowCount = 1000000;
constexpr std::int32_t PageRows = 50;
constexpr std::int32_t Columns = 5;
// This count includes the four fixed offsets listed in Run; random offsets fill the rest.
constexpr int PageSamples = 2000;

// One stored row. Grid columns 0 to 4 map to these fields in this order.
struct Address {
    std::int32_t Id;
    std::string Name;
    std::string City;
    double Fee;
    std::int32_t Year;
};

/// The rows stay where they are; sorting reorders an index.
class AddressGrid : public eqir::TDGDataListServer {
public:
    // Takes the rows by move. order_ starts as the identity, so display row n is rows_[n] until
    // the first Sort.
    AddressGrid(eqir::TServerUser& user, std::vector<Address> rows)
        : TDGDataListServer(user), rows_(std::move(rows)), order_(rows_.size()) {
        std::iota(order_.begin(), order_.end(), 0);
    }

    // Maps the display row through order_ to a stored row and formats one column as text. A row at
    // or past the end, or an unknown column, returns without touching text or attr1. Only the Name
    // column sets attr1: 3 when the Id is divisible by 7, GridAttrUnset otherwise. The last two
    // attribute outputs are never written.
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t&,
                 std::int32_t&, std::string& text) override {
        if (static_cast<std::size_t>(row) >= order_.size()) {
            return;
        }
        const Address& a = rows_[order_[static_cast<std::size_t>(row)]];
        switch (column) {
        case 0:
            text = eqir::IntToStr(a.Id);
            break;
        case 1:
            text = a.Name;
            attr1 = a.Id % 7 == 0 ? 3 : eqir::GridAttrUnset;
            break;
        case 2:
            text = a.City;
            break;
        case 3:
            text = eqir::FloatToStr(a.Fee);
            break;
        case 4:
            text = eqir::IntToStr(a.Year);
            break;
        default:
            break;
        }
    }

    // Each column picks a key function. Only the text columns pass a member pointer for a full
    // comparison on ties, since equal numeric keys already mean equal values. An unknown column
    // returns false and leaves the order unchanged.
    bool Sort(std::int32_t column, char direction) override {
        switch (column) {
        case 0:
            SortBy(
                direction, [](const Address& a) { return IntKey(a.Id); }, nullptr);
            return true;
        case 1:
            SortBy(
                direction, [](const Address& a) { return TextKey(a.Name); }, &Address::Name);
            return true;
        case 2:
            SortBy(
                direction, [](const Address& a) { return TextKey(a.City); }, &Address::City);
            return true;
        case 3:
            SortBy(
                direction, [](const Address& a) { return FloatKey(a.Fee); }, nullptr);
            return true;
        case 4:
            SortBy(
                direction, [](const Address& a) { return IntKey(a.Year); }, nullptr);
            return true;
        default:
            return false;
        }
    }

private:
    /// An order-preserving 64-bit key per row decides most comparisons without touching the
    /// rows; only texts with equal first eight letters are compared in full.
    struct Keyed {
        std::uint64_t Key;
        std::uint32_t Row;
    };

    // Adding 2^31 maps signed to unsigned and keeps the order: INT32_MIN becomes 0, -1 becomes
    // 2147483647, 0 becomes 2147483648.
    static std::uint64_t IntKey(std::int32_t v) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v) + 2147483648LL);
    }
    // For a negative double every bit is flipped, so a larger magnitude gets a smaller key. A
    // non-negative double gets its sign bit set, so it sorts above every negative. For example,
    // -0.0 becomes 0x7FFF...FFFF, just below +0.0 at 0x8000...0000.
    static std::uint64_t FloatKey(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return (bits >> 63) ? ~bits : bits | (1ULL << 63);
    }
    // Packs the first eight bytes big-endian, with the first letter in the top byte. ASCII
    // lowercase is folded to uppercase, so "abc" and "ABC" share a key. Short texts are padded
    // with zero bytes, so "Ab" sorts before "Abc".
    static std::uint64_t TextKey(const std::string& s) {
        std::uint64_t key = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const unsigned char c = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
            key = key << 8 | static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        return key;
    }

    // Computes keys once per row, walking the current display order, then stable-sorts them. Ties
    // on the key go to CompareText for text columns and otherwise keep their previous relative
    // order. So a sort by Year that follows a sort by Fee leaves rows in Fee order within each
    // year.
    template <class KeyFn> void SortBy(char direction, KeyFn key, std::string Address::*text) {
        std::vector<Keyed> keyed(order_.size());
        for (std::size_t i = 0; i < order_.size(); ++i) {
            keyed[i] = {key(rows_[order_[i]]), order_[i]};
        }
        auto less = [&](const Keyed& l, const Keyed& r) {
            if (l.Key != r.Key) {
                return l.Key < r.Key;
            }
            return text && eqir::CompareText(rows_[l.Row].*text, rows_[r.Row].*text) < 0;
        };
        // Descending swaps the arguments instead of reversing the sorted result, so rows that
        // compare equal keep their previous order rather than flipping.
        if (direction == 'D') {
            std::stable_sort(keyed.begin(), keyed.end(),
                             [&](const Keyed& l, const Keyed& r) { return less(r, l); });
        } else {
            std::stable_sort(keyed.begin(), keyed.end(), less);
        }
        // Only order_ is rewritten; the Address rows never move.
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            order_[i] = keyed[i].Row;
        }
    }

    // Filled once by the constructor and never reordered.
    std::vector<Address> rows_;
    // order_[displayRow] is an index into rows_.
    std::vector<std::uint32_t> order_;
};

// Draws a length in [minLen, maxLen] and fills it with lowercase ASCII letters, then capitalises
// the first letter, e.g. "Kqzbe".
std::string Word(std::mt19937& rng, int minLen, int maxLen) {
    std::uniform_int_distribution<int> len(minLen, maxLen);
    std::uniform_int_distribution<int> letter(0, 25);
    std::string w(static_cast<std::size_t>(len(rng)), 'a');
    for (char& c : w) {
        c = static_cast<char>('a' + letter(rng));
    }
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

// The fixed seed gives the same rows on every run. Ids run from 1,000,000 down to 1. Fee is whole
// cents between 0 and 100000.00. Name is two words joined by a space.
std::vector<Address> MakeRows() {
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<int> cents(0, 10000000);
    std::uniform_int_distribution<int> year(1950, 2026);
    std::vector<Address> rows;
    rows.reserve(RowCount);
    for (std::int32_t i = 0; i < RowCount; ++i) {
        rows.push_back({RowCount - i, Word(rng, 5, 12) + " " + Word(rng, 4, 10), Word(rng, 4, 14),
                        cents(rng) / 100.0, year(rng)});
    }
    return rows;
}

// Reads every display row's Name through GetCell and fails at the first neighbouring pair that
// CompareText finds descending. previous starts empty, and the swap reuses both buffers instead of
// copying.
bool NamesAscending(AddressGrid& grid) {
    std::string previous, text;
    for (std::int32_t row = 0; row < RowCount; ++row) {
        std::int32_t a1 = -1, a2 = -1, a3 = -1;
        text.clear();
        grid.GetCell(1, row, a1, a2, a3, text);
        if (eqir::CompareText(previous, text) > 0) {
            return false;
        }
        previous.swap(text);
    }
    return true;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

/// Timings of a run, in milliseconds.
struct Spread {
    std::vector<double> Ms;
    void Add(double ms) { Ms.push_back(ms); }
    /// The timing that `share` of the runs do not exceed.
    double Quantile(double share) {
        // Sorts Ms in place, then takes the index share*(n-1), truncated. With 2000 samples, 0
        // gives the best, 1 gives the worst and 0.99 gives index 1979.
        std::sort(Ms.begin(), Ms.end());
        return Ms[static_cast<std::size_t>(share * static_cast<double>(Ms.size() - 1))];
    }
    double Mean() const { return std::accumulate(Ms.begin(), Ms.end(), 0.0) / Ms.size(); }
    // Counts the samples strictly above limit.
    std::size_t Over(double limit) const {
        return static_cast<std::size_t>(
            std::count_if(Ms.begin(), Ms.end(), [&](double ms) { return ms > limit; }));
    }
};

// Times pages unsorted, sorts by each column, then times pages again on the final order. Only a
// Name column out of order returns 1; the limits are printed beside the figures.
int Run(eqir::TServerUser& session, AddressGrid& grid) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int32_t> offset(0, RowCount - PageRows);
    // The fixed offsets are the first page, the middle, the last full page, and a start 10 rows
    // before the end, so 40 of that page's 50 rows lie past the last row.
    std::vector<std::int32_t> offsets = {0, RowCount / 2, RowCount - PageRows, RowCount - 10};
    while (offsets.size() < PageSamples) {
        offsets.push_back(offset(rng));
    }

    std::size_t answerBytes = 0;
    auto pages = [&](const char* label) {
        Spread alone, event;
        for (std::int32_t first : offsets) {
            auto start = Clock::now();
            grid.GetData(first, PageRows, Columns);
            alone.Add(Ms(Clock::now() - start));
            // Cleared between the direct call and the event, so the event's answer does not carry
            // what GetData wrote.
            session.Output.Clear();

            eqir::TMemoryTextStream values;
            // The literal 50 and 5 repeat PageRows and Columns. "ddgAddr" in the event name
            // matches the name main registers the grid under.
            values.Lines.SetText("{\r\n;\r\nBeginRow\r\n" + eqir::IntToStr(first) +
                                 "\r\n;\r\nCount\r\n50\r\n;\r\nCol\r\n5\r\n;\r\n}\r\n");
            start = Clock::now();
            auto answer = session.ExecuteEvent("DLS_ddgAddr_OnGetData", values);
            event.Add(Ms(Clock::now() - start));
            // Only the size of the last answer is kept for printing.
            answerBytes = answer ? answer->Lines.Text().size() : 0;
        }
        for (auto [what, t] : {std::pair{"GetData", &alone}, std::pair{"whole event", &event}}) {
            std::printf("%s, %d rows x %d columns of %d rows (%s), %zu offsets: best %.3f ms, "
                        "mean %.3f ms, 99th percentile %.3f ms, worst %.3f ms, over 1 ms: %zu\n",
                        what, PageRows, Columns, RowCount, label, t->Ms.size(), t->Quantile(0),
                        t->Mean(), t->Quantile(0.99), t->Quantile(1), t->Over(1.0));
        }
        std::printf("last answer %zu bytes\n", answerBytes);
        // Returns the worse of the two worst timings, which feeds the final "worst page" line.
        return std::max(alone.Quantile(1), event.Quantile(1));
    };

    double worstPage = pages("unsorted");
    double worstSort = 0;
    const char* names[Columns] = {"Id", "Name", "City", "Fee", "Year"};
    for (std::int32_t col = 0; col < Columns; ++col) {
        const auto start = Clock::now();
        // Directions alternate D, A, D, A, D, and each sort starts from the order the previous one
        // left.
        grid.Sort(col, col % 2 ? 'A' : 'D');
        const double s = Ms(Clock::now() - start) / 1000;
        worstSort = std::max(worstSort, s);
        std::printf("Sort by %s (%c): %.3f s\n", names[col], col % 2 ? 'A' : 'D', s);
        // Name is the column sorted ascending, which is the direction NamesAscending checks.
        if (col == 1 && !NamesAscending(grid)) {
            std::printf("Sort by Name: rows out of order\n");
            return 1;
        }
    }
    // This pass runs on the order left by the last sort, Year descending.
    worstPage = std::max(worstPage, pages("sorted"));
    std::printf("worst page %.3f ms (limit 1 ms), worst sort %.3f s (limit 1.5 s)\n", worstPage,
                worstSort);
    return 0;
}

} // namespace

int main() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char folder[] = "/tmp/eqir-bench-grid-XXXXXX";
    if (!mkdtemp(folder)) {
        return 1;
    }
    const std::string root = folder;
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/log");
    // Points the program path into the temporary bin folder; it is reset to empty before the
    // folder is removed.
    eqir::OverrideProgramPath(root + "/bin/eqir3-server");
    int rc = 0;
    {
        // The inner block destroys grid and session before the path is reset and the folder
        // removed. grid is declared after session, so it is destroyed first, after being
        // unregistered below.
        eqir::TServerUser session(nullptr);
        session.IsLoggedIn = true;
        AddressGrid grid(session, MakeRows());
        session.AddDGDataListServer("ddgAddr", grid);
        session.Output.Clear();
        rc = Run(session, grid);
        session.RemoveDGDataListServer("ddgAddr");
    }
    eqir::OverrideProgramPath({});
    std::filesystem::remove_all(root);
    return rc;
}
