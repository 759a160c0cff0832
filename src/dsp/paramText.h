#pragma once

// What the parameter widgets show and edit: a knob position between 0 and 1,
// and the value as text with its unit. Stateless; the blocks never see either.
// Text is always written and read with '.' as the decimal point, whatever the
// user's locale, so that what is shown can be typed back.

#include "dsp/params.h"

#include <optional>
#include <string>

namespace dsp
{

// The knob position of a value: linear in the value, logarithmic for
// frequencies. Not clamped, so a value outside the range lies outside 0...1.
// A null value, a value of another kind than the parameter's, an empty range
// and a result that is not finite all give 0.
double normalizeParamValue(const ParamDescriptor& descriptor, const ParamValue* value);

// The value at a knob position, the inverse of normalizeParamValue. Number
// positions are not clamped; list positions pick the nearest end when outside.
ParamValue denormalizeParamValue(const ParamDescriptor& descriptor, double position);

// The text of a value: with its unit for display, or the bare number that is
// offered for typing. "?" when the value cannot be shown (null, wrong kind,
// a list value that is none of the options, a number that is not finite).
std::string formatParamValue(const ParamDescriptor& descriptor, const ParamValue* value, bool withUnit);

// The value a typed text stands for, limited to the parameter's range; nothing
// when the text is not acceptable.
std::optional<ParamValue> parseParamValue(const ParamDescriptor& descriptor, const std::string& text);

} // namespace dsp
