#pragma once
// The window framework's arithmetic, kept apart from the toolkit so it can be checked without a
// display: derived colours, gradient bands, menu-entry measuring and mnemonics, status-bar parts and
// grip, and the saved window rectangle.
#include <cstdint>
#include <string>
#include <vector>

struct SWCColor {
    int r = 0, g = 0, b = 0;
    bool operator==(const SWCColor& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct SWCSize {
    int cx = 0, cy = 0;
    bool operator==(const SWCSize& o) const { return cx == o.cx && cy == o.cy; }
};

struct SWCPoint {
    int x = 0, y = 0;
    bool operator==(const SWCPoint& o) const { return x == o.x && y == o.y; }
};

struct SWCRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const SWCRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

// System colours the framework paints with (the classic desktop scheme).
enum SWCSysColorIndex { SWC_COLOR_BTNFACE, SWC_COLOR_BTNSHADOW, SWC_COLOR_BTNHIGHLIGHT, SWC_COLOR_GRAYTEXT,
                        SWC_COLOR_HIGHLIGHT };
SWCColor SWCSysColor(SWCSysColorIndex index);

// Lightens toward white: each channel shifted right by shift, then all raised by what is left of the
// headroom above the brightest channel after taking factor of it.
SWCColor LightenColor(SWCColor c, int shift, double factor);
SWCColor MenuBackColor(SWCColor btnFace);
SWCColor MenuSelectColor(SWCColor highlight);
SWCColor MenuSelectBorderColor(SWCColor highlight);
SWCColor SoftFaceColor(SWCColor btnFace);
// The end colour of the gradients that start from white: 10 below c per channel, never below 0.
SWCColor FromWhiteEndColor(SWCColor c);

// Gradients are painted in 256 bands: band k covers [from, to) of size and has its own colour.
void GradientBand(int size, int k, int* from, int* to);
SWCColor GradientBandColor(SWCColor start, SWCColor end, int k);

// Owner-drawn menu entries.
enum : int {
    SWC_MENU_SUBMENU = -2,
    SWC_MENU_SEPARATOR = -3,
    SWC_MENU_BAR = -4,
};
constexpr int kSWCMenuImageWidth = 20;
constexpr int kSWCMenuImageHeight = 20;

// The entry's size from its kind, whether its text is empty and the size the text measures.
SWCSize MeasureMenuEntry(int kind, bool emptyText, SWCSize text, int imageWidth = kSWCMenuImageWidth,
                         int imageHeight = kSWCMenuImageHeight);

// Where an entry's text goes: the part before a tab left-aligned from textLeft, the part after it
// right-aligned so that it ends at textRight.
struct SWCMenuTextLayout {
    std::string name;
    std::string accel;  // empty without a tab
    int textLeft = 0;
    int textRight = 0;
};
// itemLeft, itemRight and height: the item rectangle; the text area starts after the image square.
SWCMenuTextLayout LayoutMenuText(const std::string& text, int itemLeft, int itemRight, int height);

struct SWCMenuEntryInfo {
    int id = 0;
    bool ownerDrawn = true;
    bool hasRecord = true;
    std::string text;  // "&" before the mnemonic
};
// The mnemonic of a text: the character after its last "&", lower-cased; 0 when it has none.
int MenuMnemonic(const std::string& text);
// A typed character against an open menu: (2 << 16 | position) for the entry it executes, or -1 when
// no entry has that mnemonic (the message then gets default processing).
long MenuCharResult(const std::vector<SWCMenuEntryInfo>& entries, int ch);
// Converts "&File" to the toolkit's "_File" (a literal "_" doubled, "&&" kept as one "&").
std::string MenuMnemonicToToolkit(const std::string& text);

// Status-bar parts: right edges of count parts in a bar of the given width.
std::vector<int> StatusBarPartEdges(int width, int count);
// The six dots of the size grip in a client rectangle ending at right, bottom.
std::vector<SWCPoint> StatusBarGripDots(int right, int bottom);

// The saved window rectangle, or the default one when what was saved cannot be a window.
SWCRect PlacementOrDefault(const SWCRect& saved);
SWCRect DefaultPlacement();
