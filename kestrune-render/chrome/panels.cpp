/*
 * Wraps text into positioned lines and draws two panels with Dear ImGui. Each layout function
 * measures with the font and fills in a rectangle and line positions; the matching draw function
 * opens a window at that rectangle and writes to its draw list at those positions, so ImGui's own
 * item layout plays no part. The lines are views into the wrapped text, which must stay alive and
 * unchanged from layout to draw.
 */
#include "kestrune-render/chrome/panels.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace kestrune::render::chrome {
namespace {

using win::OverlayFont;

constexpr float kStoppedRounding = 12.0f;
constexpr float kStoppedStroke = 1.0f;
constexpr float kSignStroke = 2.2f;
constexpr float kSignHalfWidth = 13.0f;
constexpr float kSignApex = 13.0f;       // above the box's centre
constexpr float kSignBase = 11.05f;      // below it
constexpr float kSignTextDrop = 2.0f;    // the "!" sits this far below the centre
constexpr float kMessageRounding = 8.0f;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Unmultiplied, as the toolkit takes colours.
constexpr Rgba kStoppedFill{44, 18, 18, 230};
constexpr Rgba kStoppedBorder{200, 60, 60, 180};
constexpr Rgba kSignColour{255, 160, 100, 255};
constexpr Rgba kLabelColour{255, 210, 200, 255};
constexpr Rgba kMessageText{210, 215, 230, 255};

// The message panel's fill is given premultiplied; the toolkit's colours
// are premultiplied when its meshes are converted, so it gets the
// unmultiplied colour that comes back to exactly this.
constexpr Rgba kMessageFillPremultiplied{10, 11, 16, 215};
constexpr std::uint8_t unmultiply(std::uint8_t c, std::uint8_t a) {
  // Adding a / 2 makes the integer division round to nearest. For the red channel, (10 * 255 +
  // 107) / 215 = 2657 / 215 gives 12. An alpha of 0 would divide by zero.
  return static_cast<std::uint8_t>((static_cast<unsigned>(c) * 255 + a / 2) / a);
}
constexpr Rgba kMessageFill{unmultiply(kMessageFillPremultiplied.r, kMessageFillPremultiplied.a),
                            unmultiply(kMessageFillPremultiplied.g, kMessageFillPremultiplied.a),
                            unmultiply(kMessageFillPremultiplied.b, kMessageFillPremultiplied.a),
                            kMessageFillPremultiplied.a};
// Rounding to eight bits in both directions can lose a step, so the round trip is proved at
// compile time. A new fill colour that does not survive it stops the build.
static_assert(win::premultiply_channel(kMessageFill.r, kMessageFill.a) == kMessageFillPremultiplied.r);
static_assert(win::premultiply_channel(kMessageFill.g, kMessageFill.a) == kMessageFillPremultiplied.g);
static_assert(win::premultiply_channel(kMessageFill.b, kMessageFill.a) == kMessageFillPremultiplied.b);

constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus;
// ImGui hides the text from "##" on and uses the name as the window's identity, so the two names
// must differ.
constexpr const char* kStoppedArea = "##kestrune-stopped";
constexpr const char* kMessageArea = "##kestrune-message";

ImVec4 colour(const Rgba& c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

float font_size(OverlayFont f) { return win::kOverlayFontSizes[static_cast<std::size_t>(f)]; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Length of a UTF-8 character judged by its first byte: 0xC2 gives 2, 0xE2 gives 3. A stray
// continuation byte counts as 1, so the result is never 0 and wrap can rely on it to move forward.
std::size_t scalar_bytes(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The toolkit's own word wrap, line by line; blanks where a line breaks
// belong to neither line.
void wrap(const ImFont& font, float size, std::string_view text, float wrap_width, std::vector<TextLine>& lines) {
  lines.clear();
  // The wrap call takes a scale relative to the font's base size, whereas CalcTextSizeA below
  // takes the size itself.
  const float scale = size / font.FontSize;
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s < end) {
    const char* para_end = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    if (para_end == nullptr) para_end = end;
    // An empty paragraph skips the wrap call and still yields a line of its own: "a\n\nb" becomes
    // "a", an empty line and "b". A line feed at the very end adds no line.
    const char* eol = s == para_end ? s : font.CalcWordWrapPositionA(scale, s, para_end, wrap_width);
    // Guarantees progress, since with eol left at s the loop would never end. Limiting it to
    // para_end keeps a cut-off character from reaching past the paragraph.
    if (eol <= s && s < para_end) {
      // Not even one character fits: it takes the line alone.
      eol = std::min(para_end, s + scalar_bytes(static_cast<unsigned char>(*s)));
    }
    const char* line_end = eol;
    while (line_end > s && is_blank(line_end[-1])) --line_end;
    // Measured without the trailing blanks, which would otherwise push a centred line to the left
    // and widen the panel.
    const float width = font.CalcTextSizeA(size, FLT_MAX, 0.0f, s, line_end).x;
    // The zeros stand in until the layout function, which knows the panel's place, sets x and y.
    lines.push_back({std::string_view(s, static_cast<std::size_t>(line_end - s)), 0, 0, width});
    s = eol;
    while (s < para_end && is_blank(*s)) ++s;
    // True only once the paragraph is used up; after a wrap in the middle, s is still before
    // para_end and the next turn continues the same paragraph.
    if (s == para_end && para_end < end) ++s;  // the line feed
  }
}

float widest(const std::vector<TextLine>& lines) {
  float w = 0;
  for (const TextLine& l : lines) w = std::max(w, l.width);
  return w;
}

void draw_lines(ImDrawList& list, const ImFont* font, float size, const std::vector<TextLine>& lines, ImU32 col) {
  for (const TextLine& l : lines) {
    // The end pointer is required: the views are not null-terminated, and without it the text
    // would run on into the following lines.
    list.AddText(font, size, ImVec2(l.x, l.y), col, l.text.data(), l.text.data() + l.text.size());
  }
}

// The area at the layout's rectangle; the caller pops what it pushed.
void begin_area(const char* name, const PointRect& rect, float margin_x, float margin_y, float rounding,
                float border) {
  // Position, size and style variables must all be set before Begin, which reads them when it
  // opens the window.
  ImGui::SetNextWindowPos(ImVec2(rect.x, rect.y), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(rect.width, rect.height), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin_x, margin_y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border);
  // ImGui's default minimum window size could otherwise stretch a small panel beyond the laid-out
  // rectangle.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::Begin(name, nullptr, kAreaFlags);
}

// Must equal the number of PushStyleVar calls in begin_area, or ImGui's style stack is left
// unbalanced.
constexpr int kAreaStyleVars = 4;

}  // namespace

// Works from the text outwards: wrap, size the content from the widest line and the line count,
// centre the panel, then place sign and lines. The wrap width is 320 on a 1000-point screen, 200 -
// 44 = 156 on a 200-point one, and on a 60-point one the sign's 34 wins over 16.
void layout_stopped_panel(const win::OverlayContext& context, float screen_width, float screen_height,
                          StoppedPanelLayout& out, std::string_view reason) {
  const ImFont* font = context.font(OverlayFont::Label);
  const float size = font_size(OverlayFont::Label);
  // Narrower than 320 only where the whole panel would not fit otherwise.
  const float max_width =
      std::max(std::min(kStoppedContentWidth, screen_width - 2 * kStoppedMarginX), kSignBoxWidth);
  // Label and reason are joined in out.text because the lines keep pointing into it after this
  // call. The reason must not itself be a view into out.text, which is overwritten here.
  out.text.assign(kStoppedLabel);
  if (!reason.empty()) {
    out.text.push_back('\n');
    out.text.append(reason);
  }
  wrap(*font, size, out.text, max_width, out.lines);
  // Rounded up so that the box is never narrower than its widest line.
  const float content_w = std::ceil(std::max(kSignBoxWidth, widest(out.lines)));
  const float content_h = std::ceil(kSignBoxHeight + kSignGap + size * static_cast<float>(out.lines.size()));
  out.panel.width = content_w + 2 * kStoppedMarginX;
  out.panel.height = content_h + 2 * kStoppedMarginY;
  // Rounding down keeps the panel on whole points: a 364-point panel on a 1001-point screen starts
  // at 318, not 318.5.
  out.panel.x = std::floor((screen_width - out.panel.width) / 2);
  out.panel.y = std::floor((screen_height - out.panel.height) / 2);
  const float left = out.panel.x + kStoppedMarginX;
  const float top = out.panel.y + kStoppedMarginY;
  out.sign_x = left + content_w / 2;
  out.sign_y = top + kSignBoxHeight / 2;
  float y = top + kSignBoxHeight + kSignGap;
  for (TextLine& l : out.lines) {
    l.x = left + (content_w - l.width) / 2;
    // Lines advance by the font size, the same height content_h counted for each. Changing one
    // without the other would push text out of the panel or leave a gap.
    l.y = y;
    y += size;
  }
}

// Unlike the stopped panel's layout, this one copies nothing: out.lines point into the caller's
// text, which has to outlive the drawing.
void layout_message_panel(const win::OverlayContext& context, float screen_width, float screen_height,
                          std::string_view text, MessagePanelLayout& out) {
  const ImFont* font = context.font(OverlayFont::Message);
  const float size = font_size(OverlayFont::Message);
  // On a screen of 28 points or less the margins use up all the room, and the lower limit of 1
  // keeps the wrap width positive.
  wrap(*font, size, text, std::max(screen_width - 2 * kMessageMarginX, 1.0f), out.lines);
  const float text_w = std::ceil(widest(out.lines));
  const float text_h = std::ceil(size * static_cast<float>(out.lines.size()));
  out.panel.width = text_w + 2 * kMessageMarginX;
  out.panel.height = text_h + 2 * kMessageMarginY;
  out.panel.x = std::floor((screen_width - out.panel.width) / 2);
  // The bottom edge is fixed, so extra lines grow the panel upwards. On a 720-point screen a
  // 40-point panel starts at 720 - 28 - 40 = 652.
  out.panel.y = std::floor(screen_height - kMessageLift - out.panel.height);
  float y = out.panel.y + kMessageMarginY;
  for (TextLine& l : out.lines) {
    // Lines share the left margin here; only the panel as a whole is centred.
    l.x = out.panel.x + kMessageMarginX;
    l.y = y;
    y += size;
  }
}

void draw_stopped_panel(const win::OverlayContext& context, const StoppedPanelLayout& layout) {
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(kStoppedFill));
  ImGui::PushStyleColor(ImGuiCol_Border, colour(kStoppedBorder));
  begin_area(kStoppedArea, layout.panel, kStoppedMarginX, kStoppedMarginY, kStoppedRounding, kStoppedStroke);
  ImDrawList& list = *ImGui::GetWindowDrawList();

  const ImU32 sign = ImGui::GetColorU32(colour(kSignColour));
  const float cx = layout.sign_x;
  const float cy = layout.sign_y;
  // The outline spans 26 by 24.05 points, within the 34 by 30 box the layout reserved around this
  // centre. A larger sign needs a larger box, or it runs into the label.
  list.AddTriangle(ImVec2(cx, cy - kSignApex), ImVec2(cx - kSignHalfWidth, cy + kSignBase),
                   ImVec2(cx + kSignHalfWidth, cy + kSignBase), sign, kSignStroke);
  const ImFont* sign_font = context.font(OverlayFont::Sign);
  const float sign_size = font_size(OverlayFont::Sign);
  const char* mark = kStoppedSign.data();
  const char* mark_end = mark + kStoppedSign.size();
  const ImVec2 mark_size = sign_font->CalcTextSizeA(sign_size, FLT_MAX, 0.0f, mark, mark_end);
  // AddText takes the top left corner, so half the measured size is subtracted to centre the mark.
  list.AddText(sign_font, sign_size, ImVec2(cx - mark_size.x / 2, cy + kSignTextDrop - mark_size.y / 2), sign, mark,
               mark_end);

  draw_lines(list, context.font(OverlayFont::Label), font_size(OverlayFont::Label), layout.lines,
             ImGui::GetColorU32(colour(kLabelColour)));
  ImGui::End();
  // Pops match the pushes: four variables from begin_area and the two colours above.
  ImGui::PopStyleVar(kAreaStyleVars);
  ImGui::PopStyleColor(2);
}

void draw_message_panel(const win::OverlayContext& context, const MessagePanelLayout& layout, float opacity) {
  // Every colour of the panel, its fill included, at the message's opacity.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::clamp(opacity, 0.0f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(kMessageFill));
  begin_area(kMessageArea, layout.panel, kMessageMarginX, kMessageMarginY, kMessageRounding, 0.0f);
  // Above the stopped panel, whichever of them appeared first.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // GetColorU32 multiplies in the Alpha style variable pushed above, so the text fades together
  // with the fill. A colour packed by hand would stay at full strength.
  draw_lines(*ImGui::GetWindowDrawList(), context.font(OverlayFont::Message), font_size(OverlayFont::Message),
             layout.lines, ImGui::GetColorU32(colour(kMessageText)));
  ImGui::End();
  // One more than begin_area pushed, for the Alpha variable set before it.
  ImGui::PopStyleVar(kAreaStyleVars + 1);
  ImGui::PopStyleColor(1);
}

}  // namespace kestrune::render::chrome
