// This file declares the conversions between JSON text and framework values,
// shared by value parsing, preferences and the main bundle.
#pragma once

#include <nlohmann/json.hpp>

#include "Value.h"

namespace ulvakit {

// Preference and bundle files beyond this size are treated as damaged.
constexpr size_t kMaximumFileSize = 1024 * 1024;

// Parses bytes as one JSON value; false when they are malformed or nested
// deeper than kMaximumDepth (checked before parsing).
bool parseJson(const char *bytes, size_t count, nlohmann::json &out);
// A new value for the JSON (nullptr for JSON null); throws only std::bad_alloc.
uk_value *valueFromJson(const nlohmann::json &json);
// The JSON for a value; false when it has none: a bundle, a text with an
// unpaired surrogate, a real that is not finite, or nesting deeper than depthLeft.
bool jsonFromValue(const uk_value *value, int depthLeft, nlohmann::json &out);
// A new bundle for the contents of a bundle descriptor, or nullptr when they
// are not a JSON object (Process.cpp); throws only std::bad_alloc. A bundle
// ignores hold and drop: it is freed only by deleting it.
uk_value *bundleFromDescriptor(const char *bytes, size_t count);

}  // namespace ulvakit
