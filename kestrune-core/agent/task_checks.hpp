#pragma once
// The account agent's checks of what it is asked to do: the text lists of a UI
// task, the operation of an element action, and the form-field step of the
// freshness check of an earlier observation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core::agent {

namespace ui_tasks {

inline constexpr std::size_t kMaxTextValues = 20;
inline constexpr std::size_t kMaxTextValueChars = 2000;
inline constexpr std::size_t kMaxForbiddenLabels = 20;
inline constexpr std::size_t kMaxForbiddenLabelChars = 200;

inline constexpr std::string_view kInvalidTaskBounds =
    "Invalid task bounds: request_id <=128, goal <=4000, expected_app (optional) <=200, max_steps 1..50, "
    "timeout_ms 1000..120000, step_timeout_ms 500..60000, min_confidence 0..1, at most 20 single-line text_values "
    "of 2000 characters, at most 20 forbidden_labels of 200 characters, open_url an http(s) address of 2000 "
    "characters at most";

// True when an entry is longer than 2000 characters or holds a tab, line feed or carriage return.
bool text_values_invalid(std::span<const std::string> text_values);
// True when an entry is blank (Unicode White_Space) or longer than 200 characters, untrimmed.
bool forbidden_labels_invalid(std::span<const std::string> forbidden_labels);
// The two list bounds of a task, counts before entries: true when both lists pass.
bool text_lists_within_bounds(std::span<const std::string> text_values,
                              std::span<const std::string> forbidden_labels);

}  // namespace ui_tasks

namespace ui {

inline constexpr std::string_view kTypeText = "TYPE_TEXT";
inline constexpr std::string_view kOperationNotOffered = "The operation is not offered for this element.";
inline constexpr std::string_view kMissingOperation = "Missing operation";
inline constexpr std::string_view kStalePrefix = "STALE_OBSERVATION: ";
inline constexpr std::string_view kStaleSuffix = "; observe_ui again.";
inline constexpr std::string_view kFormFieldPrefix = "the form field ";
inline constexpr std::string_view kFormFieldSuffix = " changed";
inline constexpr std::string_view kAFormFieldChanged = "a form field changed";
inline constexpr std::size_t kReasonLabelChars = 80;

// What the checks read of an element (an observed one or one of the current
// snapshot), borrowed from whatever record the caller holds.
struct FieldRef {
  std::span<const std::int32_t> runtime_id;
  std::string_view label;
  std::string_view value;
  std::span<const std::string> actions;
};

// An element with the four fields the checks read, for callers without a record of their own.
struct UiElement {
  std::vector<std::int32_t> runtime_id;
  std::string label;
  std::string value;
  std::vector<std::string> actions;
  FieldRef ref() const { return FieldRef{runtime_id, label, value, actions}; }
};
std::vector<FieldRef> refs_of(std::span<const UiElement> elements);

// Exact bytes: no case folding, no trimming.
bool operation_offered(std::span<const std::string> offered, std::string_view requested);
// Some current element has the same runtime id and the same value.
bool form_field_unchanged(std::span<const FieldRef> current, const FieldRef& observed);

// Walks the observation's elements in order, stopping at those that offer "TYPE_TEXT".
class TextFieldCursor {
 public:
  explicit TextFieldCursor(std::span<const FieldRef> elements) : elements_(elements) {}
  std::span<const FieldRef> elements() const { return elements_; }

 private:
  friend std::optional<std::size_t> next_text_field(TextFieldCursor& cursor);
  std::span<const FieldRef> elements_;
  std::size_t pos_ = 0;
};
// The index of the next text field behind the previous answer, or none when used up.
std::optional<std::size_t> next_text_field(TextFieldCursor& cursor);

// "the form field \"<first 80 characters, quoted>\" changed", or "a form field changed" for a blank label.
std::string form_field_changed_reason(std::string_view label);
// "STALE_OBSERVATION: <reason>; observe_ui again."
std::string stale_observation_text(std::string_view reason);
// The form-field step of the freshness check: the stale answer for the first
// text field of the observation that changed, or none when all are unchanged.
std::optional<std::string> form_fields_stale(std::span<const FieldRef> observed, std::span<const FieldRef> current);

}  // namespace ui

}  // namespace kestrune::core::agent
