/*
 * Describes the shape of a model's JSON answer as a small tree of schema nodes built by the static
 * factories, and uses that one tree two ways. jsonSchema renders it as a JSON Schema to send with
 * a request. validate walks a parsed answer against it and throws Mismatch at the first
 * difference, naming the place. Array and optional nodes hold their one child through a shared
 * pointer to a const schema, objects hold named properties, and choices hold allowed texts. The
 * path grows as the walk descends, as "items[2].name", and an empty root path reads as "the
 * answer".
 */
#include "kavio/ai/GenerationSchema.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace kavio {
namespace {

// Names the place in error messages; the root is the only node with an empty path.
std::string at(const std::string& path) { return path.empty() ? "the answer" : path; }

// Numbers show their value, but texts, lists and objects show only their kind, so a mismatch
// message does not repeat the text of a wrong value.
std::string typeOf(const nlohmann::json& v) {
    if (v.is_number_float()) return "the number " + v.dump();
    if (v.is_number()) return "the integer " + v.dump();
    if (v.is_string()) return "a text";
    if (v.is_boolean()) return "a Boolean";
    if (v.is_null()) return "null";
    if (v.is_array()) return "a list";
    return "an object";
}

// Keeps at most 60 bytes and adds "...". If byte 60, the first one dropped, is a UTF-8
// continuation byte (10xxxxxx), the cut steps back to that code point's lead byte, so the kept
// prefix never ends inside a character.
std::string shortened(const std::string& s) {
    constexpr size_t kMax = 60;
    if (s.size() <= kMax) return s;
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole code points
    return s.substr(0, cut) + "...";
}

}  // namespace

GenerationSchema GenerationSchema::string() { return {}; }

GenerationSchema GenerationSchema::integer() {
    GenerationSchema s;
    s.kind_ = Kind::integer;
    return s;
}

// Either bound may be absent; given ones are emitted as minimum and maximum and checked
// inclusively by validate.
GenerationSchema GenerationSchema::number(std::optional<double> minimum, std::optional<double> maximum) {
    GenerationSchema s;
    s.kind_ = Kind::number;
    s.minimum_ = minimum;
    s.maximum_ = maximum;
    return s;
}

GenerationSchema GenerationSchema::boolean() {
    GenerationSchema s;
    s.kind_ = Kind::boolean;
    return s;
}

GenerationSchema GenerationSchema::array(GenerationSchema items) {
    GenerationSchema s;
    s.kind_ = Kind::array;
    s.element_ = std::make_shared<const GenerationSchema>(std::move(items));
    return s;
}

GenerationSchema GenerationSchema::optional(GenerationSchema wrapped) {
    GenerationSchema s;
    s.kind_ = Kind::optional;
    s.element_ = std::make_shared<const GenerationSchema>(std::move(wrapped));
    return s;
}

GenerationSchema GenerationSchema::object(std::string typeName, std::vector<Property> properties) {
    GenerationSchema s;
    s.kind_ = Kind::object;
    s.typeName_ = std::move(typeName);
    s.properties_ = std::move(properties);
    return s;
}

GenerationSchema GenerationSchema::choice(std::string typeName, std::vector<std::string> values) {
    GenerationSchema s;
    s.kind_ = Kind::choice;
    s.typeName_ = std::move(typeName);
    s.values_ = std::move(values);
    return s;
}

// Children are rendered recursively, so nested arrays, optionals and objects produce nested
// schemas.
nlohmann::ordered_json GenerationSchema::jsonSchema() const {
    using J = nlohmann::ordered_json;
    switch (kind_) {
        case Kind::string: return J{{"type", "string"}};
        case Kind::integer: return J{{"type", "integer"}};
        case Kind::boolean: return J{{"type", "boolean"}};
        case Kind::number: {
            J j{{"type", "number"}};
            if (minimum_) j["minimum"] = *minimum_;
            if (maximum_) j["maximum"] = *maximum_;
            return j;
        }
        case Kind::array: return J{{"type", "array"}, {"items", element_->jsonSchema()}};
        // An optional value is "the wrapped schema or null", so an optional object property is
        // still listed as required but may be null.
        case Kind::optional: return J{{"anyOf", J::array({element_->jsonSchema(), J{{"type", "null"}}})}};
        case Kind::choice: return J{{"type", "string"}, {"enum", values_}};
        // Every declared property is required and additionalProperties is false, which matches
        // validate failing on a missing or undeclared key. A non-empty description is added beside
        // the child's own schema keys.
        case Kind::object: {
            J properties = J::object();
            J required = J::array();
            for (const auto& p : properties_) {
                J schema = p.schema.jsonSchema();
                if (!p.description.empty()) schema["description"] = p.description;
                properties[p.name] = std::move(schema);
                required.push_back(p.name);
            }
            return J{{"type", "object"},
                     {"properties", std::move(properties)},
                     {"required", std::move(required)},
                     {"additionalProperties", false}};
        }
    }
    // Reached only when kind_ holds a value none of the cases names.
    return J::object();
}

// Starts the walk at the empty root path.
void GenerationSchema::validate(const nlohmann::json& value) const { validate(value, ""); }

void GenerationSchema::validate(const nlohmann::json& v, const std::string& path) const {
    // fail always throws, so the lines after a failed check in a case never run; for example,
    // get<double> runs only after is_number passed.
    auto fail = [&](const std::string& what) { throw Mismatch(what); };
    switch (kind_) {
        case Kind::string:
            if (!v.is_string()) fail(at(path) + " should be a text, not " + typeOf(v));
            return;
        case Kind::boolean:
            if (!v.is_boolean()) fail(at(path) + " should be true or false, not " + typeOf(v));
            return;
        case Kind::integer: {
            // Signed integers pass, and unsigned ones pass only up to INT64_MAX. A float passes
            // when it has no fraction and lies within ±9.2e18, just inside int64: 3.0 passes,
            // while 3.5 and 1e19 fail.
            bool ok = v.is_number_integer() && !(v.is_number_unsigned() &&
                                                 v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
            if (v.is_number_float()) {
                double d = v.get<double>();
                ok = std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18;
            }
            if (!ok) fail(at(path) + " should be a whole number, not " + typeOf(v));
            return;
        }
        case Kind::number: {
            if (!v.is_number()) fail(at(path) + " should be a number, not " + typeOf(v));
            // Integers and floats both convert to double. The bounds are inclusive: with minimum 0
            // and maximum 1, 1.0 passes and 1.5 fails with "is 1.5, outside 0 ... 1".
            double d = v.get<double>();
            if ((minimum_ && d < *minimum_) || (maximum_ && d > *maximum_)) {
                char range[96];
                // A missing bound prints as -inf or inf.
                std::snprintf(range, sizeof range, "%g ... %g", minimum_.value_or(-INFINITY),
                              maximum_.value_or(INFINITY));
                fail(at(path) + " is " + v.dump() + ", outside " + range);
            }
            return;
        }
        case Kind::choice: {
            if (!v.is_string()) fail(at(path) + " should be one of the texts of " + typeName_ + ", not " + typeOf(v));
            const auto& s = v.get_ref<const std::string&>();
            for (const auto& allowed : values_)
                if (s == allowed) return;
            // The rejected text appears cut to 60 bytes by shortened.
            fail("Unexpected rawValue \"" + shortened(s) + "\" for " + typeName_ + " at " + at(path));
            return;
        }
        case Kind::optional:
            // null always passes; any other value is checked against the wrapped schema at the
            // same path.
            if (!v.is_null()) element_->validate(v, path);
            return;
        case Kind::array:
            if (!v.is_array()) fail(at(path) + " should be a list, not " + typeOf(v));
            for (size_t i = 0; i < v.size(); ++i) element_->validate(v[i], path + "[" + std::to_string(i) + "]");
            return;
        case Kind::object: {
            if (!v.is_object()) fail(at(path) + " should be an object (" + typeName_ + "), not " + typeOf(v));
            // Collects the declared names so that the second loop can find keys the schema does
            // not declare.
            std::set<std::string> known;
            for (const auto& p : properties_) {
                known.insert(p.name);
                // Gives "name" at the root and "outer.name" below it.
                const std::string inner = path.empty() ? p.name : path + "." + p.name;
                auto it = v.find(p.name);
                if (it == v.end()) fail(inner + " is missing");
                p.schema.validate(*it, inner);
            }
            // Runs only after every declared property passed, so a missing property is reported
            // before an extra one.
            for (const auto& [key, _] : v.items())
                if (!known.count(key))
                    fail(at(path) + " has a property the schema does not declare: \"" + shortened(key) + "\"");
            return;
        }
    }
}

}  // namespace kavio
