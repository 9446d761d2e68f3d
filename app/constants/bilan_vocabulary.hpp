// The assessment vocabulary: for each choice field of the assessment form, its ordered (code, label)
// pairs. The form takes its options from here and the display filter turns stored codes into these
// labels, so the two cannot drift apart.
#pragma once

#include <span>
#include <string_view>

#include "app/utils/display_filters.hpp"

namespace qn::constants {

struct BilanChoice {
  std::string_view code;  // "" is the entry for no choice, where a list has one
  std::string_view label;
};

struct BilanVocabularyEntry {
  std::string_view field;  // the form field, named like its column
  bool multiple;           // codes joined by "," in the column
  std::span<const BilanChoice> choices;
};

// Every list, fields in the form's order.
std::span<const BilanVocabularyEntry> bilan_vocabulary();
// The field's list, or nullptr when the field has none.
const BilanVocabularyEntry* bilan_vocabulary_entry(std::string_view field);
// The lookup that utils::register_filters hands to format_bilan_field.
const utils::BilanChoices* bilan_field_choices(std::string_view field);

}  // namespace qn::constants
