/*
 * Checks task text lists against their limits and tells whether the text fields of an earlier UI
 * observation still hold. form_fields_stale walks the observed fields with a cursor, looks each
 * one up among the current elements and words the answer for the first that differs. The functions
 * keep no state apart from the cursor's position.
 */
#include "kestrune-core/agent/task_checks.hpp"

#include <algorithm>

#include "kestrune-core/text/text.hpp"

namespace kestrune::core::agent {

namespace ui_tasks {

namespace {
// Limits count Unicode scalars, not bytes: 200 two-byte letters fill 400 bytes and still pass as a
// label.
std::size_t chars(std::string_view s) {
  // Invalid UTF-8 never reaches here through the JSON reader; count bytes if it does.
  return text::is_valid_utf8(s) ? text::scalar_count(s) : s.size();
}
}  // namespace

bool text_values_invalid(std::span<const std::string> text_values) {
  for (const auto& v : text_values) {
    if (chars(v) > kMaxTextValueChars) return true;
    if (v.find_first_of("\t\n\r") != std::string::npos) return true;
  }
  return false;
}

bool forbidden_labels_invalid(std::span<const std::string> forbidden_labels) {
  for (const auto& l : forbidden_labels) {
    if (text::trim(l).empty()) return true;
    if (chars(l) > kMaxForbiddenLabelChars) return true;
  }
  return false;
}

bool text_lists_within_bounds(std::span<const std::string> text_values,
                              std::span<const std::string> forbidden_labels) {
  // The size test comes first, so an oversized list is refused without reading its entries. Empty
  // lists pass.
  if (text_values.size() > kMaxTextValues || text_values_invalid(text_values)) return false;
  if (forbidden_labels.size() > kMaxForbiddenLabels || forbidden_labels_invalid(forbidden_labels)) return false;
  return true;
}

}  // namespace ui_tasks

namespace ui {

// The results borrow from the elements, which must outlive them and stay unmodified while they are
// in use.
std::vector<FieldRef> refs_of(std::span<const UiElement> elements) {
  std::vector<FieldRef> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(e.ref());
  return out;
}

bool operation_offered(std::span<const std::string> offered, std::string_view requested) {
  return std::any_of(offered.begin(), offered.end(), [&](const std::string& o) { return o == requested; });
}

// A field that has vanished counts as changed, as no current element carries its id. A different
// label alone does not.
bool form_field_unchanged(std::span<const FieldRef> current, const FieldRef& observed) {
  return std::any_of(current.begin(), current.end(), [&](const FieldRef& c) {
    return std::equal(c.runtime_id.begin(), c.runtime_id.end(), observed.runtime_id.begin(),
                      observed.runtime_id.end()) &&
           c.value == observed.value;
  });
}

std::optional<std::size_t> next_text_field(TextFieldCursor& cursor) {
  while (cursor.pos_ < cursor.elements_.size()) {
    // Advances before testing, so the next call resumes behind the index returned here.
    const std::size_t i = cursor.pos_++;
    if (operation_offered(cursor.elements_[i].actions, kTypeText)) return i;
  }
  return std::nullopt;
}

std::string form_field_changed_reason(std::string_view label) {
  const std::string_view cut =
      text::is_valid_utf8(label) ? text::cut_scalars(label, kReasonLabelChars) : label.substr(0, kReasonLabelChars);
  // Tests the shortened label, so one with 80 leading blanks counts as blank whatever follows.
  if (text::trim(cut).empty()) return std::string(kAFormFieldChanged);
  return std::string(kFormFieldPrefix) + text::debug_quote(cut) + std::string(kFormFieldSuffix);
}

std::string stale_observation_text(std::string_view reason) {
  return std::string(kStalePrefix) + std::string(reason) + std::string(kStaleSuffix);
}

std::optional<std::string> form_fields_stale(std::span<const FieldRef> observed, std::span<const FieldRef> current) {
  TextFieldCursor cursor(observed);
  // The cursor runs over the same span, so its index is valid for observed. Elements that do not
  // offer text entry are never compared.
  while (auto i = next_text_field(cursor)) {
    const FieldRef& field = observed[*i];
    if (!form_field_unchanged(current, field)) return stale_observation_text(form_field_changed_reason(field.label));
  }
  return std::nullopt;
}

}  // namespace ui

}  // namespace kestrune::core::agent
