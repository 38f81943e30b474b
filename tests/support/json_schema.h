// A small JSON Schema checker for the tests: the keywords the command's
// shipped schemas use ($ref to a file or its $defs, allOf, anyOf, type, enum, const,
// properties, required, unevaluatedProperties false, items, maxItems,
// minimum, maximum, pattern; the annotation deprecated), so that every --json
// output can be checked against them in-process, on every platform,
// without another dependency. An
// unknown keyword is reported as a failure, never passed over.
#ifndef TESTS_SUPPORT_JSON_SCHEMA_H
#define TESTS_SUPPORT_JSON_SCHEMA_H

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace morlix::test {

class JsonSchemas {
  public:
    /// Schemas are read from `directory` ("NAME.schema.json") when first named.
    explicit JsonSchemas(std::string directory) : directory_(std::move(directory)) {}

    /// What is wrong with `value` against the schema NAME.schema.json, one
    /// line per fault with its JSON pointer; empty when it conforms.
    std::string Check(const nlohmann::json& value, const std::string& name) {
        std::string faults;
        Evaluated evaluated;
        Validate(value, File(name + ".schema.json"), name + ".schema.json", "", faults, evaluated);
        return faults;
    }

  private:
    using Evaluated = std::set<std::string>;

    const nlohmann::json& File(const std::string& file) {
        auto found = files_.find(file);
        if (found == files_.end()) {
            std::ifstream in(directory_ + "/" + file, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            found = files_.emplace(file, nlohmann::json::parse(text.str(), nullptr, false)).first;
        }
        return found->second;
    }

    static bool HasType(const nlohmann::json& v, const std::string& type) {
        if (type == "object") return v.is_object();
        if (type == "array") return v.is_array();
        if (type == "string") return v.is_string();
        if (type == "integer") return v.is_number_integer();
        if (type == "number") return v.is_number();
        if (type == "boolean") return v.is_boolean();
        if (type == "null") return v.is_null();
        return false;
    }

    // Validates `v` against `schema` (in `file`), adding faults; `evaluated`
    // gets the property names this schema and its subschemas evaluated.
    void Validate(const nlohmann::json& v, const nlohmann::json& schema, const std::string& file,
                  const std::string& at, std::string& faults, Evaluated& evaluated) {
        const auto fault = [&](const std::string& what) {
            faults += (at.empty() ? "/" : at) + ": " + what + "\n";
        };
        if (!schema.is_object()) {
            fault("schema in " + file + " is not an object");
            return;
        }
        // Annotations: "deprecated" marks a member kept for one release.
        static const std::set<std::string> kNotChecked = {"$schema",     "$id",   "title",
                                                          "description", "$defs", "deprecated"};
        for (const auto& [keyword, rule] : schema.items()) {
            if (kNotChecked.count(keyword) != 0) continue;
            if (keyword == "$ref") {
                const std::string ref = rule.get<std::string>();
                const std::size_t hash = ref.find('#');
                const std::string target = hash == 0 ? file : ref.substr(0, hash);
                const nlohmann::json& root = File(target);
                const nlohmann::json::json_pointer pointer(
                    hash == std::string::npos ? "" : ref.substr(hash + 1));
                if (!root.contains(pointer)) {
                    fault("unresolved $ref " + ref);
                    continue;
                }
                Validate(v, root.at(pointer), target, at, faults, evaluated);
            } else if (keyword == "allOf") {
                for (const nlohmann::json& part : rule)
                    Validate(v, part, file, at, faults, evaluated);
            } else if (keyword == "anyOf") {
                // Each branch on its own; what the ones that hold evaluated counts.
                bool any = false;
                std::string first;
                for (const nlohmann::json& part : rule) {
                    std::string branch;
                    Evaluated seen;
                    Validate(v, part, file, at, branch, seen);
                    if (branch.empty()) {
                        any = true;
                        evaluated.insert(seen.begin(), seen.end());
                    } else if (first.empty()) {
                        first = branch;
                    }
                }
                if (!any) fault("matches no branch of anyOf; the first says:\n" + first);
            } else if (keyword == "type") {
                bool any = false;
                for (const nlohmann::json& t :
                     rule.is_array() ? rule : nlohmann::json::array({rule})) {
                    any = any || HasType(v, t.get<std::string>());
                }
                if (!any) fault("is " + std::string(v.type_name()) + ", not " + rule.dump());
            } else if (keyword == "enum") {
                if (std::find(rule.begin(), rule.end(), v) == rule.end()) {
                    fault(v.dump() + " is not one of " + rule.dump());
                }
            } else if (keyword == "const") {
                if (v != rule) fault(v.dump() + " is not " + rule.dump());
            } else if (keyword == "minimum") {
                if (v.is_number() && v.get<double>() < rule.get<double>())
                    fault(v.dump() + " < " + rule.dump());
            } else if (keyword == "maximum") {
                if (v.is_number() && v.get<double>() > rule.get<double>())
                    fault(v.dump() + " > " + rule.dump());
            } else if (keyword == "pattern") {
                if (v.is_string() &&
                    !std::regex_search(v.get<std::string>(), std::regex(rule.get<std::string>()))) {
                    fault(v.dump() + " does not match " + rule.dump());
                }
            } else if (keyword == "required") {
                for (const nlohmann::json& name : rule) {
                    if (v.is_object() && !v.contains(name.get<std::string>()))
                        fault("lacks " + name.dump());
                }
            } else if (keyword == "properties") {
                if (!v.is_object()) continue;
                for (const auto& [name, sub] : rule.items()) {
                    if (!v.contains(name)) continue;
                    evaluated.insert(name);
                    Evaluated inner;
                    Validate(v.at(name), sub, file, at + "/" + name, faults, inner);
                }
            } else if (keyword == "maxItems") {
                if (v.is_array() && v.size() > rule.get<std::size_t>())
                    fault("has more than " + rule.dump() + " items");
            } else if (keyword == "items") {
                if (!v.is_array()) continue;
                for (std::size_t i = 0; i < v.size(); ++i) {
                    Evaluated inner;
                    Validate(v[i], rule, file, at + "/" + std::to_string(i), faults, inner);
                }
            } else if (keyword != "unevaluatedProperties") {
                fault("the checker does not know the keyword " + keyword + " of " + file);
            }
        }
        // Last, once every other keyword has named what it evaluated.
        if (schema.contains("unevaluatedProperties") && schema["unevaluatedProperties"] == false &&
            v.is_object()) {
            for (const auto& [name, member] : v.items()) {
                (void)member;
                if (evaluated.count(name) == 0) fault("has the unknown member \"" + name + "\"");
            }
        }
    }

    std::string directory_;
    std::map<std::string, nlohmann::json> files_;
};

}  // namespace morlix::test

#endif  // TESTS_SUPPORT_JSON_SCHEMA_H
