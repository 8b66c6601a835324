/*
 * Runs Dear ImGui in a context of its own and turns each pass's draw data into meshes and texture
 * changes for a painter. Construction loads the fonts and builds the atlas; after that, drawing
 * happens between the begin and the end of a pass, and the end gathers the waiting textures before
 * it converts the draw lists. The output refers to buffers that are reused, so the next pass
 * overwrites it. Beginning or ending a pass leaves this context current, whereas construction and
 * destruction put back the one that was current before.
 */
#include "kestrune-render/win/overlay_context.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

namespace kestrune::render::win {
namespace {

// Basic Latin, Latin-1 and the em dash; the table must outlive the atlas build.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0};
constexpr std::size_t kMaxFontFileBytes = 16u << 20;
constexpr TextureId kFirstNamedTexture = kFontAtlasTexture + 1;

static_assert(std::is_same_v<ImTextureID, void*>, "toolkit_texture answers the toolkit's identifier type");
TextureId as_texture_id(ImTextureID id) { return static_cast<TextureId>(reinterpret_cast<std::uintptr_t>(id)); }

std::vector<std::uint8_t> read_font_file(std::string_view path) {
  std::ifstream in(std::string(path), std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg answers -1 and is refused here together with an empty file. The upper limit is
  // tested before the buffer is allocated.
  if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxFontFileBytes) return {};
  in.seekg(0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
  return bytes;
}

// The toolkit's rasteriser asserts on data that is not a font, so only a
// file that starts like a TrueType or OpenType font is handed to it.
bool looks_like_font(const std::vector<std::uint8_t>& b) {
  // The empty result of a failed read ends here as well, so the caller needs no test of its own.
  if (b.size() < 12) return false;
  constexpr std::array<std::array<std::uint8_t, 4>, 3> kTags = {
      {{0, 1, 0, 0}, {'t', 'r', 'u', 'e'}, {'O', 'T', 'T', 'O'}}};
  return std::any_of(kTags.begin(), kTags.end(),
                     [&](const auto& tag) { return std::equal(tag.begin(), tag.end(), b.begin()); });
}

}  // namespace

struct OverlayContext::Toolkit {
  ImGuiContext* context = nullptr;
  std::vector<std::uint8_t> font_file;  // the atlas reads it in place
  std::array<ImFont*, 3> fonts{};
  bool font_file_loaded = false;
  // Set by build_atlas and cleared once end_pass has put the atlas into a delta.
  bool atlas_unsent = true;
  bool in_pass = false;
  std::uint64_t passes = 0;

  // Counts up without reuse, so a replaced texture and its successor can exist side by side under
  // different identifiers.
  TextureId next_id = kFirstNamedTexture;
  std::map<std::string, TextureId, std::less<>> named;
  std::vector<std::pair<TextureId, ImageDelta>> unsent;
  std::vector<TextureId> replaced;  // since the last delta
  std::vector<TextureId> retiring;  // replaced before the last delta: freed in the next

  OverlayOutput output;
  std::vector<ClippedPrimitive> primitives;  // reused; only the first `output.primitives.size()` count

  void add_fonts(std::string_view path);
  void build_atlas();
  void convert(const ImDrawData& data);
};

void OverlayContext::Toolkit::add_fonts(std::string_view path) {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  font_file = read_font_file(path);
  if (looks_like_font(font_file)) {
    for (std::size_t i = 0; i < fonts.size(); ++i) {
      ImFontConfig config;
      // The vector keeps ownership. Otherwise the atlas would free memory it did not allocate,
      // once for each of the fonts sharing it.
      config.FontDataOwnedByAtlas = false;
      // Rasterised at the physical size, so glyphs land on whole pixels.
      fonts[i] = atlas.AddFontFromMemoryTTF(font_file.data(), static_cast<int>(font_file.size()),
                                            kOverlayFontSizes[i] * kOverlayPixelsPerPoint, &config, kGlyphRanges);
    }
    if (atlas.Build()) {
      font_file_loaded = true;
      return;
    }
    // Drops the fonts of the failed build, or the build below would take them up again.
    atlas.Clear();
  }
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    ImFontConfig config;
    // The same physical sizes as for the file: 13 points times 1.25 is 16.25 pixels.
    config.SizePixels = kOverlayFontSizes[i] * kOverlayPixelsPerPoint;
    fonts[i] = atlas.AddFontDefault(&config);
  }
  atlas.Build();
}

void OverlayContext::Toolkit::build_atlas() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // After add_fonts the atlas is normally built already; this serves the call from begin_pass,
  // made when the atlas has since been invalidated.
  if (!atlas.IsBuilt()) atlas.Build();
  atlas.SetTexID(toolkit_texture(kFontAtlasTexture));
  atlas_unsent = true;
}

OverlayContext::OverlayContext(std::string_view font_path) : t_(std::make_unique<Toolkit>()) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  t_->context = ImGui::CreateContext();
  ImGui::SetCurrentContext(t_->context);
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep the toolkit from reading or writing settings and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  // Each command's vertex offset is added to its indices when they are widened.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.DisplayFramebufferScale = ImVec2(kOverlayPixelsPerPoint, kOverlayPixelsPerPoint);
  t_->add_fonts(font_path);
  t_->build_atlas();
  ImGui::SetCurrentContext(previous);
}

OverlayContext::~OverlayContext() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(t_->context);
  // Destroyed here, while the Toolkit is still alive, because the atlas reads font_file in place
  // until the context goes.
  ImGui::DestroyContext(t_->context);
  // Putting back the destroyed context would leave the toolkit with a dangling pointer.
  ImGui::SetCurrentContext(previous == t_->context ? nullptr : previous);
}

void OverlayContext::begin_pass(std::uint32_t width_px, std::uint32_t height_px) {
  ImGui::SetCurrentContext(t_->context);
  if (t_->in_pass) ImGui::EndFrame();
  ImGuiIO& io = ImGui::GetIO();
  // The toolkit lays out in points: 1920 pixels across become 1536.
  io.DisplaySize = ImVec2(static_cast<float>(width_px) / pixels_per_point,
                          static_cast<float>(height_px) / pixels_per_point);
  io.DeltaTime = kOverlayFrameSeconds;
  if (!io.Fonts->IsBuilt()) t_->build_atlas();
  ImGui::NewFrame();
  t_->in_pass = true;
}

const OverlayOutput& OverlayContext::end_pass() {
  ImGui::SetCurrentContext(t_->context);
  // Without an open pass an empty one is made, as Render needs a frame to finish.
  if (!t_->in_pass) begin_pass(0, 0);
  ImGui::Render();
  t_->in_pass = false;
  ++t_->passes;

  TexturesDelta& delta = t_->output.textures;
  delta.set.clear();
  delta.free.clear();
  if (t_->atlas_unsent) {
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    FontImage atlas{static_cast<std::size_t>(w), static_cast<std::size_t>(h), {}};
    atlas.coverage.resize(atlas.width * atlas.height);
    // Coverage bytes become fractions: 255 gives 1 and 51 gives 0.2.
    for (std::size_t i = 0; i < atlas.coverage.size(); ++i) atlas.coverage[i] = static_cast<float>(pixels[i]) / 255.0f;
    delta.set.push_back({kFontAtlasTexture, {std::move(atlas), std::nullopt, TextureFilter::Linear}});
    t_->atlas_unsent = false;
  }
  for (auto& entry : t_->unsent) delta.set.push_back(std::move(entry));
  t_->unsent.clear();
  // The order of the swaps gives the delay. A texture replaced before pass 5 moves to retiring in
  // pass 5 and is freed by the delta of pass 6; swapped the other way round, it would be freed in
  // the same delta that brings its successor.
  std::swap(delta.free, t_->retiring);
  std::swap(t_->retiring, t_->replaced);
  t_->replaced.clear();

  t_->convert(*ImGui::GetDrawData());
  return t_->output;
}

void OverlayContext::Toolkit::convert(const ImDrawData& data) {
  std::size_t used = 0;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // A slot counts once used moves past it, so a command skipped below leaves its slot to the
      // next one.
      if (used == primitives.size()) primitives.emplace_back();
      ClippedPrimitive& prim = primitives[used];
      prim.clip_rect = {cmd.ClipRect.x - data.DisplayPos.x, cmd.ClipRect.y - data.DisplayPos.y,
                        cmd.ClipRect.z - data.DisplayPos.x, cmd.ClipRect.w - data.DisplayPos.y};
      if (cmd.UserCallback != nullptr) {
        prim.primitive = PaintCallback{};
        ++used;
        continue;
      }
      if (cmd.ElemCount == 0) continue;
      // Written as a subtraction because offset plus count could wrap around; the first test keeps
      // the difference from going below zero.
      if (cmd.IdxOffset > static_cast<unsigned>(list.IdxBuffer.Size) ||
          cmd.ElemCount > static_cast<unsigned>(list.IdxBuffer.Size) - cmd.IdxOffset) {
        continue;
      }
      // Only the vertices this command uses, so a primitive uploads no more than it draws.
      const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
      // Finds the span of vertices in use, in 64 bits so that adding the offset cannot wrap.
      // Indices 4, 5, 6 with offset 100 give lo 104 and hi 106: three vertices are copied and the
      // indices become 0, 1, 2.
      std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
      std::uint64_t hi = 0;
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const std::uint64_t v = std::uint64_t{idx[i]} + cmd.VtxOffset;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (hi >= static_cast<std::uint64_t>(list.VtxBuffer.Size)) continue;

      // A mesh left from an earlier pass is kept, so its vectors reuse their memory.
      if (!std::holds_alternative<OverlayMesh>(prim.primitive)) prim.primitive = OverlayMesh{};
      OverlayMesh& mesh = std::get<OverlayMesh>(prim.primitive);
      mesh.texture = as_texture_id(cmd.GetTexID());
      mesh.indices.resize(cmd.ElemCount);
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        mesh.indices[i] = static_cast<std::uint32_t>(std::uint64_t{idx[i]} + cmd.VtxOffset - lo);
      }
      mesh.vertices.resize(static_cast<std::size_t>(hi - lo + 1));
      for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        const ImDrawVert& v = list.VtxBuffer.Data[lo + i];
        OverlayVertex& out = mesh.vertices[i];
        out.pos[0] = v.pos.x;
        out.pos[1] = v.pos.y;
        out.uv[0] = v.uv.x;
        out.uv[1] = v.uv.y;
        // The shifts come from the toolkit's configured channel order; the cast keeps the low
        // eight bits.
        const auto r = static_cast<std::uint8_t>(v.col >> IM_COL32_R_SHIFT);
        const auto g = static_cast<std::uint8_t>(v.col >> IM_COL32_G_SHIFT);
        const auto b = static_cast<std::uint8_t>(v.col >> IM_COL32_B_SHIFT);
        const auto a = static_cast<std::uint8_t>(v.col >> IM_COL32_A_SHIFT);
        out.color[0] = premultiply_channel(r, a);
        out.color[1] = premultiply_channel(g, a);
        out.color[2] = premultiply_channel(b, a);
        out.color[3] = a;
      }
      ++used;
    }
  }
  // Taken after the loops, since emplace_back may move the elements and leave an earlier span
  // dangling.
  output.primitives = std::span<const ClippedPrimitive>(primitives.data(), used);
}

TextureId OverlayContext::set_texture(std::string_view name, ColorImage image, TextureFilter filter) {
  // Each call uses a new identifier, even for a known name, so callers must draw with the latest
  // answer.
  const TextureId id = t_->next_id++;
  auto [it, fresh] = t_->named.try_emplace(std::string(name), id);
  if (!fresh) {
    const TextureId old = it->second;
    auto pending = std::find_if(t_->unsent.begin(), t_->unsent.end(), [&](const auto& e) { return e.first == old; });
    // No delta has carried the old image, so it is dropped unsent and needs no freeing. Setting
    // one name twice on a new context gives 2, then 3, and only 3 is sent.
    if (pending != t_->unsent.end()) {
      t_->unsent.erase(pending);
    } else {
      t_->replaced.push_back(old);
    }
    it->second = id;
  }
  t_->unsent.push_back({id, {std::move(image), std::nullopt, filter}});
  return id;
}

// Indexed by the enum's value, so the enum and kOverlayFontSizes must keep the same order.
ImFont* OverlayContext::font(OverlayFont which) const { return t_->fonts[static_cast<std::size_t>(which)]; }
bool OverlayContext::font_file_loaded() const { return t_->font_file_loaded; }
std::uint64_t OverlayContext::passes() const { return t_->passes; }

std::shared_ptr<OverlayContext> make_overlay_context() { return std::make_shared<OverlayContext>(); }

}  // namespace kestrune::render::win
