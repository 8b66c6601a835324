// Output numbering on the simulated display system: the list, the
// geometry, the rectangle and the selection share one walk.

#include "kestrune-capture/dxgi/outputs.hpp"

#include <gtest/gtest.h>

#include "support/sim_capture.hpp"

namespace kestrune::capture::dxgi {
namespace {

using platform::sim::SimOutput;
using testing::output_at;

// Two monitors side by side (the second above the first's top), with a
// connected monitor between them that is not part of the desktop.
void two_monitors(platform::sim::SimDisplaySystem& s) {
  // The detached monitor sits in the middle of the list on purpose: if it used up a number,
  // DISPLAY2 would become output 2. At x = 5000 it would also stretch the desktop bounds to 5800.
  s.set_outputs({SimOutput{output_at("\\\\.\\DISPLAY1", 0, 0, 1920, 1080)},
                 SimOutput{output_at("\\\\.\\DISPLAY3", 5000, 0, 800, 600, /*attached=*/false)},
                 SimOutput{output_at("\\\\.\\DISPLAY2", 1920, -360, 2560, 1440)}});
}

// Index 1 must mean the same output in the list, the geometry and the rectangle, or a caller would
// capture one monitor and place the pointer on another.
TEST(Outputs, NumbersTheAttachedOutputsInTheSystemsOrder) {
  platform::sim::SimDisplaySystem s;
  two_monitors(s);
  auto list = enumerate_outputs(s);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(*list, (std::vector<OutputInfo>{{"DISPLAY1", 0, 1920, 1080, true, ScreenRect{0, 0, 1920, 1080}},
                                   {"DISPLAY2", 1, 2560, 1440, false, ScreenRect{1920, -360, 2560, 1440}}}));
  EXPECT_EQ(list_outputs(s), *list);
  // The second rectangle bounds all attached outputs. It runs from x = 0 to 1920 + 2560 = 4480 and
  // from y = -360 to 1080, which gives a height of 1440.
  EXPECT_EQ(output_geometry(1, s), (OutputGeometry{{1920, -360, 2560, 1440}, {0, -360, 4480, 1440}}));
  EXPECT_EQ(output_geometry(0, s), (OutputGeometry{{0, 0, 1920, 1080}, {0, -360, 4480, 1440}}));
  EXPECT_EQ(output_rect(1, s), (ScreenRect{1920, -360, 2560, 1440}));
  // Index 2 is past the end although the system knows three monitors. These lookups answer nothing
  // and do not fall back to output 0 as select_output() does.
  EXPECT_EQ(output_geometry(2, s), std::nullopt);
  EXPECT_EQ(output_rect(2, s), std::nullopt);
}

// A mark on any attached output overrules the origin rule, so A at (0,0) loses to a marked B. With
// no mark and no output at the origin, no output is primary.
TEST(Outputs, PrimaryIsTheMarkedOutputElseTheOneAtTheOrigin) {
  struct Case {
    std::vector<SimOutput> outputs;
    std::vector<bool> primary;
  };
  auto marked = [](platform::capture::OutputDesc d) {
    d.marked_primary = true;
    return SimOutput{d};
  };
  const std::vector<Case> cases = {
      {{SimOutput{output_at("A", 0, 0, 100, 100)}, SimOutput{output_at("B", 100, 0, 100, 100)}}, {true, false}},
      {{SimOutput{output_at("A", 0, 0, 100, 100)}, marked(output_at("B", 100, 0, 100, 100))}, {false, true}},
      {{SimOutput{output_at("A", 10, 0, 100, 100)}, SimOutput{output_at("B", 110, 0, 100, 100)}}, {false, false}},
      // A marked output that is not attached does not count.
      {{SimOutput{output_at("A", 0, 0, 100, 100)}, marked(output_at("B", 100, 0, 100, 100, false))}, {true}},
  };
  for (const auto& c : cases) {
    platform::sim::SimDisplaySystem s;
    s.set_outputs(c.outputs);
    std::vector<bool> got;
    for (const auto& o : list_outputs(s)) got.push_back(o.primary);
    EXPECT_EQ(got, c.primary);
  }
}

// The width is right minus left, here -5 - 0 = -5, and must become 0 rather than wrap to a huge
// unsigned value. The name carries the device prefix twice, and both copies are removed.
TEST(Outputs, NegativeExtentsCountAsZeroAndNamesLoseEveryDevicePrefix) {
  platform::sim::SimDisplaySystem s;
  platform::capture::OutputDesc odd = output_at("\\\\.\\\\\\.\\X", 0, 0, 0, 0);
  odd.desktop.right = -5;
  s.set_outputs({SimOutput{odd}});
  EXPECT_EQ(list_outputs(s), (std::vector<OutputInfo>{{"X", 0, 0, 0, true, ScreenRect{0, 0, 0, 0}}}));
}

// Tries a failure while opening and one during the walk. Only enumerate_outputs() tells them apart
// from an empty desktop; the other lookups reduce them to an empty list or no value.
TEST(Outputs, ErrorsPassOnlyThroughTheEnumeration) {
  const platform::capture::Error broken{"EnumOutputs", "the device is gone", platform::capture::kErrorFail};
  for (bool fail_open : {true, false}) {
    platform::sim::SimDisplaySystem s;
    two_monitors(s);
    if (fail_open) {
      s.fail_open(broken);
    } else {
      s.fail_enumeration(broken);
    }
    auto list = enumerate_outputs(s);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().to_string(), broken.to_string());
    EXPECT_TRUE(list_outputs(s).empty());
    EXPECT_EQ(output_geometry(0, s), std::nullopt);
    EXPECT_EQ(output_rect(0, s), std::nullopt);
  }
}

// Having no attached output is not an error for the list, which is just empty, but selection has
// no output to fall back to and must fail.
TEST(Outputs, WithoutAttachedOutputsThereIsNothingToListOrSelect) {
  platform::sim::SimDisplaySystem s;
  s.set_outputs({SimOutput{output_at("A", 0, 0, 100, 100, false)}});
  EXPECT_TRUE(list_outputs(s).empty());
  EXPECT_EQ(output_geometry(0, s), std::nullopt);
  auto display = s.open();
  ASSERT_TRUE(display);
  auto selected = select_output(**display, 0);
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().code, platform::capture::kErrorNotFound);
  EXPECT_EQ(selected.error().message, kNoOutputText);
}

TEST(Outputs, SelectionFallsBackToTheFirstOutputAndSaysSo) {
  platform::sim::SimDisplaySystem s;
  s.set_outputs({SimOutput{output_at("A", 0, 0, 100, 100, false)}, SimOutput{output_at("B", 0, 0, 640, 480)},
                 SimOutput{output_at("C", 640, 0, 800, 600, true, /*adapter=*/1)}});
  auto display = s.open();
  ASSERT_TRUE(display);
  struct Case {
    std::uint32_t asked;
    std::string name;
    std::uint32_t index;
  };
  // A is detached, so B is output 0 and C output 1. A number past the end gives the first output,
  // not the nearest, and `index` reports the output really chosen so that the caller can notice
  // the change.
  for (const Case& c : {Case{0, "B", 0}, Case{1, "C", 1}, Case{2, "B", 0}, Case{5, "B", 0}}) {
    auto selected = select_output(**display, c.asked);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->output.device_name, c.name) << c.asked;
    EXPECT_EQ(selected->index, c.index) << c.asked;
  }
  // The second adapter's output is output 1 and is duplicated on its own adapter.
  testing::SimCapture sim;
  sim.system.set_outputs(
      {SimOutput{output_at("B", 0, 0, 640, 480)}, SimOutput{output_at("C", 640, 0, 800, 600, true, 1)}});
  // Numbering runs on across adapters, so the index alone does not name the adapter. Creation has
  // to carry it along from the selection to open the device on the right one.
  auto source = DxgiCapture::create(1, make_cell(false), false, sim.deps());
  ASSERT_TRUE(source) << source.error().to_string();
  EXPECT_EQ((*source)->output.device_name, "C");
  EXPECT_EQ((*source)->mode.width, 800u);
}

}  // namespace
}  // namespace kestrune::capture::dxgi
