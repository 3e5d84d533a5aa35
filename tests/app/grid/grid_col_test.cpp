/*
 * Exercises TGridCol through table-driven cases, each run on a fresh object so no state carries
 * over. SetWidthText parses comma-separated widths that GetWidthText re-emits in normalised form,
 * and Width and IsVisible read them per column. SetSortColumn rewrites the two-character
 * SortState. SetTitles splits a '|'-separated list, and SetFixed toggles bits of FixedColumns.
 */
#include "app/grid/grid_col.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir::test {
namespace {

// A width's sign stores visibility: "1,-4,3" is kept as written, yet Width(1) reports 4 and
// IsVisible(1) is false. Zero, non-numbers (stored back as "0"), absent and negative columns all
// read as hidden with width 0. Only the first ten values are kept.
TEST(GridColTest, WidthTextRoundTripsAndMarksHiddenColumns) {
    struct Case {
        const char* name;
        std::string text;
        std::string stored;
        int column;
        int width;
        bool visible;
    };
    const Case cases[] = {
        {"default application widths", "3,3,8,1,1,1,3,1,5", "3,3,8,1,1,1,3,1,5", 2, 8, true},
        {"negative width is hidden, absolute width kept", "1,-4,3", "1,-4,3", 1, 4, false},
        {"zero width is hidden", "0,2", "0,2", 0, 0, false},
        {"one above zero is shown", "0,1", "0,1", 1, 1, true},
        {"not a number counts as hidden", "2,abc,4", "2,0,4", 1, 0, false},
        {"blanks around values are dropped", " 2 , 7", "2,7", 1, 7, true},
        {"column past the list", "1,1", "1,1", 2, 0, false},
        {"negative column", "1,1", "1,1", -1, 0, false},
        {"empty text: no columns", "", "", 0, 0, false},
        {"ten columns kept", "1,2,3,4,5,6,7,8,9,10", "1,2,3,4,5,6,7,8,9,10", 9, 10, true},
        {"eleventh column dropped", "1,2,3,4,5,6,7,8,9,10,11", "1,2,3,4,5,6,7,8,9,10", 9, 10, true},
    };
    // Each case builds its own TGridCol so earlier width text cannot leak into the next
    // expectation.
    for (const Case& c : cases) {
        TGridCol cols;
        cols.SetWidthText(c.text);
        EXPECT_EQ(cols.GetWidthText(), c.stored) << c.name;
        EXPECT_EQ(cols.Width(c.column), c.width) << c.name;
        EXPECT_EQ(cols.IsVisible(c.column), c.visible) << c.name;
    }
}

// The text is cut to MaxWidthTextLength before it is split on commas, so a comma-free run of nines
// yields exactly one entry, and since that overflows an int it is stored as "0".
TEST(GridColTest, AnOverlongWidthTextIsCutBeforeSplitting) {
    TGridCol cols;
    cols.SetWidthText(std::string(MaxWidthTextLength + 100, '9'));
    ASSERT_EQ(cols.Count(), 1);
    EXPECT_EQ(cols[0], "0"); // far beyond an int: not a number
}

// SortState is one column digit followed by A or D; only columns 0 to 9 fit a single digit, so 10
// and -1 leave the previous state untouched.
TEST(GridColTest, SetSortColumnFlipsTheSameColumnAndKeepsTheDirectionForAnother) {
    struct Case {
        const char* name;
        std::string before;
        int column;
        std::string after;
    };
    const Case cases[] = {
        {"no sort yet: ascending", "", 3, "3A"},
        {"same column ascending flips", "3A", 3, "3D"},
        {"same column descending flips", "3D", 3, "3A"},
        {"another column keeps descending", "3D", 6, "6D"},
        {"another column keeps ascending", "3A", 0, "0A"},
        {"column 9 is the last digit", "", 9, "9A"},
        {"column 10 changes nothing", "2D", 10, "2D"},
        {"negative column changes nothing", "2D", -1, "2D"},
    };
    for (const Case& c : cases) {
        TGridCol cols;
        cols.SortState = c.before;
        cols.SetSortColumn(c.column);
        EXPECT_EQ(cols.SortState, c.after) << c.name;
    }
}

// Titles ending in ".png" get type 2 and lose the extension, others get type 0, and columns
// outside the list give type 0 with an empty title.
TEST(GridColTest, TitlesWithPicturesDropTheirExtension) {
    TGridCol cols;
    cols.SetTitles("Last saved|Reference|errorSmall.png|Attachment.png|Status");
    ASSERT_EQ(cols.Titles.Count(), 5);
    struct Case {
        int column;
        int type;
        std::string title;
    };
    const Case cases[] = {
        {0, 0, "Last saved"}, {2, 2, "errorSmall"}, {3, 2, "Attachment"},
        {4, 0, "Status"},     {5, 0, ""},           {-1, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cols.TitleType(c.column), c.type) << c.column;
        EXPECT_EQ(cols.Title(c.column), c.title) << c.column;
    }
    cols.SetTitles("");
    EXPECT_EQ(cols.Titles.Count(), 0);
    // Empty segments still count, so "a||b" gives three titles while the empty string gives none.
    cols.SetTitles("a||b");
    EXPECT_EQ(cols.Titles.Count(), 3);
}

// FixedColumns covers columns 0 to 255; SetFixed ignores 256 and -1, leaving five bits set, and
// passing false clears a bit.
TEST(GridColTest, FixedColumnsCoverZeroTo255) {
    TGridCol cols;
    EXPECT_TRUE(cols.FixedColumns.none());
    for (int column : {1, 3, 4, 5, 255})
        cols.SetFixed(column);
    cols.SetFixed(256);
    cols.SetFixed(-1);
    EXPECT_EQ(cols.FixedColumns.count(), 5u);
    EXPECT_TRUE(cols.IsFixed(255));
    EXPECT_FALSE(cols.IsFixed(2));
    EXPECT_FALSE(cols.IsFixed(256));
    cols.SetFixed(3, false);
    EXPECT_FALSE(cols.IsFixed(3));
}

} // namespace
} // namespace eqir::test
