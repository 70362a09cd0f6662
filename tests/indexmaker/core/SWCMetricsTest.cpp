/*
 * Pins the exact numeric results of the SWCMetrics helpers: derived colours, gradient bands, menu
 * entry sizes and text layout, mnemonic lookup, status-bar part edges and grip dots, and the
 * fallback for a saved placement. Each expectation is a fixed value, so any change in a formula
 * shows up as an exact mismatch.
 */
#include "indexmaker/core/SWCMetrics.h"

#include <gtest/gtest.h>

TEST(SWCMetricsTest, DerivedColours) {
    const SWCColor face{212, 208, 200}, highlight{0, 120, 215};
    // For face 212,208,200 the headroom to 255 is 43,47,55, and the expected rises 8,9,11 each
    // equal a truncated fifth of it.
    EXPECT_EQ(SoftFaceColor(face), (SWCColor{220, 217, 211}));
    EXPECT_EQ(MenuSelectColor(highlight), (SWCColor{174, 204, 227}));
    // 53,52,50: headroom 202, 202 - trunc(0.018 * 202) = 199.
    EXPECT_EQ(MenuBackColor(face), (SWCColor{252, 251, 249}));
    // 0,15,26: headroom 229, 229 - trunc(0.47 * 229) = 122.
    EXPECT_EQ(MenuSelectBorderColor(highlight), (SWCColor{122, 137, 148}));
    // White has no headroom, so lightening it by any fraction leaves it white.
    EXPECT_EQ(LightenColor({255, 255, 255}, 0, 0.5), (SWCColor{255, 255, 255}));
    // Each channel ends 10 lower, with 5 and 10 both held at 0.
    EXPECT_EQ(FromWhiteEndColor({212, 5, 10}), (SWCColor{202, 0, 0}));
}

TEST(SWCMetricsTest, GradientBands) {
    int from = -1, to = -1;
    // The expected pairs equal trunc(band*length/256) and trunc((band+1)*length/256): for length
    // 512, band 7 spans 14 to 16, while band 0 of length 100 is empty at 0 to 0.
    GradientBand(100, 0, &from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 0);
    GradientBand(100, 255, &from, &to);
    EXPECT_EQ(from, 99);
    EXPECT_EQ(to, 100);
    GradientBand(512, 7, &from, &to);
    EXPECT_EQ(from, 14);
    EXPECT_EQ(to, 16);
    // The last band stops one step short of the end colour.
    EXPECT_EQ(GradientBandColor({255, 255, 255}, {0, 0, 0}, 255), (SWCColor{1, 1, 1}));
    // Band 128 is halfway: 200*128/256 = 100 and 100*128/256 = 50; band 255 above gives 255 -
    // trunc(255*255/256) = 1.
    EXPECT_EQ(GradientBandColor({0, 0, 0}, {200, 100, 0}, 128), (SWCColor{100, 50, 0}));
}

TEST(SWCMetricsTest, MenuEntrySizes) {
    EXPECT_EQ(MeasureMenuEntry(SWC_MENU_SEPARATOR, false, {80, 16}), (SWCSize{10, 6}));
    EXPECT_EQ(MeasureMenuEntry(40001, true, {0, 0}), (SWCSize{100, 25}));
    EXPECT_EQ(MeasureMenuEntry(40001, false, {60, 16}), (SWCSize{102, 25}));
    // A submenu entry is the text width plus 17 plus the text height, with the text height kept.
    EXPECT_EQ(MeasureMenuEntry(SWC_MENU_SUBMENU, false, {60, 30}), (SWCSize{60 + 17 + 30, 30}));
    // A menu bar entry keeps the text size unchanged.
    EXPECT_EQ(MeasureMenuEntry(SWC_MENU_BAR, false, {48, 17}), (SWCSize{48, 17}));
}

TEST(SWCMetricsTest, MenuTextWithAccelerator) {
    // The tab splits the name from the accelerator; the text starts at left + height + 1 + 6 and
    // ends 15 short of the right edge.
    SWCMenuTextLayout t = LayoutMenuText("打开文件...(&O)\tCtrl+O", 0, 200, 25);
    EXPECT_EQ(t.name, "打开文件...(&O)");
    EXPECT_EQ(t.accel, "Ctrl+O");
    EXPECT_EQ(t.textLeft, 0 + 25 + 1 + 6);
    EXPECT_EQ(t.textRight, 185);
    EXPECT_EQ(LayoutMenuText("退出(&X)", 10, 100, 20).accel, "");
}

TEST(SWCMetricsTest, MenuCharacters) {
    const std::vector<SWCMenuEntryInfo> menu = {{40001, true, true, "打开文件...(&O)"},
                                                {40010, true, true, "退出(&X)"}};
    // The result packs 2 in the upper 16 bits and the entry index in the lower ones; 'o' matches
    // &O regardless of case.
    EXPECT_EQ(MenuCharResult(menu, 'X'), (2L << 16) | 1);
    EXPECT_EQ(MenuCharResult(menu, 'o'), (2L << 16) | 0);
    EXPECT_EQ(MenuCharResult(menu, 'q'), -1);
    // Separators, entries that are not owner-drawn and entries without a record never match.
    const std::vector<SWCMenuEntryInfo> skipped = {{0, true, true, "&x"}, {5, false, true, "&x"}, {6, true, false, "&x"}};
    EXPECT_EQ(MenuCharResult(skipped, 'x'), -1);
    // With two ampersands the later one wins and its letter comes back in lower case; a trailing
    // ampersand gives 0.
    EXPECT_EQ(MenuMnemonic("a&b&C"), 'c');
    EXPECT_EQ(MenuMnemonic("none&"), 0);
    // & becomes _, a doubled && becomes a plain &, and a literal _ is doubled so the toolkit shows
    // it.
    EXPECT_EQ(MenuMnemonicToToolkit("文件(&F)"), "文件(_F)");
    EXPECT_EQ(MenuMnemonicToToolkit("A && B_c"), "A & B__c");
}

TEST(SWCMetricsTest, StatusBarPartsAndGrip) {
    // Edges step back 20 pixels from width - 20 and stop at 0: for 30, 10 is kept while -10 and
    // -30 become 0.
    EXPECT_EQ(StatusBarPartEdges(600, 3), (std::vector<int>{540, 560, 580}));
    EXPECT_EQ(StatusBarPartEdges(30, 3), (std::vector<int>{0, 0, 10}));
    const std::vector<SWCPoint> dots = StatusBarGripDots(600, 24);
    // Three rows of dots, 3, 2 and 1 wide, at width - 11, - 7 and - 3 and height - 2, - 7 and -
    // 12, forming a triangle in the corner.
    const std::vector<SWCPoint> want = {{589, 22}, {593, 22}, {597, 22}, {593, 17}, {597, 17}, {597, 12}};
    EXPECT_EQ(dots, want);
}

TEST(SWCMetricsTest, PlacementFallback) {
    // A 600 by 400 window, as 812 - 212 and 570 - 170.
    const SWCRect def{212, 170, 812, 570};
    EXPECT_EQ(DefaultPlacement(), def);
    struct Case {
        SWCRect saved;
        SWCRect want;
    };
    const Case cases[] = {
        {{-5, 100, 700, 500}, def},   // a negative left value
        {{0, 0, 0, 0}, def},          // nothing saved: every value counts as 0
        {{10, 10, 0, 400}, def},      // right not positive
        {{10, 10, 400, -1}, def},     // bottom not positive
        {{0, 0, 640, 480}, {0, 0, 640, 480}},
        {{300, 200, 900, 700}, {300, 200, 900, 700}},
    };
    // Zero left and top are kept; a negative left, or a right or bottom that is not positive,
    // falls back to the default.
    for (const Case& c : cases)
        EXPECT_EQ(PlacementOrDefault(c.saved), c.want) << c.saved.left << "," << c.saved.top;
}
