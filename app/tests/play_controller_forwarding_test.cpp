// The forwarding rules of local pads to a play session: the pad list of a
// pass, the slot rules and the events of each pass, over scripted inputs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/play/controller_forwarding.hpp"

namespace kestrune::app::play::controller_forwarding {
namespace {

using wire::GamepadFamily;
using wire::GamepadState;
using wire::InputEvent;
using Target = EmulationTarget;

// The cast follows the field's own type, so callers can pass plain integers whatever its width.
GamepadState cfwd_buttons(std::uint32_t buttons) {
  GamepadState s;
  s.buttons = static_cast<decltype(s.buttons)>(buttons);
  return s;
}

// The defaults describe a present Xbox pad at rest, so a scenario spells out only what differs.
PadInput cfwd_pad(std::string uuid, std::uint8_t order, std::uint32_t buttons = 0, bool present = true,
                  Target target = Target::Auto, GamepadFamily kind = GamepadFamily::Xbox) {
  return PadInput{std::move(uuid), cfwd_buttons(buttons), present, target, kind, order};
}

// A slot event carries the kind, target and full state together, so the same event announces a pad
// and updates it.
InputEvent cfwd_slot(std::uint8_t slot, std::uint32_t buttons = 0, Target target = Target::Auto,
                     GamepadFamily kind = GamepadFamily::Xbox) {
  return InputEvent{wire::GamepadSlot{slot, kind, target, cfwd_buttons(buttons)}};
}

InputEvent cfwd_gone(std::uint8_t slot) { return InputEvent{wire::GamepadDisconnect{slot}}; }

// One call of forward_pads. want holds all events of the pass in order, and refresh asks for
// states to be sent again even when unchanged.
struct CfwdPass {
  std::vector<PadInput> pads;
  bool refresh = false;
  std::vector<InputEvent> want;
};

// The passes share one ForwardState, so what a pass must send depends on those before it.
struct CfwdScenario {
  std::string name;
  bool compact = false;
  std::vector<CfwdPass> passes;
};

// Disconnects come first, by slot, then states in pad list order. When b leaves and a moves from
// slot 1 to 0, slots 0 and 1 are both released before a is announced on 0. In compact mode absent
// pads are skipped and the rest ranked by order: c with 3 and b with 2 play on 1 and 0, and c's
// event still comes first because c is listed first. Two pads on slot 3 cannot both be its
// announced owner, so each later pass releases it again.
std::vector<CfwdScenario> cfwd_scenarios() {
  return {
      {"one pad: first pass, every change, every refresh",
       false,
       {{{cfwd_pad("a", 0)}, true, {cfwd_slot(0)}},
        {{cfwd_pad("a", 0)}, false, {}},
        {{cfwd_pad("a", 0, 0x10)}, false, {cfwd_slot(0, 0x10)}},
        {{cfwd_pad("a", 0, 0x10)}, false, {}},
        {{cfwd_pad("a", 0, 0x10)}, true, {cfwd_slot(0, 0x10)}}}},
      {"unplugged: its slot given up once, announced anew when back",
       false,
       {{{cfwd_pad("a", 0, 1)}, true, {cfwd_slot(0, 1)}},
        {{}, false, {cfwd_gone(0)}},
        {{}, true, {}},
        {{cfwd_pad("a", 0, 1)}, false, {cfwd_slot(0, 1)}}}},
      {"emulation changed: disconnect, then the new target in the same pass",
       false,
       {{{cfwd_pad("a", 0)}, true, {cfwd_slot(0)}},
        {{cfwd_pad("a", 0, 0, true, Target::Ds4)}, false, {cfwd_gone(0), cfwd_slot(0, 0, Target::Ds4)}},
        {{cfwd_pad("a", 0, 0, true, Target::Ds4)}, false, {}}}},
      {"kind changed under one uuid: the slot is announced again",
       false,
       {{{cfwd_pad("a", 0)}, true, {cfwd_slot(0)}},
        {{cfwd_pad("a", 0, 0, true, Target::Auto, GamepadFamily::Ds4)},
         false,
         {cfwd_gone(0), cfwd_slot(0, 0, Target::Auto, GamepadFamily::Ds4)}}}},
      {"the pad leaves this session: one rest state, the slot kept, back again announced",
       true,
       {{{cfwd_pad("a", 0, 0x20)}, true, {cfwd_slot(0, 0x20)}},
        {{cfwd_pad("a", 0, 0x20, false)}, false, {cfwd_slot(0)}},
        {{cfwd_pad("a", 0, 0x20, false)}, true, {}},
        {{cfwd_pad("a", 0, 0x20)}, false, {cfwd_slot(0, 0x20)}}}},
      {"a pad at rest that leaves sends nothing",
       true,
       {{{cfwd_pad("a", 0)}, true, {cfwd_slot(0)}}, {{cfwd_pad("a", 0, 0, false)}, false, {}}}},
      {"another session's pad: never present, nothing sent",
       true,
       {{{cfwd_pad("a", 0, 5, false)}, true, {}}, {{cfwd_pad("a", 0, 5)}, false, {cfwd_slot(0, 5)}}}},
      {"a pad at rest (disabled) is re-sent once a second",
       false,
       {{{cfwd_pad("a", 1)}, true, {cfwd_slot(1)}}, {{cfwd_pad("a", 1)}, false, {}}, {{cfwd_pad("a", 1)}, true, {cfwd_slot(1)}}}},
      {"slot moved by the order: the old slot goes, the new one is announced",
       false,
       {{{cfwd_pad("a", 1), cfwd_pad("b", 0)}, true, {cfwd_slot(1), cfwd_slot(0)}},
        {{cfwd_pad("a", 0)}, false, {cfwd_gone(0), cfwd_gone(1), cfwd_slot(0)}}}},
      {"a fifth pad shares the last slot: a disconnect before both states every pass",
       false,
       {{{cfwd_pad("d", 3, 1), cfwd_pad("e", 3, 2)}, true, {cfwd_slot(3, 1), cfwd_slot(3, 2)}},
        {{cfwd_pad("d", 3, 1), cfwd_pad("e", 3, 2)}, false, {cfwd_gone(3), cfwd_slot(3, 1), cfwd_slot(3, 2)}},
        {{cfwd_pad("d", 3, 1), cfwd_pad("e", 3, 2)}, false, {cfwd_gone(3), cfwd_slot(3, 1), cfwd_slot(3, 2)}}}},
      {"compact: orders 2 and 3 as the only present pads play on 0 and 1",
       true,
       {{{cfwd_pad("x", 0, 0, false), cfwd_pad("c", 3), cfwd_pad("b", 2)}, true, {cfwd_slot(1), cfwd_slot(0)}}}},
      {"compact: a pad arriving ahead takes the slot, the one behind moves up",
       true,
       {{{cfwd_pad("b", 2, 7)}, true, {cfwd_slot(0, 7)}},
        {{cfwd_pad("a", 1, 9), cfwd_pad("b", 2, 7)}, false, {cfwd_gone(0), cfwd_slot(0, 9), cfwd_slot(1, 7)}}}},
      {"release order is by slot, whatever the pad order",
       false,
       {{{cfwd_pad("c", 2), cfwd_pad("a", 0), cfwd_pad("b", 1)}, true, {cfwd_slot(2), cfwd_slot(0), cfwd_slot(1)}},
        {{}, false, {cfwd_gone(0), cfwd_gone(1), cfwd_gone(2)}}}},
  };
}

TEST(ControllerForwarding, PassesOfScriptedPadLists) {
  for (const auto& sc : cfwd_scenarios()) {
    SCOPED_TRACE(sc.name);
    ForwardState state;
    for (std::size_t i = 0; i < sc.passes.size(); ++i) {
      const auto& pass = sc.passes[i];
      forward_pads(state, pass.pads, sc.compact, pass.refresh);
      // events holds this pass alone; nothing is carried over from the pass before.
      EXPECT_EQ(state.events, pass.want) << "pass " << i;
    }
  }
}

TEST(ControllerForwarding, SlotHoldersFollowPresentPadsOnly) {
  ForwardState state;
  // Two views of the slots are compared from here on: slot_holders covers the pads playing in this
  // session now, announced covers the slots the host has been told about and not told to release.
  forward_pads(state, {cfwd_pad("a", 0, 1), cfwd_pad("b", 1)}, false, true);
  EXPECT_EQ(state.slot_holders, (std::map<std::uint8_t, std::string>{{0, "a"}, {1, "b"}}));
  // a leaves this session: no holder for rumble, but its slot stays announced.
  forward_pads(state, {cfwd_pad("a", 0, 1, false), cfwd_pad("b", 1)}, false, false);
  EXPECT_EQ(state.slot_holders, (std::map<std::uint8_t, std::string>{{1, "b"}}));
  EXPECT_EQ(state.announced, (std::map<std::uint8_t, std::string>{{0, "a"}, {1, "b"}}));
  ASSERT_EQ(state.last_sent.count("a"), 1u);
  // The record stays while the pad is in the list but no longer counts as sent. A pad that is out
  // of the list altogether, like b below, loses its record.
  EXPECT_FALSE(state.last_sent.at("a").valid);
  // b unplugged: its memory goes with it.
  forward_pads(state, {cfwd_pad("a", 0, 1, false)}, false, false);
  EXPECT_EQ(state.last_sent.count("b"), 0u);
  EXPECT_TRUE(state.slot_holders.empty());
  // Slot 1 was released with b, while slot 0 stays announced for a, which is connected but not
  // playing here.
  EXPECT_EQ(state.announced, (std::map<std::uint8_t, std::string>{{0, "a"}}));
}

TEST(ControllerForwarding, SlotOf) {
  // The uuid a appears twice, with orders 2 and 1 and never present. b and c share order 3, e and
  // f share order 0.
  const std::vector<PadInput> pads = {cfwd_pad("a", 2, 0, false), cfwd_pad("b", 3), cfwd_pad("c", 3),
                                      cfwd_pad("d", 1), cfwd_pad("e", 0), cfwd_pad("f", 0), cfwd_pad("a", 1, 0, false)};
  struct Case {
    std::string uuid;
    bool compact;
    std::optional<std::uint8_t> want;
  };
  // Without compact the answer is the order byte. With it, present pads are ranked by order and
  // then by position: e 0, f 1, d 2, b 3, and c would be 4 but is held to 3. An unknown uuid has
  // no slot either way.
  const std::vector<Case> cases = {
      {"a", false, 1},  // the last row of a uuid, present or not
      {"b", false, 3},
      {"zz", false, std::nullopt},
      {"a", true, std::nullopt},  // never present
      {"e", true, 0},
      {"f", true, 1},  // same order: by position
      {"d", true, 2},
      {"b", true, 3},
      {"c", true, 3},  // capped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slot_of(pads, c.uuid, c.compact), c.want) << c.uuid << (c.compact ? " compact" : "");
  }
}

controllers::GamepadSnapshot cfwd_snap(std::string uuid, std::uint32_t buttons = 0) {
  controllers::GamepadSnapshot s;
  s.uuid = std::move(uuid);
  s.state = cfwd_buttons(buttons);
  // Not the Xbox default of cfwd_pad, so a test can tell that the kind is taken from the snapshot.
  s.kind = GamepadFamily::Ds5;
  return s;
}

std::vector<controllers::GamepadSnapshot> cfwd_snaps(std::initializer_list<const char*> uuids) {
  std::vector<controllers::GamepadSnapshot> out;
  for (const char* u : uuids) out.push_back(cfwd_snap(u));
  return out;
}

// Keeps the list's own sequence, so position i belongs to snapshot i.
std::vector<std::uint8_t> cfwd_orders(const std::vector<PadInput>& list) {
  std::vector<std::uint8_t> out;
  for (const auto& p : list) out.push_back(p.order);
  return out;
}

// want follows the sequence of pads, not of slots: {2, 1, 0} means that the first pad plays on
// slot 2.
struct CfwdOrderStep {
  std::vector<controllers::GamepadSnapshot> pads;
  std::vector<std::uint8_t> want;
};

// order is the list of preferred uuids; pads outside it are the unlisted ones. Steps run one after
// another on the same sticky slots.
struct CfwdOrderCase {
  std::string name;
  std::vector<std::string> order;
  std::vector<CfwdOrderStep> steps;
};

TEST(ControllerForwarding, OrderBytesAndStickySlots) {
  // Listed pads are renumbered as others come and go, while unlisted ones hold their slot. In the
  // first case p2 and p1 have 0 and 1, so c gets 2; when p2 leaves, p1 moves to 0 and c stays on
  // 2. In the fifth, l has 0 and n has 1 when m, o and p arrive, so m gets 2 and the other two
  // share 3.
  const std::vector<CfwdOrderCase> cases = {
      {"listed first, then an unlisted pad; with the first gone the second moves up, the unlisted keeps its slot",
       {"p2", "p1"},
       {{cfwd_snaps({"c", "p1", "p2"}), {2, 1, 0}}, {cfwd_snaps({"c", "p1"}), {2, 0}}}},
      {"an entry not connected holds no place, but its slot stays reserved for the unlisted",
       {"a", "b"},
       {{cfwd_snaps({"b", "c"}), {0, 2}}}},
      {"three entries: every unlisted pad gets the last slot",
       {"a", "b", "c"},
       {{cfwd_snaps({"x", "y"}), {3, 3}}}},
      {"five listed pads: the fourth and fifth share the last slot",
       {"a", "b", "c", "d", "e"},
       {{cfwd_snaps({"a", "b", "c", "d", "e"}), {0, 1, 2, 3, 3}}}},
      {"unlisted pads take the lowest free slots and keep them while others come and go",
       {},
       {{cfwd_snaps({"m", "n"}), {0, 1}},
        {cfwd_snaps({"n"}), {1}},
        {cfwd_snaps({"l", "n"}), {0, 1}},
        {cfwd_snaps({"l", "m", "n", "o", "p"}), {0, 2, 1, 3, 3}}}},
      {"a pad missing for one pass is forgotten and gets the lowest free slot back",
       {},
       {{cfwd_snaps({"m", "n"}), {0, 1}}, {cfwd_snaps({"m"}), {0}}, {cfwd_snaps({"a", "m", "n"}), {1, 0, 2}}}},
      {"a listed pad's duplicate entries and later entries do not count",
       {"b", "b", "a", "b"},
       {{cfwd_snaps({"a", "b"}), {2, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for the whole case, because it is what carries an unlisted pad's slot from one step to
    // the next.
    StickySlots sticky;
    const std::map<std::string, std::string> emulation;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // A single pane with no locks and nothing disabled, so only the order list and the sticky
      // slots decide the result.
      const PadListInputs inputs{c.order, emulation, 1, 0, 0, {}, {}};
      const auto list = build_pad_list(c.steps[i].pads, inputs, sticky);
      EXPECT_EQ(cfwd_orders(list), c.steps[i].want) << "step " << i;
      // Pads missing from this step lose their sticky slot before the next one. That is why n,
      // gone for one step, comes back on 2: a stands before it in the list and has taken 1.
      forget_absent(sticky, c.steps[i].pads);
    }
  }
}

TEST(ControllerForwarding, PresenceTargetAndDisabledState) {
  const auto pads = std::vector<controllers::GamepadSnapshot>{cfwd_snap("a", 3), cfwd_snap("b", 4), cfwd_snap("c", 5)};
  const std::vector<std::string> order;
  const std::map<std::string, std::string> emulation = {{"a", "ds4"}, {"b", "DS4"}, {"c", "xbox"}};
  // Only b is locked, to session 1. nullopt means that no session owns the pad.
  auto owner = [](const std::string& uuid) -> std::optional<std::uint64_t> {
    if (uuid == "b") return 1;
    return std::nullopt;
  };
  auto disabled = [](const std::string& uuid) { return uuid == "c"; };
  // present lists the expected flags for a, b and c in that order.
  struct Case {
    std::uint32_t panes;
    std::uint64_t active;
    std::uint64_t session;
    std::vector<bool> present;
  };
  // With several panes, a locked pad follows its owner and the others follow the active session.
  // In the fourth row session 1 is both, so it has all three pads; in the last, session 2 is
  // neither active nor b's owner, so it has none.
  const std::vector<Case> cases = {
      {1, 5, 9, {true, true, true}},    // one pane: every session drives every pad
      {2, 0, 0, {true, false, true}},   // unlocked pads go to the active session, 0 before any choice
      {2, 0, 1, {false, true, false}},  // a pad locked here is present whatever is active
      {3, 1, 1, {true, true, true}},
      {2, 7, 2, {false, false, false}},
  };
  for (const auto& c : cases) {
    StickySlots sticky;
    const PadListInputs inputs{order, emulation, c.panes, c.active, c.session, owner, disabled};
    const auto list = build_pad_list(pads, inputs, sticky);
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(list[i].present, c.present[i]) << "panes " << c.panes << " session " << c.session << " pad " << i;
    }
    // Targets come from the emulation map by uuid and do not depend on presence, so they are the
    // same in every row.
    EXPECT_EQ(list[0].target, Target::Ds4);
    EXPECT_EQ(list[1].target, Target::Auto);  // letter case differs
    EXPECT_EQ(list[2].target, Target::Xbox360);
    EXPECT_EQ(list[0].state, cfwd_buttons(3));
    EXPECT_EQ(list[2].state, GamepadState{});  // disabled: still forwarded, at rest
    EXPECT_EQ(list[2].kind, GamepadFamily::Ds5);
  }
  // Only the exact texts "xbox" and "ds4" select a target. Anything else counts as Auto: a longer
  // name, a leading space, another letter case or an empty text.
  for (const auto& [text, want] : std::vector<std::pair<std::string, Target>>{
           {"xbox", Target::Xbox360}, {"ds4", Target::Ds4}, {"xbox360", Target::Auto}, {" ds4", Target::Auto},
           {"", Target::Auto}, {"Xbox", Target::Auto}}) {
    EXPECT_EQ(target_of({{"u", text}}, "u"), want) << '"' << text << '"';
  }
  EXPECT_EQ(target_of({}, "u"), Target::Auto);
}

TEST(ControllerForwarding, SlotsAtTheEndStoreNothing) {
  // "gone" holds slot 0 here but is not among the connected pads, so it must neither show up in
  // the result nor keep a away from 0.
  StickySlots sticky = {{"n", 1}, {"gone", 0}};
  const auto pads = cfwd_snaps({"a", "m", "n", "z"});
  const auto slots = slots_at_end(pads, {"a"}, sticky);
  // m and z are neither listed nor sticky: both count as 3, the later wins.
  EXPECT_EQ(slots, (std::map<std::uint8_t, std::string>{{0, "a"}, {1, "n"}, {3, "z"}}));
  // Working out the slots must not give m and z sticky slots or forget the absent pad.
  EXPECT_EQ(sticky, (StickySlots{{"n", 1}, {"gone", 0}}));
}

}  // namespace
}  // namespace kestrune::app::play::controller_forwarding
