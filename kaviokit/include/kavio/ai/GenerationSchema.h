#pragma once
// The declaration of a type the model is asked to generate: its
// properties in declaration order, each with a name, a guide description
// and a type (text, integer, double, Boolean, list, optional, a nested
// type or a choice among fixed texts), and the one constraint used, a
// range on a double.
//
// From it come the JSON Schema sent with a request (every property
// required, optional ones as anyOf [T, null], no other properties, nested
// types inline) and the check of an answer: every field is validated here,
// because some servers skip schema keywords without a word.
//
// A plain value; any thread.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavio {

class GenerationSchema {
public:
    enum class Kind { string, integer, number, boolean, array, optional, object, choice };
    struct Property;

    // An answer that does not follow the declaration; what() names the
    // field ("activities[1].duration") and what is wrong with it.
    class Mismatch : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static GenerationSchema string();
    static GenerationSchema integer();
    static GenerationSchema number(std::optional<double> minimum = std::nullopt,
                                   std::optional<double> maximum = std::nullopt);
    static GenerationSchema boolean();
    static GenerationSchema array(GenerationSchema items);
    static GenerationSchema optional(GenerationSchema wrapped);
    // typeName names the type in requests ("ActivityClassification").
    static GenerationSchema object(std::string typeName, std::vector<Property> properties);
    // A text that must be one of `values`.
    static GenerationSchema choice(std::string typeName, std::vector<std::string> values);

    Kind kind() const { return kind_; }
    const std::string& typeName() const { return typeName_; }
    const std::vector<Property>& properties() const { return properties_; }

    // The JSON Schema of this type, keys in declaration order.
    nlohmann::ordered_json jsonSchema() const;

    // Throws Mismatch unless `value` follows the declaration exactly: every
    // property present with a value of its type, no other property, numbers
    // within their range, choices among their texts. A choice's mismatch
    // reads "Unexpected rawValue \"<text>\" ...". An integer may be written
    // as a number without fraction (3.0).
    void validate(const nlohmann::json& value) const;

private:
    GenerationSchema() = default;
    void validate(const nlohmann::json& value, const std::string& path) const;

    Kind kind_ = Kind::string;
    std::string typeName_;
    std::vector<Property> properties_;
    std::vector<std::string> values_;
    std::shared_ptr<const GenerationSchema> element_;  // array items, optional's wrapped type
    std::optional<double> minimum_, maximum_;
};

struct GenerationSchema::Property {
    std::string name;
    std::string description;
    GenerationSchema schema;
};

}  // namespace kavio
