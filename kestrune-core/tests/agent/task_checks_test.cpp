/*
 * Checks the limits on the text lists of a task and the test of whether a form still looks as it
 * did when it was observed. The list checks come singly, where true means invalid, and combined in
 * text_lists_within_bounds, where true means acceptable. For forms, elements are reduced to refs,
 * a cursor picks out the text fields, and each observed field is compared with the current ones.
 * The first field that changed supplies the reason for calling the observation stale.
 */
#include "kestrune-core/agent/task_checks.hpp"

#include <gtest/gtest.h>

namespace kestrune::core::agent {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextValues, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V values;
    bool invalid;
  };
  // One bad value makes the whole list invalid. Length is counted in characters, not bytes, up to
  // 2000 each. Tab, line feed and carriage return are refused, while form feed, vertical tab and
  // the Unicode separators pass.
  const Case cases[] = {
      {{}, false},
      {{""}, false},
      {V(20, std::string(2000, 'a')), false},
      {{std::string(2001, 'a')}, true},
      {{repeat("\xF0\x9F\x98\x80", 2000)}, false},  // 8000 bytes, 2000 characters
      {{repeat("\xF0\x9F\x98\x80", 2001)}, true},
      {{"\r"}, true},
      {{"a\tb"}, true},
      {{"ok", "line\n"}, true},
      {{"\f\v"}, false},
      {{"\xE2\x80\xA8\xE2\x80\xA9\xC2\x85"}, false},  // line and paragraph separators, next line
  };
  for (const auto& c : cases) EXPECT_EQ(ui_tasks::text_values_invalid(c.values), c.invalid);
}

TEST(ForbiddenLabels, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V labels;
    bool invalid;
  };
  // A label needs at least one character that is not blank, and at most 200 characters. In the
  // padded row 199 letters and two spaces make 201, so it fails although the trimmed text would
  // fit.
  const Case cases[] = {
      {{}, false},
      {{""}, true},
      {{"   "}, true},
      {{"\xC2\xA0\xE3\x80\x80"}, true},  // no-break and ideographic spaces are blank
      {{"\xE2\x80\x8B"}, false},         // a zero-width space is not
      {{std::string(200, 'x')}, false},
      {{" " + std::string(199, 'x') + " "}, true},  // counted untrimmed
      {{"Delete", ""}, true},
      {V(20, "Delete"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_tasks::forbidden_labels_invalid(c.labels), c.invalid);
}

TEST(TaskBounds, CountsAndEntries) {
  const std::vector<std::string> none;
  EXPECT_TRUE(ui_tasks::text_lists_within_bounds(none, none));
  // The values come first and the labels second. The order matters, because a value may have 2000
  // characters and a label only 200.
  EXPECT_TRUE(ui_tasks::text_lists_within_bounds(std::vector<std::string>(20, std::string(2000, 'a')),
                                                 std::vector<std::string>(20, "x")));
  EXPECT_FALSE(ui_tasks::text_lists_within_bounds(std::vector<std::string>(21, "a"), none));
  EXPECT_FALSE(ui_tasks::text_lists_within_bounds(none, std::vector<std::string>(21, "x")));
  EXPECT_FALSE(ui_tasks::text_lists_within_bounds(std::vector<std::string>{std::string(2001, 'a')}, none));
  EXPECT_FALSE(ui_tasks::text_lists_within_bounds(none, std::vector<std::string>{" "}));
  // The message repeats the limits in words, so it has to change together with the numbers that
  // the checks use.
  EXPECT_NE(ui_tasks::kInvalidTaskBounds.find("at most 20 forbidden_labels of 200 characters"), std::string_view::npos);
}

TEST(OperationOffered, ExactBytes) {
  const std::vector<std::string> offered = {"CLICK", "TYPE_TEXT"};
  // Offers are compared byte for byte, without folding case or trimming, and an empty offer list
  // allows nothing.
  EXPECT_TRUE(ui::operation_offered(offered, "TYPE_TEXT"));
  EXPECT_FALSE(ui::operation_offered(offered, "type_text"));
  EXPECT_FALSE(ui::operation_offered(offered, "TYPE_TEXT "));
  EXPECT_FALSE(ui::operation_offered({}, "CLICK"));
}

// The type-text action is what makes an element a text field for the cursor. With text set to
// false the element can only be clicked and is skipped.
ui::UiElement field(std::vector<std::int32_t> id, std::string label, std::string value, bool text = true) {
  std::vector<std::string> actions = {"CLICK"};
  if (text) actions.push_back(std::string(ui::kTypeText));
  return ui::UiElement{std::move(id), std::move(label), std::move(value), std::move(actions)};
}

TEST(FormFields, UnchangedComparesIdAndValueOnly) {
  const std::vector<ui::UiElement> current = {field({1, 2}, "Moved", "v"), field({3}, "x", "w")};
  const auto refs = ui::refs_of(current);
  // The label differs on purpose and must not count. The id has to match in full: {1} and {1, 2,
  // 3} both fail against {1, 2}, so a shared prefix is not enough.
  EXPECT_TRUE(ui::form_field_unchanged(refs, field({1, 2}, "Name", "v").ref()));
  EXPECT_FALSE(ui::form_field_unchanged(refs, field({1, 2}, "Name", "v2").ref()));
  EXPECT_FALSE(ui::form_field_unchanged(refs, field({1}, "Name", "v").ref()));
  EXPECT_FALSE(ui::form_field_unchanged(refs, field({1, 2, 3}, "Name", "v").ref()));
  // A field that no longer exists counts as changed, so an empty current list can never confirm
  // one.
  EXPECT_FALSE(ui::form_field_unchanged({}, field({1, 2}, "Name", "v").ref()));
}

TEST(FormFields, CursorVisitsTextFieldsInOrder) {
  const std::vector<ui::UiElement> obs = {field({1}, "a", "", false), field({2}, "b", ""), field({3}, "c", "", false),
                                          field({4}, "d", "")};
  const auto refs = ui::refs_of(obs);
  ui::TextFieldCursor cursor(refs);
  // The cursor returns positions in the element list, 1 and 3, not a count of text fields. Once it
  // has run out it stays empty on further calls.
  EXPECT_EQ(ui::next_text_field(cursor), 1u);
  EXPECT_EQ(ui::next_text_field(cursor), 3u);
  EXPECT_FALSE(ui::next_text_field(cursor));
  EXPECT_FALSE(ui::next_text_field(cursor));
}

TEST(FormFields, StaleReasons) {
  const std::string label100 = std::string(80, 'L') + std::string(20, 'R');
  struct Case {
    std::string label;
    std::string reason;
  };
  // The label is cut to 80 characters before it is tested for blanks, so 80 spaces followed by
  // "tail" gets the reason without a name. Quotes, backslashes and control characters are escaped,
  // which keeps the reason on one line.
  const Case cases[] = {
      {"Name", std::string(ui::kFormFieldPrefix) + "\"Name\"" + std::string(ui::kFormFieldSuffix)},
      {"  ", std::string(ui::kAFormFieldChanged)},
      {"", std::string(ui::kAFormFieldChanged)},
      {label100, std::string(ui::kFormFieldPrefix) + "\"" + std::string(80, 'L') + "\"" +
                     std::string(ui::kFormFieldSuffix)},
      {std::string(80, ' ') + "tail", std::string(ui::kAFormFieldChanged)},
      {"a\"b\\c\td\n\x01", std::string(ui::kFormFieldPrefix) + "\"a\\\"b\\\\c\\td\\n\\u{1}\"" +
                               std::string(ui::kFormFieldSuffix)},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::form_field_changed_reason(c.label), c.reason) << c.label;
}

TEST(FormFields, FreshnessStep) {
  // The agent acts on a button; the observed Name field changed since.
  const std::vector<ui::UiElement> observed = {field({9}, "OK", "", false), field({1}, "Name", "Ann"),
                                               field({2}, "Mail", "a@b")};
  // Name and Mail have both changed, yet the reason names only Name, the first text field in
  // observed order.
  std::vector<ui::UiElement> current = {field({9}, "OK", "", false), field({1}, "Name", "Bob"),
                                        field({2}, "Mail", "x@y")};
  auto stale = ui::form_fields_stale(ui::refs_of(observed), ui::refs_of(current));
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, std::string(ui::kStalePrefix) + std::string(ui::kFormFieldPrefix) + "\"Name\"" +
                        std::string(ui::kFormFieldSuffix) + std::string(ui::kStaleSuffix));

  // Moved or relabelled fields with the same id and value keep it fresh.
  current = {field({2}, "E-mail", "a@b"), field({1}, "Full name", "Ann")};
  EXPECT_FALSE(ui::form_fields_stale(ui::refs_of(observed), ui::refs_of(current)));

  // No text field at all passes at once.
  const std::vector<ui::UiElement> buttons = {field({9}, "OK", "", false)};
  // With no observed text field there is nothing to compare, so even an empty current screen does
  // not make the observation stale.
  EXPECT_FALSE(ui::form_fields_stale(ui::refs_of(buttons), {}));
}

}  // namespace
}  // namespace kestrune::core::agent
