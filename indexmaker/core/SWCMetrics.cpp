/*
 * Plain arithmetic behind the window framework's drawing and layout: fixed system colours and
 * colours derived from them, 256-band gradients, menu-entry sizes, text placement and mnemonics,
 * status-bar edges and grip dots, and a fallback for a saved window rectangle. No function touches
 * the toolkit, and each result depends only on its arguments.
 */
#include "indexmaker/core/SWCMetrics.h"

#include <algorithm>
#include <cctype>

SWCColor SWCSysColor(SWCSysColorIndex index) {
    switch (index) {
    case SWC_COLOR_BTNFACE: return {212, 208, 200};
    case SWC_COLOR_BTNSHADOW: return {128, 128, 128};
    case SWC_COLOR_BTNHIGHLIGHT: return {255, 255, 255};
    case SWC_COLOR_GRAYTEXT: return {128, 128, 128};
    case SWC_COLOR_HIGHLIGHT: return {0, 120, 215};
    }
    // A value outside the enumeration gets black.
    return {};
}

SWCColor LightenColor(SWCColor c, int shift, double factor) {
    // MenuBackColor on {212,208,200}: shifted by 2 gives 53,52,50, so m=53 and t=202; 0.018*202
    // truncates to 3, so s=199 and the result is {252,251,249}.
    int r = c.r >> shift, g = c.g >> shift, b = c.b >> shift;
    int m = std::max(r, std::max(g, b));
    int t = 255 - m;
    int s = t - static_cast<int>(factor * t);
    return {r + s, g + s, b + s};
}

SWCColor MenuBackColor(SWCColor btnFace) { return LightenColor(btnFace, 2, 0.018); }
SWCColor MenuSelectColor(SWCColor highlight) { return LightenColor(highlight, 2, 0.14); }
SWCColor MenuSelectBorderColor(SWCColor highlight) { return LightenColor(highlight, 3, 0.47); }

SWCColor SoftFaceColor(SWCColor f) {
    // For 212: (212+80)*3/4+1 = 220; 208 gives 217 and 200 gives 211.
    auto soft = [](int c) { return (c + 80) * 3 / 4 + 1; };
    return {soft(f.r), soft(f.g), soft(f.b)};
}

SWCColor FromWhiteEndColor(SWCColor c) {
    return {std::max(c.r - 10, 0), std::max(c.g - 10, 0), std::max(c.b - 10, 0)};
}

// Each band ends where the next begins, so the 256 bands tile [0,size) with no gaps. With size
// 100, band 0 is [0,0) and band 255 is [99,100): when size is below 256, many bands are empty.
void GradientBand(int size, int k, int* from, int* to) {
    *from = static_cast<int>(static_cast<double>(k) * size / 256.0);
    *to = static_cast<int>(static_cast<double>(k + 1) * size / 256.0);
}

SWCColor GradientBandColor(SWCColor s, SWCColor e, int k) {
    // Truncating division never quite reaches the end colour: from 0 to 255, band 255 gives 254.
    auto step = [k](int a, int b) { return a + k * (b - a) / 256; };
    return {step(s.r, e.r), step(s.g, e.g), step(s.b, e.b)};
}

// With the default image, a normal entry is max(25, text.cy) high and text.cx+17+max(20, that
// height) wide; for text 60x16, that is 102x25.
SWCSize MeasureMenuEntry(int kind, bool emptyText, SWCSize text, int imageWidth, int imageHeight) {
    if (kind == SWC_MENU_SEPARATOR)
        return {10, 6};
    if (emptyText)
        return {100, imageHeight + 5};
    if (kind == SWC_MENU_BAR)
        return text;
    int height = std::max(imageHeight + 5, text.cy);
    return {text.cx + 17 + std::max(imageWidth, height), height};
}

SWCMenuTextLayout LayoutMenuText(const std::string& text, int itemLeft, int itemRight, int height) {
    SWCMenuTextLayout out;
    std::string::size_type tab = text.find('\t');
    out.name = text.substr(0, tab);
    if (tab != std::string::npos)
        out.accel = text.substr(tab + 1);
    // Skips the image square, which is as wide as the item is tall, plus 7 pixels.
    out.textLeft = itemLeft + height + 1 + 6;
    out.textRight = itemRight - 15;
    return out;
}

int MenuMnemonic(const std::string& text) {
    // Uses the last '&', and a text ending in '&' has no mnemonic.
    std::string::size_type amp = text.rfind('&');
    if (amp == std::string::npos || amp + 1 >= text.size())
        return 0;
    return std::tolower(static_cast<unsigned char>(text[amp + 1]));
}

long MenuCharResult(const std::vector<SWCMenuEntryInfo>& entries, int ch) {
    // Only the low byte of ch counts. The search runs from the last entry back, so of two entries
    // with one mnemonic, the later one wins. Entries with id 0, not owner-drawn or without a
    // record are never chosen. Position 3 gives 0x20003.
    int want = std::tolower(ch & 0xFF);
    for (int pos = static_cast<int>(entries.size()) - 1; pos >= 0; --pos) {
        const SWCMenuEntryInfo& e = entries[pos];
        if (e.id == 0 || !e.ownerDrawn || !e.hasRecord)
            continue;
        int m = MenuMnemonic(e.text);
        if (m != 0 && m == want)
            return (2L << 16) | pos;
    }
    return -1;
}

// "A&&B_C" becomes "A&B__C", and a lone or trailing '&' becomes '_'.
std::string MenuMnemonicToToolkit(const std::string& text) {
    std::string out;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<int> StatusBarPartEdges(int width, int count) {
    // A count of zero or less gives an empty vector.
    std::vector<int> edges(count > 0 ? count : 0);
    int right = width - 20;
    // Width 300 and count 3 give edges 240, 260 and 280; an edge that would fall below 0 is held
    // at 0.
    for (int i = count - 1; i >= 0; --i) {
        edges[i] = std::max(right, 0);
        right -= 20;
    }
    return edges;
}

std::vector<SWCPoint> StatusBarGripDots(int right, int bottom) {
    // A triangle of 3, 2 and 1 dots from the bottom row up, 4 pixels apart across and 5 pixels
    // apart up.
    return {{right - 11, bottom - 2}, {right - 7, bottom - 2}, {right - 3, bottom - 2},
            {right - 7, bottom - 7},  {right - 3, bottom - 7}, {right - 3, bottom - 12}};
}

SWCRect DefaultPlacement() { return {212, 170, 812, 570}; }

SWCRect PlacementOrDefault(const SWCRect& saved) {
    // top is not checked. Any of the three failing gives the default 600x400 rectangle at
    // (212,170).
    if (saved.left < 0 || saved.right <= 0 || saved.bottom <= 0)
        return DefaultPlacement();
    return saved;
}
