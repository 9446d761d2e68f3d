// Names of the form-template rows for headers that only pass them along (app/models/form_template.hpp
// defines them).
#pragma once

namespace qn::models {

// Declares the form-template rows without defining them and binds each row template to one of two
// TemplateKind objects. An assessment field and a session field are therefore distinct types,
// although one template produces both.
struct TemplateKind;
// Each kind is a template argument taken by reference, so extern matters: every source file then
// names the same object and the same specialisations.
extern const TemplateKind kAssessmentTemplates;
extern const TemplateKind kSessionTemplates;

template <const TemplateKind& K>
struct TemplateField;
template <const TemplateKind& K>
struct TemplateTab;
template <const TemplateKind& K>
struct FieldValue;
template <const TemplateKind& K>
struct NestedTemplateField;

using BilanTemplateField = TemplateField<kAssessmentTemplates>;
using BilanTemplateTab = TemplateTab<kAssessmentTemplates>;
using BilanFieldValue = FieldValue<kAssessmentTemplates>;
using NestedField = NestedTemplateField<kAssessmentTemplates>;

using SessionTemplateField = TemplateField<kSessionTemplates>;
using SessionTemplateTab = TemplateTab<kSessionTemplates>;
using SessionFieldValue = FieldValue<kSessionTemplates>;
using SessionNestedField = NestedTemplateField<kSessionTemplates>;

struct BilanTemplate;
struct SessionTemplate;

}  // namespace qn::models
