#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>

namespace brenvo {

using Json = nlohmann::ordered_json;

// Deep enough for every real message; deeper input is refused before copying or dumping it
// could exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

struct JsonParseResult {
    std::optional<Json> value;
    QString error;
};

// Parses outside input with a nesting-depth limit. Never throws.
JsonParseResult parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// A JSON string unchanged, a number or boolean in its written form, an object or array as
// compact JSON; null for an absent or null value.
std::optional<QString> jsonText(const Json *value);

// Looks a key up in an object; the snake_case twin is used when the camelCase key is absent
// or null. Returns null when neither holds a value (or the message is not an object).
const Json *lookup(const Json &object, std::string_view camelKey, std::string_view snakeKey = {});

// The value as received, for echoing back: JSON null when absent.
Json echo(const Json &object, std::string_view camelKey, std::string_view snakeKey = {});

QString toQString(const std::string &utf8);
std::string toStd(const QString &text);
QByteArray dumpCompact(const Json &value);

} // namespace brenvo
